#include "delivery/mqtt/entry_memo.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "delivery/mqtt/mqtt_entry.hpp"

using namespace ql;

namespace {

// Record n's message; its bytes live in keep (a deque: they never move).
MqttMessage made(unsigned n, long arrived, std::deque<std::string>& keep) {
    keep.push_back("qlfwd/Qln0" + std::to_string(10 + n % 90));
    keep.push_back("{\"n\":" + std::to_string(n) + "}");
    const std::string &topic = keep[keep.size() - 2], &payload = keep.back();
    MqttMessage m;
    m.topic = m.device_json = topic.data();
    m.topic_len = topic.size();
    m.device_topic = topic.data() + 6;
    m.device_topic_len = m.device_json_len = topic.size() - 6;
    m.device_json += 6;
    m.payload = payload.data();
    m.payload_len = payload.size();
    m.fields = n;
    m.texts.add(n % 100);
    m.arrived = arrived;
    return m;
}

// Every fact, as text.
std::string facts(const MqttMessage& m) {
    char hex[33] = {};
    m.texts.put_hex(hex);
    return std::string(m.topic, m.topic_len) + "|" + std::string(m.device_topic, m.device_topic_len) + "|" +
           std::string(m.device_json, m.device_json_len) + "|" + std::string(m.payload, m.payload_len) + "|" +
           std::to_string(m.fields) + "|" + hex + "|" + std::to_string(m.arrived) + "|" + (m.own_topic ? "own" : "shared");
}

// Taken: the facts that decoding the same bytes gives.
void expect_taken(EntryMemo& memo, const std::string& entry) {
    std::string copy = entry;  // the queue's copy, not the memo's
    MqttMessage got, decoded;
    ASSERT_TRUE(memo.take(copy.data(), copy.size(), got));
    ASSERT_TRUE(decode_mqtt_entry(entry.data(), entry.size(), decoded));
    EXPECT_EQ(facts(got), facts(decoded));
}

}  // namespace

// Texts go out in the order queued: each is taken once, with the facts
// decoding gives, and only the very bytes encoded; one not queued is
// forgotten at once; a text older than every one remembered (a backlog
// draining) is not taken and leaves them; sixteen are kept, so one never sent
// (dropped from a full queue) is pushed out by those after it.
TEST(EntryMemo, TakesTheOldestInTheOrderQueued) {
    EntryMemo memo;
    std::deque<std::string> keep;
    std::vector<std::string> entries;
    for (unsigned n = 0; n < EntryMemo::size + 4; ++n) {
        MqttMessage m = made(n, n == 3 ? -5L : 1796000000L + n, keep);  // before 1970: queued as 0
        entries.push_back(memo.encode(m));
        std::string plain;
        encode_mqtt_entry(plain, m);
        EXPECT_EQ(entries.back(), plain) << "the queue's own form";
        if (n == 7) memo.forget_last();
    }
    MqttMessage got;
    std::string changed = entries[3];
    changed[changed.size() - 2] ^= 1;
    EXPECT_FALSE(memo.take(changed.data(), changed.size(), got));
    EXPECT_FALSE(memo.take(entries[3].data(), entries[3].size() - 1, got));
    // Kept: the last sixteen queued, 3 to 19 but 7.
    for (unsigned n : {0u, 1u, 2u, 7u, 9u}) EXPECT_FALSE(memo.take(entries[n].data(), entries[n].size(), got)) << n;
    for (unsigned n = 3; n < entries.size(); ++n)
        if (n != 7) expect_taken(memo, entries[n]);
    EXPECT_FALSE(memo.take(entries[3].data(), entries[3].size(), got)) << "each is taken once";

    memo.encode(made(100, 1796000001, keep));  // never sent
    std::vector<std::string> after;
    for (unsigned n = 0; n < EntryMemo::size; ++n) after.push_back(memo.encode(made(200 + n, 1796000001, keep)));
    for (const std::string& e : after) expect_taken(memo, e);
    EXPECT_FALSE(memo.take(after[0].data(), after[0].size(), got)) << "all taken, none is left";
}
