#include "delivery/mqtt/entry_memo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/mqtt/mqtt_entry.hpp"

using namespace ql;

namespace {

// A record's message, its bytes kept by the test.
struct Made {
    std::string topic, json, payload;
    MqttMessage m;
    Made(unsigned n, long arrived) {
        topic = "qlfwd/Qln0" + std::to_string(10 + n % 90);
        json = "Qln0" + std::to_string(10 + n % 90) + (n % 2 ? " \\\"x" : "");
        payload = "{\"n\":" + std::to_string(n) + "}";
        m.topic = topic.data();
        m.topic_len = topic.size();
        m.device_topic = topic.data() + 6;
        m.device_topic_len = topic.size() - 6;
        m.device_json = json.data();
        m.device_json_len = json.size();
        m.payload = payload.data();
        m.payload_len = payload.size();
        m.fields = n;
        m.texts.add(n % 100);
        m.arrived = arrived;
    }
};

std::string view(const char* p, std::size_t n) { return std::string(p, n); }

// What the memo gives is what decoding the same bytes gives.
void expect_as_decoded(const std::string& entry, const MqttMessage& got) {
    MqttMessage decoded;
    ASSERT_TRUE(decode_mqtt_entry(entry.data(), entry.size(), decoded));
    EXPECT_EQ(view(got.topic, got.topic_len), view(decoded.topic, decoded.topic_len));
    EXPECT_EQ(view(got.device_topic, got.device_topic_len), view(decoded.device_topic, decoded.device_topic_len));
    EXPECT_EQ(view(got.device_json, got.device_json_len), view(decoded.device_json, decoded.device_json_len));
    EXPECT_EQ(view(got.payload, got.payload_len), view(decoded.payload, decoded.payload_len));
    EXPECT_EQ(got.fields, decoded.fields);
    EXPECT_TRUE(got.texts == decoded.texts);
    EXPECT_EQ(got.arrived, decoded.arrived);
    EXPECT_EQ(got.own_topic, decoded.own_topic);
}

}  // namespace

// Sent in the order queued, each is taken with the facts decoding gives; an
// entry that is no remembered one (an older queue's, a changed byte) is not.
TEST(EntryMemo, TakesOnlyTheBytesItEncoded) {
    EntryMemo memo;
    std::vector<std::string> entries;
    for (unsigned n = 0; n < 5; ++n) {
        Made made(n, n == 3 ? -5L : 1796000000L + n);  // a time before 1970 is queued as 0
        entries.push_back(memo.encode(made.m));
        std::string plain;
        encode_mqtt_entry(plain, made.m);
        EXPECT_EQ(entries.back(), plain) << "the queue's own form";
    }
    MqttMessage got;
    std::string changed = entries[0];
    changed[changed.size() - 2] ^= 1;
    EXPECT_FALSE(memo.take(changed.data(), changed.size(), got));
    EXPECT_FALSE(memo.take(entries[0].data(), entries[0].size() - 1, got));
    for (const std::string& e : entries) {
        std::string copy = e;  // the queue's copy, not the memo's
        ASSERT_TRUE(memo.take(copy.data(), copy.size(), got));
        expect_as_decoded(e, got);
    }
    EXPECT_FALSE(memo.take(entries[4].data(), entries[4].size(), got)) << "each is taken once";
}

// Texts go out in the order queued. One not queued is forgotten at once; a
// text older than every remembered one (a backlog draining) is not taken and
// leaves them; no more than a burst's are kept, so one never sent (dropped
// from a full queue) is pushed out by those after it.
TEST(EntryMemo, OnlyTheOldestIsNextAndSixteenAreKept) {
    EntryMemo memo;
    std::vector<std::string> entries;
    for (unsigned n = 0; n < EntryMemo::size + 4; ++n) {
        Made made(n, 1796000000);
        entries.push_back(memo.encode(made.m));
        if (n == 7) memo.forget_last();
    }
    MqttMessage got;
    // Kept: the last sixteen queued, 3 to 19 but 7.
    for (unsigned n : {0u, 1u, 2u, 7u, 9u}) EXPECT_FALSE(memo.take(entries[n].data(), entries[n].size(), got)) << n;
    for (unsigned n = 3; n < entries.size(); ++n) {
        if (n == 7) continue;
        ASSERT_TRUE(memo.take(entries[n].data(), entries[n].size(), got)) << n;
        expect_as_decoded(entries[n], got);
    }
    EXPECT_FALSE(memo.take(entries[3].data(), entries[3].size(), got)) << "each is taken once";
    // Never sent: pushed out by sixteen after it.
    Made lost(100, 1796000001);
    memo.encode(lost.m);
    std::vector<std::string> after;
    for (unsigned n = 0; n < EntryMemo::size; ++n) {
        Made made(200 + n, 1796000001);
        after.push_back(memo.encode(made.m));
    }
    for (const std::string& e : after) EXPECT_TRUE(memo.take(e.data(), e.size(), got));
    EXPECT_FALSE(memo.take(after[0].data(), after[0].size(), got)) << "all taken, none is left";
}
