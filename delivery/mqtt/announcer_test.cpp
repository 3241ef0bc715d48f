#include "delivery/mqtt/announcer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/temp_dir.hpp"

using namespace ql;

namespace {

std::int64_t now_ms = 0;
std::int64_t test_clock() { return now_ms; }
std::time_t test_wall() { return 1797000000; }

// Counts the configs published; takes everything at once.
class CountingPublisher : public Publisher {
public:
    unsigned configs = 0;
    bool publish_retained(const char* topic, const char*, std::size_t) override {
        configs += std::string(topic).starts_with("homeassistant/device/");
        return true;
    }
    bool behind() const override { return false; }
    bool lost() const override { return false; }
};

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
    a.open(dir.prefix().c_str(), true);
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
    EXPECT_EQ(a.due(), 1000000 + Announcer::silent_look_ms) << "nothing owed";
    for (int i = 0; i < 100; ++i) a.birth();  // a client repeating it
    EXPECT_FALSE(a.announcing()) << "no round at once";
    EXPECT_EQ(a.due(), now_ms + Announcer::birth_gap_ms);
    now_ms += Announcer::birth_gap_ms - 1;
    a.work(now_ms);
    EXPECT_FALSE(a.announcing());
    now_ms += 1;
    a.work(now_ms);
    ASSERT_TRUE(a.announcing()) << "one more round, 10 s after the last began";
    a.announce(now_ms, to);
    EXPECT_EQ(to.configs, 9u);
    a.work(now_ms + 3 * Announcer::birth_gap_ms);
    EXPECT_FALSE(a.announcing()) << "and no further";
}
