#include "delivery/mqtt/announcer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/temp_dir.hpp"

using namespace ql;

namespace {

std::int64_t now_ms = 0;
std::int64_t test_clock() { return now_ms; }
std::time_t wall_s = 1797000000;
std::time_t test_wall() { return wall_s; }

// Counts the configs published, and keeps every availability said; takes everything at once.
class CountingPublisher : public Publisher {
public:
    unsigned configs = 0;    // the devices'
    unsigned receivers = 0;  // the receiver's own
    std::vector<std::string> said;  // "<topic> <payload>" of every availability
    bool publish_retained(const char* topic, const char* payload, std::size_t len) override {
        configs += std::string(topic).starts_with("homeassistant/device/qlfwd_");
        receivers += std::string(topic) == "homeassistant/device/qlfwd-test/config";
        if (std::string(topic).ends_with("/availability")) said.push_back(std::string(topic) + " " + std::string(payload, len));
        return true;
    }
    bool behind() const override { return false; }
    bool lost() const override { return false; }
};

const ReceiverFacts receiver{"qlfwd-test", "qlfwd test", "qlfwd/status/qlfwd-test", "qlfwd/status/qlfwd-test/counts"};

MqttMessage record_of(const std::string& topic) {
    MqttMessage m;
    m.topic = topic.data();
    m.topic_len = topic.size();
    m.device_topic = topic.data() + 6;
    m.device_topic_len = topic.size() - 6;
    m.device_json = m.device_topic;
    m.device_json_len = m.device_topic_len;
    m.fields = 2;
    m.arrived = test_wall();
    return m;
}

}  // namespace

// A client that repeats Home Assistant's birth gets one more round at most:
// births during a round, or within 10 s of its start, coalesce; a round not
// yet begun answers one already; Home Assistant's own restart is answered
// within 10 s.
TEST(Announcer, BirthsCoalesceIntoOneMoreRoundAtMost) {
    TempDir dir;
    now_ms = 1000000;
    Announcer a(test_clock, test_wall);
    a.open(dir.prefix().c_str(), true, receiver);
    CountingPublisher to;
    std::vector<std::string> topics;
    for (int i = 0; i < 3; ++i) topics.push_back("qlfwd/Qln00" + std::to_string(i));
    a.connected();
    for (const std::string& t : topics)
        for (int twice = 0; twice < 2; ++twice) a.before_record(record_of(t), now_ms, to);  // kept from the second
    EXPECT_EQ(to.configs, 3u) << "each announced with its record";
    a.announce(now_ms, to);
    EXPECT_FALSE(a.announcing());

    now_ms += 20000;
    a.birth();  // Home Assistant restarted: a round at once
    EXPECT_TRUE(a.announcing());
    a.birth();  // before the round announced anything: the same round answers it
    a.announce(now_ms, to);
    EXPECT_EQ(to.configs, 6u);
    a.work(now_ms);  // the devices file written: the next look for silent devices is all that is due
    EXPECT_EQ(a.due(true), 1000000 + Announcer::silent_look_ms) << "nothing owed";
    for (int i = 0; i < 100; ++i) a.birth();  // a client repeating it
    EXPECT_FALSE(a.announcing()) << "no round at once";
    EXPECT_EQ(a.due(true), now_ms + Announcer::birth_gap_ms);
    now_ms += Announcer::birth_gap_ms - 1;
    a.work(now_ms);
    EXPECT_FALSE(a.announcing());
    now_ms += 1;
    a.work(now_ms);
    ASSERT_TRUE(a.announcing()) << "one more round, 10 s after the last began";
    a.announce(now_ms, to);
    EXPECT_EQ(to.configs, 9u);
    EXPECT_EQ(to.receivers, 3u) << "the receiver's own, once a round";
    a.work(now_ms + 3 * Announcer::birth_gap_ms);
    EXPECT_FALSE(a.announcing()) << "and no further";
}

// A device is said available with its record, unavailable once silent past
// four of its usual gaps (at least 10 minutes), or past the fields file's
// timeout, and available again with its next record; while the broker is away
// nothing is due for it.
TEST(Announcer, SilentPastItsTimeoutUnavailableUntilItSendsAgain) {
    TempDir dir;
    now_ms = 5000000;
    wall_s = 1797000000;
    Announcer a(test_clock, test_wall);
    a.open(dir.prefix().c_str(), true, receiver);
    CountingPublisher to;
    a.connected();
    std::string topic = "qlfwd/Qln001", avail = "qlfwd/Qln001/availability ";
    auto record = [&](std::int64_t after_s) {
        now_ms += after_s * 1000;
        wall_s += after_s;
        MqttMessage m = record_of(topic);
        a.before_record(m, now_ms, to);
    };
    record(0);
    record(10);
    EXPECT_EQ(to.said, std::vector<std::string>{avail + "online"}) << "said with its config";
    for (int i = 0; i < 5; ++i) record(10);
    EXPECT_EQ(to.said.size(), 1u) << "said once while it keeps its pace";
    a.work(now_ms);  // the devices file written
    // A look may come early (a record since moved the deadline on), never late.
    EXPECT_GT(a.due(true), now_ms);
    EXPECT_LE(a.due(true), now_ms + 600 * 1000) << "10 s apart: unavailable after 10 minutes";
    EXPECT_EQ(a.due(false), now_ms + Announcer::silent_look_ms - 60 * 1000) << "nothing for it while the broker is away";
    now_ms += 599 * 1000;
    wall_s += 599;
    a.announce(now_ms, to);
    EXPECT_EQ(to.said.size(), 1u);
    EXPECT_EQ(a.due(true), now_ms + 1000) << "after a look, exactly";
    now_ms += 1000;
    wall_s += 1;
    a.announce(now_ms, to);
    EXPECT_EQ(to.said.back(), avail + "offline");
    record(3600);
    EXPECT_EQ(to.said.back(), avail + "online") << "its next record";
    EXPECT_EQ(to.said.size(), 3u);

    // The fields file's timeout sets it exactly.
    a.describe(std::make_unique<FieldsFile>(parse_fields_file("[Qln001]\ntimeout = 30s\n")));
    a.announce(now_ms, to);
    record(29);
    now_ms += 29 * 1000;
    wall_s += 29;
    a.announce(now_ms, to);
    EXPECT_EQ(to.said.back(), avail + "online");
    now_ms += 1000;
    wall_s += 1;
    a.work(now_ms);
    EXPECT_EQ(a.due(true), now_ms);
    a.announce(now_ms, to);
    EXPECT_EQ(to.said.back(), avail + "offline");
    // A new connection says it anew, as it stands.
    a.connected();
    a.announce(now_ms, to);
    EXPECT_EQ(to.said.back(), avail + "offline");
    EXPECT_EQ(to.said.size(), 5u);
}

TEST(Announcer, SilenceTimeoutFollowsThePace) {
    const std::int64_t cases[][2] = {{0, 25 * 3600}, {1, 600}, {10, 600}, {150, 600}, {300, 1200},
                                     {3600, 4 * 3600}, {86400, 25 * 3600}};
    for (const auto& c : cases) EXPECT_EQ(silence_timeout_s(static_cast<std::uint32_t>(c[0])), c[1]) << c[0];
}
