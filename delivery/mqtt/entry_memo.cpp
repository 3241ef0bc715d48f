#include "delivery/mqtt/entry_memo.hpp"

#include <cstring>

#include "delivery/mqtt/mqtt_entry.hpp"

namespace ql {

// Room for the longest entry, taken at the start: no allocation on a record's way.
EntryMemo::EntryMemo() {
    for (Entry& e : ring_) e.bytes.reserve(32 * 1024);
}

const std::string& EntryMemo::encode(const MqttMessage& m) {
    if (count_ == size) {
        first_ = (first_ + 1) % size;
        --count_;
    }
    Entry& e = ring_[(first_ + count_++) % size];
    encode_mqtt_entry(e.bytes, m);
    // The entry ends in topic, device JSON and payload, each behind one byte.
    const char* end = e.bytes.data() + e.bytes.size();
    MqttMessage& f = e.facts;
    f = m;
    f.payload = end - m.payload_len;
    f.device_json = f.payload - 1 - m.device_json_len;
    f.topic = f.device_json - 1 - m.topic_len;
    f.device_topic = f.topic + (m.device_topic - m.topic);
    f.arrived = m.arrived < 0 ? 0 : m.arrived;
    f.own_topic = true;
    return e.bytes;
}

void EntryMemo::forget_last() {
    if (count_ > 0) --count_;
}

// Texts are sent in the order they were queued: only the oldest remembered
// can be next. One that is not (an older queue's text, sent while a backlog
// drains) is decoded; one never sent is pushed out by the records after it.
bool EntryMemo::take(const char* text, std::size_t len, MqttMessage& m) {
    if (count_ == 0) return false;
    const Entry& e = ring_[first_];
    if (e.bytes.size() != len || std::memcmp(e.bytes.data(), text, len) != 0) return false;
    m = e.facts;
    first_ = (first_ + 1) % size;
    --count_;
    return true;
}

}  // namespace ql
