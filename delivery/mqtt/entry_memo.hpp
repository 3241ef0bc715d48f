// The records queued last, as they were encoded for the queue, with their
// facts: a text sent that is one of them, byte for byte, is not decoded
// again. Only bytes equal to an entry encoded here are taken, so what is sent
// is always what the queue holds.
#pragma once
#include <cstddef>
#include <string>

#include "common/mqtt_message.hpp"

namespace ql {

class EntryMemo {
public:
    static constexpr unsigned size = 16;  // a burst's records (one receive call takes 16)
    EntryMemo();

    // The message as the queue keeps it (encode_mqtt_entry), remembered;
    // valid until size more are encoded.
    const std::string& encode(const MqttMessage& message);
    // The last one encoded did not go into the queue.
    void forget_last();
    // The facts of text, as decode_mqtt_entry gives them, pointing into the
    // remembered copy, if it is the oldest entry remembered, which is then
    // forgotten. False otherwise.
    bool take(const char* text, std::size_t len, MqttMessage& message);

private:
    struct Entry {
        std::string bytes;
        MqttMessage facts;  // into bytes
    };
    Entry ring_[size];
    unsigned first_ = 0, count_ = 0;
};

}  // namespace ql
