// The fair floor's record and MQTT message, byte for byte what qlfwd makes
// of a datagram that needs no label, built the fastest way this bench knows,
// with none of forwarding's code: the local time converted once a second,
// the text read once, a byte at a time by a table, into a buffer made once:
// its fields go to the payload (a comma becomes ","), and the record takes
// the text as it is (escaped again only if it needed escapes).
#pragma once
#include <cstddef>
#include <ctime>

namespace floor_bench {

class MessageBuilder {
public:
    // octet: the sender's last octet; text: the whole datagram.
    void build(unsigned octet, std::time_t arrived, const char* text, std::size_t len);
    const char* topic() const { return topic_; }  // zero-terminated
    const char* payload() const { return payload_; }
    std::size_t payload_len() const { return payload_len_; }

private:
    std::time_t time_ = -1;
    char iso_[26] = {};    // 2026-12-13T11:20:00+00:00
    char stamp_[20] = {};  // 2026.12.13_11:20:00
    char topic_[16] = "qlfwd/Qln000";
    char escaped_[6 * 2048];
    char payload_[4 * 6 * 2048];
    std::size_t payload_len_ = 0;
};

}  // namespace floor_bench
