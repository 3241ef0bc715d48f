// Home Assistant discovery (-H) against Debian's real mosquitto broker: what
// the broker holds and what a subscriber receives, each config read as Home
// Assistant's MQTT integration reads it (tests/ha_discovery_check.py: its
// device-discovery schema, its template rendering, its sensor state rules).
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "sender/datagram.hpp"
#include "tests/fields_example.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mqtt_support.hpp"

using namespace e2e;

namespace {

constexpr char checker[] = QLFWD_SOURCE_DIR "/tests/ha_discovery_check.py";

class DiscoveryTest : public MqttTestBase {
protected:
    void SetUp() override {
        if (std::system("/usr/bin/python3 -c 'import jinja2' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-jinja2 is not installed: the configs cannot be read as Home Assistant reads them";
        MqttTestBase::SetUp();
    }
    std::string devices_path() const { return dir / ".qlfwd-mqtt-devices"; }
};

std::string topic_of(const std::string& line) { return line.substr(0, line.find(' ')); }
std::string payload_of(const std::string& line) { return line.substr(line.find(' ') + 1); }

std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

std::string config_topic(const std::string& device) { return "homeassistant/device/qlfwd_" + device + "/config"; }

// The devices' configs, not the receiver's own (homeassistant/device/qlfwd-<host name>/config).
constexpr char device_configs[] = "homeassistant/device/qlfwd_";

// What a subscriber got, the receiver's own config left out.
std::vector<std::string> without_receiver(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (!l.starts_with("homeassistant/device/qlfwd-")) out.push_back(l);
    return out;
}

// What Home Assistant makes of the config and of each record: errors, then
// the sensors' states a record a line.
std::string as_home_assistant(const std::string& config_line, const std::vector<std::string>& records) {
    std::string input = topic_of(config_line) + "\n" + payload_of(config_line) + "\n";
    for (const auto& r : records) input += payload_of(r) + "\n";
    std::string in_path = "/tmp/qlfwd-ha-check-" + std::to_string(getpid());
    std::ofstream(in_path) << input;
    std::string command = std::string("/usr/bin/python3 ") + checker + " < " + in_path;
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    std::remove(in_path.c_str());
    return out;
}

bool no_errors(const std::string& checked) { return checked.find("error: ") == std::string::npos; }

// One config per device, key by key as Home Assistant's device-based
// discovery reads it; a sensor per field, graphs for numbers; announced from
// the device's second record on, and again once per device at its birth.
TEST_F(DiscoveryTest, OneConfigPerDeviceReadAsHomeAssistantReadsIt) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber sub(dir, {"qlfwd/+", "qlfwd/status/+", "homeassistant/#"});
    ASSERT_TRUE(sub.ready());
    auto r = start_mqtt({"-m", "-H"});
    ASSERT_TRUE(eventually([&] { return has(r->out(), connected(0)); })) << r->out();
    send_from("127.0.0.42", "21.5,on,,7,-3,5");
    ASSERT_TRUE(sub.wait_lines(2)) << r->out();
    send_from("127.0.0.42", " 22 ,off,x,8,-4,5");
    send_from("127.0.0.43", "1,2,345678901234");
    send_from("127.0.0.43", "1,2,345678901234");
    ASSERT_TRUE(sub.wait_lines(8)) << r->out();
    std::vector<std::string> lines = without_receiver(sub.lines());
    EXPECT_EQ(lines[0], receiver_status_topic() + " online");
    EXPECT_TRUE(lines[1].starts_with("qlfwd/Qln042 ")) << "a first record comes unannounced: " << lines[1];
    EXPECT_EQ(topic_of(lines[2]), config_topic("Qln042"));
    EXPECT_TRUE(lines[3].starts_with("qlfwd/Qln042 ")) << lines[3];
    EXPECT_EQ(lines[4].substr(0, 13), "qlfwd/Qln043 ");
    EXPECT_EQ(topic_of(lines[5]), config_topic("Qln043"));
    std::string config = payload_of(lines[2]);
    EXPECT_EQ(config,
              "{\"dev\":{\"identifiers\":[\"qlfwd_Qln042\"],\"name\":\"Qln042\",\"model\":\"Quenlink\",\"via_device\":\"" +
                  receiver_status_topic().substr(13) + "\"},"
              "\"o\":{\"name\":\"qlfwd\",\"sw\":\"0.2\"},\"cmps\":{"
              "\"f00\":{\"p\":\"sensor\",\"name\":\"f00\",\"unique_id\":\"qlfwd_Qln042_f00\",\"value_template\":"
              "\"{{ (value_json.fields[0] | trim)[:255] if value_json.fields | length > 0 else None }}\","
              "\"state_class\":\"measurement\"},"
              "\"f01\":{\"p\":\"sensor\",\"name\":\"f01\",\"unique_id\":\"qlfwd_Qln042_f01\",\"value_template\":"
              "\"{{ (value_json.fields[1] | trim)[:255] if value_json.fields | length > 1 else None }}\"},"
              "\"f02\":{\"p\":\"sensor\",\"name\":\"f02\",\"unique_id\":\"qlfwd_Qln042_f02\",\"value_template\":"
              "\"{{ (value_json.fields[2] | trim)[:255] if value_json.fields | length > 2 else None }}\"},"
              "\"f03\":{\"p\":\"sensor\",\"name\":\"f03\",\"unique_id\":\"qlfwd_Qln042_f03\",\"value_template\":"
              "\"{{ (value_json.fields[3] | trim)[:255] if value_json.fields | length > 3 else None }}\","
              "\"state_class\":\"measurement\"},"
              "\"f04\":{\"p\":\"sensor\",\"name\":\"f04\",\"unique_id\":\"qlfwd_Qln042_f04\",\"value_template\":"
              "\"{{ (value_json.fields[4] | trim)[:255] if value_json.fields | length > 4 else None }}\","
              "\"state_class\":\"measurement\"},"
              "\"f05\":{\"p\":\"sensor\",\"name\":\"f05\",\"unique_id\":\"qlfwd_Qln042_f05\",\"value_template\":"
              "\"{{ (value_json.fields[5] | trim)[:255] if value_json.fields | length > 5 else None }}\","
              "\"state_class\":\"measurement\"}},"
              "\"state_topic\":\"qlfwd/Qln042\",\"availability\":[{\"topic\":\"" + receiver_status_topic() +
                  "\"},{\"topic\":\"qlfwd/Qln042/availability\"}],\"availability_mode\":\"all\",\"qos\":1}");
    std::string checked = as_home_assistant(lines[2], {lines[1], lines[3]});
    EXPECT_EQ(checked,
              "{\"f00\": \"21.5\", \"f01\": \"on\", \"f02\": \"\", \"f03\": \"7\", \"f04\": \"-3\", \"f05\": \"5\"}\n"
              "{\"f00\": \"22\", \"f01\": \"off\", \"f02\": \"x\", \"f03\": \"8\", \"f04\": \"-4\", \"f05\": \"5\"}\n");
    EXPECT_TRUE(no_errors(as_home_assistant(lines[5], {lines[4], lines[6]})));

    // The birth: one message per device, no more. So soon after the connect's
    // round it is answered 10 s after that round began.
    ASSERT_TRUE(publish("homeassistant/status", "online"));
    send_from("127.0.0.44", "after,the,birth");
    ASSERT_TRUE(eventually([&] { return !starting(sub.lines(), "qlfwd/Qln044 ").empty(); })) << r->out();
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), device_configs).size() >= 4; }, 15000ms))
        << r->out();
    lines = sub.lines();
    EXPECT_EQ(starting(lines, config_topic("Qln042")).size(), 2u);
    EXPECT_EQ(starting(lines, config_topic("Qln043")).size(), 2u);
    EXPECT_EQ(starting(lines, device_configs).size(), 4u);
    EXPECT_TRUE(starting(lines, config_topic("Qln044")).empty()) << "heard of once: not announced";
    EXPECT_EQ(r->stop(), 0);

    // What stays on the broker: the receiver's status, the kept devices'
    // configs, availability and last records only.
    std::vector<std::string> held = retained(dir, {"qlfwd/#", "homeassistant/#"});
    std::set<std::string> topics;
    for (const auto& l : held) topics.insert(topic_of(l));
    const std::string receiver_id = receiver_status_topic().substr(sizeof "qlfwd/status/" - 1);
    EXPECT_EQ(topics, (std::set<std::string>{receiver_status_topic(), receiver_status_topic() + "/counts",
                                             "homeassistant/device/" + receiver_id + "/config", "qlfwd/Qln042",
                                             "qlfwd/Qln043", "qlfwd/Qln042/availability", "qlfwd/Qln043/availability",
                                             config_topic("Qln042"), config_topic("Qln043")}));
    struct stat st {};
    ASSERT_EQ(stat(devices_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // After a restart, the kept devices are announced at connect, before they send again.
    std::size_t before = sub.lines().size();
    auto again = start_mqtt({"-m", "-H"});
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), device_configs).size() == 6; })) << again->out();
    lines = sub.lines();
    std::vector<std::string> after(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_EQ(starting(after, device_configs).size(), 2u);
    EXPECT_TRUE(starting(after, "qlfwd/Qln04").empty());
    EXPECT_EQ(again->stop(), 0);
}

// A field that was a number in every record is a measurement; a record that
// brings text makes it text (its config first), and it stays text until the
// next start. Fewer fields give unknown, a long field is cut: never a warning.
TEST_F(DiscoveryTest, NumbersTurnTextFewerFieldsAndLongFields) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber sub(dir, {"qlfwd/+", "homeassistant/#"});
    ASSERT_TRUE(sub.ready());
    // Long datagrams: f00 is the sender's header and label, the last field
    // padded with blanks; the numbers are f01 on.
    const std::string device = "Qln042___meter", config = config_topic(device) + " ", record = "qlfwd/" + device + " ";
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "," + std::to_string(i);
    auto r = start_mqtt({"-m", "-H"});
    std::vector<std::string> texts = {thirty, thirty, ",1,2,3", ",x,2,3", ",4,5,6", "," + std::string(300, 'y') + ",1"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        send_from("127.0.0.42", long_datagram("meter", texts[i]));
        ASSERT_TRUE(eventually([&] { return starting(sub.lines(), record).size() == i + 1; })) << i << r->out();
    }
    std::vector<std::string> lines = sub.lines();
    std::vector<std::string> records = starting(lines, record);
    std::vector<std::string> configs = starting(lines, config);
    auto sensor = [&](int field, bool measurement) {
        char f[8];
        std::snprintf(f, sizeof f, "f%02d", field);
        std::string n = std::to_string(field);
        return "\"" + std::string(f) + "\":{\"p\":\"sensor\",\"name\":\"" + f + "\",\"unique_id\":\"qlfwd_" + device +
               "_" + f + "\",\"value_template\":\"{{ (value_json.fields[" + n + "] | trim)[:255] if value_json.fields " +
               "| length > " + n + " else None }}\"" + (measurement ? ",\"state_class\":\"measurement\"}" : "}");
    };
    ASSERT_EQ(configs.size(), 2u) << "at the second record, and when f01 turned text";
    EXPECT_TRUE(has(configs[0], sensor(0, false) + "," + sensor(1, true))) << configs[0];
    EXPECT_TRUE(has(configs[0], sensor(30, true)));
    EXPECT_TRUE(has(configs[1], sensor(1, false) + "," + sensor(2, true))) << configs[1];
    // The config without its state class comes before the record that needs it.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at(configs[1]), at(records[3]));
    EXPECT_GT(at(configs[1]), at(records[2]));
    // Read as Home Assistant does, each config with the records it stood for.
    std::string first = as_home_assistant(configs[0], {records[1], records[2]});
    EXPECT_TRUE(no_errors(first)) << first;
    EXPECT_TRUE(has(first, "\"f03\": \"3\", \"f04\": null")) << "fewer fields: unknown, no warning: " << first;
    std::string second = as_home_assistant(configs[1], {records[3], records[4], records[5]});
    EXPECT_TRUE(no_errors(second)) << second;
    EXPECT_TRUE(has(second, "\"f01\": \"" + std::string(255, 'y') + "\"")) << "cut to 255: " << second;
    EXPECT_EQ(r->stop(), 0);

    // At the next start f01 is judged anew: a number makes it a measurement again.
    auto next = start_mqtt({"-m", "-H"});
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), config).size() == 3; })) << next->out();
    send_from("127.0.0.42", long_datagram("meter", ",7,8,9"));
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), config).size() == 4; })) << next->out();
    configs = starting(sub.lines(), config);
    EXPECT_EQ(payload_of(configs[2]), payload_of(configs[1])) << "announced at connect as it stood";
    EXPECT_TRUE(has(configs[3], sensor(1, true))) << configs[3];
    EXPECT_EQ(next->stop(), 0);
}

// Names that clean alike are two devices, each with a topic of its own.
TEST_F(DiscoveryTest, TwoNamesThatCleanAlikeStayTwoDevices) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber sub(dir, {"qlfwd/+", "homeassistant/#"});
    ASSERT_TRUE(sub.ready());
    auto r = start_mqtt({"-m", "-H"});
    for (int i = 0; i < 2; ++i) {
        send_from("127.0.0.43", long_datagram("a b c", ",1"));
        send_from("127.0.0.43", long_datagram("a/b/c", ",2"));
    }
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), device_configs).size() == 2; })) << r->out();
    std::vector<std::string> lines = sub.lines();
    std::vector<std::string> configs = starting(lines, device_configs);
    EXPECT_EQ(topic_of(configs[0]), config_topic("Qln043___a_b_c_x5f5f5f6120622063"));
    EXPECT_EQ(topic_of(configs[1]), config_topic("Qln043___a_b_c_x5f5f5f612f622f63"));
    EXPECT_TRUE(has(payload_of(configs[0]), "\"name\":\"Qln043___a b c\""));
    EXPECT_TRUE(has(payload_of(configs[1]), "\"name\":\"Qln043___a/b/c\""));
    EXPECT_EQ(starting(lines, "qlfwd/Qln043___a_b_c_x5f5f5f6120622063 ").size(), 2u);
    EXPECT_EQ(starting(lines, "qlfwd/Qln043___a_b_c_x5f5f5f612f622f63 ").size(), 2u);
    for (const auto& c : configs) EXPECT_TRUE(no_errors(as_home_assistant(c, {}))) << c;
    EXPECT_EQ(r->stop(), 0);
}

// The first release's per-field configs: a device announced now (at connect
// for one it keeps, at its record for a new one) takes them over in Home
// Assistant's three steps; those of devices not seen stay as they are.
TEST_F(DiscoveryTest, FirstReleaseConfigsMigratedInOrder) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto old = [](const std::string& device, int field) {
        char f[8];
        std::snprintf(f, sizeof f, "f%02d", field);
        return "homeassistant/sensor/qlfwd_" + device + "/" + f + "/config";
    };
    for (const std::string device : {"Qln042", "Qln044", "Qln099"})
        for (int f = 0; f < 2; ++f) ASSERT_TRUE(publish(old(device, f), "{\"name\":\"old\"}", 1883, true));
    ASSERT_TRUE(publish("homeassistant/sensor/other/x/config", "{\"name\":\"other\"}", 1883, true));
    // Qln042 is kept already: announced at connect.
    std::ofstream(devices_path()) << "qlfwd mqtt devices 1\nQln042 " << std::time(nullptr)
                                  << " 2 00000000000000000000000000000000 \"Qln042\"\n";
    Subscriber sub(dir, {"homeassistant/#", "qlfwd/+"});
    ASSERT_TRUE(sub.ready());
    ASSERT_TRUE(sub.wait_lines(7));
    auto r = start_mqtt({"-m", "-H"});
    send_from("127.0.0.44", "1,2345678901234");
    send_from("127.0.0.44", "1,2345678901234");
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), "qlfwd/Qln044 ").size() == 2; })) << r->out();
    std::vector<std::string> lines = sub.lines();
    for (const std::string device : {"Qln042", "Qln044"}) {
        std::vector<std::string> got;
        for (const auto& l : lines)
            if (has(l, "qlfwd_" + device + "/") && !has(l, "{\"name\":\"old\"}")) got.push_back(l);
        ASSERT_EQ(got.size(), 5u) << device;
        EXPECT_EQ(got[0], old(device, 0) + " {\"migrate_discovery\": true}");
        EXPECT_EQ(got[1], old(device, 1) + " {\"migrate_discovery\": true}");
        EXPECT_EQ(topic_of(got[2]), config_topic(device));
        EXPECT_TRUE(has(got[2], "\"unique_id\":\"qlfwd_" + device + "_f00\"")) << "the entities carry over";
        EXPECT_EQ(got[3], old(device, 0) + " (null)");
        EXPECT_EQ(got[4], old(device, 1) + " (null)");
    }
    EXPECT_EQ(r->stop(), 0);
    std::set<std::string> held;
    for (const auto& l : retained(dir, {"homeassistant/#"})) held.insert(topic_of(l));
    held.erase("homeassistant/device/" + receiver_status_topic().substr(sizeof "qlfwd/status/" - 1) + "/config");
    EXPECT_EQ(held, (std::set<std::string>{old("Qln099", 0), old("Qln099", 1), "homeassistant/sensor/other/x/config",
                                           config_topic("Qln042"), config_topic("Qln044")}));
}

std::vector<std::string> labelled(int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) {
        char label[9];
        std::snprintf(label, sizeof label, "L%07u", static_cast<unsigned>(i) % 10000000u);
        out.push_back(ql::long_datagram(label, ",1"));
    }
    return out;
}

// A flood of invented labels leaves nothing on the broker; sent twice, at
// most 1024 devices are kept, across a restart too.
TEST_F(DiscoveryTest, AFloodOfLabelsLeavesABoundedFootprint) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    auto r = start_mqtt({"-m", "-H"});
    ASSERT_TRUE(eventually([&] { return has(r->out(), connected(0)); })) << r->out();
    send_datagrams("127.0.0.50", labelled(0, 2000));
    ASSERT_TRUE(status_has("2000 weitergegeben", 60000ms)) << status();
    auto count = [&](const std::string& prefix) { return starting(retained(dir, {"qlfwd/+", "homeassistant/#"}), prefix).size(); };
    EXPECT_EQ(count("qlfwd/Qln050"), 0u);
    EXPECT_EQ(count(device_configs), 0u);
    send_datagrams("127.0.0.50", labelled(0, 2000));
    ASSERT_TRUE(status_has("4000 weitergegeben", 60000ms)) << status();
    EXPECT_EQ(count("qlfwd/Qln050"), 1024u);
    EXPECT_EQ(count(device_configs), 1024u);
    EXPECT_TRUE(has(r->out(), "Fehler: MQTT 1 Geraete ueber der Grenze von 1024, ohne Discovery\n")) << r->out();
    EXPECT_EQ(r->stop(), 0);
    auto next = start_mqtt({"-m", "-H"});
    std::vector<std::string> fresh = labelled(5000, 1000);
    send_datagrams("127.0.0.50", fresh);
    send_datagrams("127.0.0.50", fresh);
    ASSERT_TRUE(status_has("2000 weitergegeben", 60000ms)) << status();
    EXPECT_EQ(count(device_configs), 1024u) << "the bound holds across the restart";
    EXPECT_EQ(count("qlfwd/Qln050"), 1024u);
    EXPECT_EQ(next->stop(), 0);
}

// A kept device silent for 30 days is retired: its config and its last
// record cleared, and it is kept no more.
TEST_F(DiscoveryTest, SilentDevicesRetired) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_TRUE(publish(config_topic("Qln042"), "{\"old\":1}", 1883, true));
    ASSERT_TRUE(publish("qlfwd/Qln042", "{\"last\":1}", 1883, true));
    std::time_t now = std::time(nullptr);
    std::ofstream(devices_path()) << "qlfwd mqtt devices 1\n"
                                  << "Qln042 " << now - 31 * 24 * 3600 << " 1 00000000000000000000000000000000 \"Qln042\"\n"
                                  << "Qln043 " << now - 24 * 3600 << " 1 00000000000000000000000000000000 \"Qln043\"\n";
    Subscriber sub(dir, {"homeassistant/#", "qlfwd/+"});
    ASSERT_TRUE(sub.ready());
    auto r = start_mqtt({"-m", "-H"});
    ASSERT_TRUE(eventually([&] { return has(r->out(), "> MQTT Qln042 seit 30 Tagen still, Discovery entfernt\n"); }))
        << r->out();
    ASSERT_TRUE(eventually([&] { return !starting(sub.lines(), config_topic("Qln043")).empty(); }));
    EXPECT_EQ(r->stop(), 0);
    std::vector<std::string> lines = sub.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), config_topic("Qln042") + " (null)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "qlfwd/Qln042 (null)"), lines.end());
    std::set<std::string> held;
    for (const auto& l : retained(dir, {"homeassistant/#", "qlfwd/+"})) held.insert(topic_of(l));
    EXPECT_EQ(held.count(config_topic("Qln042")) + held.count("qlfwd/Qln042"), 0u);
    EXPECT_EQ(held.count(config_topic("Qln043")), 1u);
    std::string file = read_file(devices_path());
    EXPECT_FALSE(has(file, "Qln042 ")) << file;
    EXPECT_TRUE(has(file, "Qln043 ")) << file;
}

// A damaged list of devices is said and begun anew, never a crash.
TEST_F(DiscoveryTest, DamagedDevicesFileRefusedAndBegunAnew) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    struct Case {
        std::string file;
        std::string says;
    } cases[] = {
        {"garbage\n", "Fehler: MQTT Geraeteliste .qlfwd-mqtt-devices unbrauchbar (Zeile 1), neu begonnen\n"},
        {"qlfwd mqtt devices 1\nQln042 1 1 00000000000000000000000000000000 \"Qln042\"\nQln0 43 x\n",
         "Fehler: MQTT Geraeteliste .qlfwd-mqtt-devices unbrauchbar (Zeile 3), neu begonnen\n"},
        {"qlfwd mqtt devices 9\n", "Fehler: MQTT Geraeteliste .qlfwd-mqtt-devices unbrauchbar (Zeile 1), neu begonnen\n"},
    };
    for (const Case& c : cases) {
        std::ofstream(devices_path()) << c.file;
        auto r = start_mqtt({"-m", "-H"});
        ASSERT_TRUE(eventually([&] { return has(r->out(), connected(0)); })) << r->out();
        EXPECT_TRUE(has(r->out(), c.says)) << r->out();
        send_from("127.0.0.45", "first,record,1");
        send_from("127.0.0.45", "second,record,2");
        ASSERT_TRUE(status_has("2 weitergegeben")) << status();
        EXPECT_EQ(r->stop(), 0);
        std::string file = read_file(devices_path());
        EXPECT_TRUE(file.starts_with("qlfwd mqtt devices 2\nQln045 ")) << file;
        EXPECT_FALSE(has(file, "Qln042")) << "nothing of the damaged list taken";
    }
}

}  // namespace

namespace {

// A unit alone, each that stands for a class; then the Energy dashboard's three.
const std::vector<std::string> implied_units = {"°C", "°F", "K", "W", "kW", "Wh", "kWh", "MWh", "V", "A", "mA",
                                                "hPa", "mbar", "bar", "Pa", "kPa", "psi", "lx", "dBm", "Hz"};

std::string units_section() {
    std::string s = "[Qln04?]\n";
    for (std::size_t i = 0; i < implied_units.size(); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "f%02zu = U%zu, %s\n", i, i, implied_units[i].c_str());
        s += line;
    }
    s += "f20 = Strom, kWh, x0.001\nf21 = Gas, m³, gas\nf22 = Wasser, m³, water\nf23 = Wasser, L, water, total\n";
    s += "f24 = Zwei, °C, °F\n";  // refused: f24 stays as it was
    return s;
}

}  // namespace

// The fields file read as Home Assistant reads what comes of it: names, a
// unit for each class a unit stands for, the Energy dashboard's three, a
// factor, a hidden field, a field left as it was; a refused line named on
// standard error with its number; a reload that renames, one that fails.
TEST_F(DiscoveryTest, FieldsFileReadAsHomeAssistantReadsItAndReloaded) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber sub(dir, {"qlfwd/+", "homeassistant/#"});
    ASSERT_TRUE(sub.ready());
    std::filesystem::create_directory(dir / "etc");
    const std::string fields = dir / "etc/fields";
    std::ofstream(fields) << ql::testing::fields_example << units_section();
    auto r = start_mqtt({"-d", "-m", "-H"}, {"CONFIGURATION_DIRECTORY=" + std::string(dir / "etc")});
    ASSERT_TRUE(eventually([&] { return has(r->out(), connected(0)); })) << r->out();
    EXPECT_EQ(r->err(), "qlfwd: " + fields + ":36: zwei Einheiten (°C, °F), Zeile uebergangen\n");

    const std::string pump = "Qln042__Pumpe1", pump_config = config_topic(pump) + " ";
    for (int i = 0; i < 2; ++i) send_from("127.0.0.42", long_datagram("Pumpe1", ",21.5,x,y,1234.5,567.8,z,23,ok"));
    std::string numbers;
    for (int i = 0; i < 25; ++i) numbers += (i ? "," : "") + std::to_string(100 + i);
    for (int i = 0; i < 2; ++i) send_from("127.0.0.43", numbers);
    ASSERT_TRUE(eventually([&] {
        return starting(sub.lines(), pump_config).size() == 1 && starting(sub.lines(), config_topic("Qln043")).size() == 1;
    })) << r->out();
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), "qlfwd/Qln043 ").size() == 2; })) << r->out();

    std::vector<std::string> lines = sub.lines();
    std::string pump_seen = as_home_assistant(starting(lines, pump_config)[0], starting(lines, "qlfwd/" + pump + " "));
    EXPECT_EQ(pump_seen,
              "energy dashboard: f04 energy\nenergy dashboard: f05 gas\n"
              "{\"f01\": \"21.5\", \"f02\": \"x\", \"f03\": \"y\", \"f04\": \"1234.5\", \"f05\": \"567.8\", "
              "\"f06\": \"z\", \"f07\": \"2.3\", \"f08\": \"ok\"}\n"
              "{\"f01\": \"21.5\", \"f02\": \"x\", \"f03\": \"y\", \"f04\": \"1234.5\", \"f05\": \"567.8\", "
              "\"f06\": \"z\", \"f07\": \"2.3\", \"f08\": \"ok\"}\n");
    // Every consumer reads the named values.
    EXPECT_TRUE(starting(lines, "qlfwd/" + pump + " ")[0].ends_with(
        ",\"values\":{\"Vorlauf\":21.5,\"Zaehler\":1234.5,\"Gas\":567.8,\"Druck\":2.3,\"Status\":\"ok\"}}"))
        << starting(lines, "qlfwd/" + pump + " ")[0];
    std::string pump_config_text = payload_of(starting(lines, pump_config)[0]);
    EXPECT_TRUE(has(pump_config_text, "\"name\":\"Heizungspumpe\"")) << pump_config_text;
    EXPECT_TRUE(has(pump_config_text, "\"f01\":{\"p\":\"sensor\",\"name\":\"Vorlauf\",\"unique_id\":\"qlfwd_" + pump + "_f01\""));
    EXPECT_TRUE(has(pump_config_text, "\"unit_of_measurement\":\"°C\",\"device_class\":\"temperature\""));
    EXPECT_FALSE(has(pump_config_text, "\"f00\":")) << "hidden";

    std::string units_seen = as_home_assistant(starting(lines, config_topic("Qln043"))[0], starting(lines, "qlfwd/Qln043 "));
    EXPECT_TRUE(no_errors(units_seen)) << units_seen;
    EXPECT_TRUE(units_seen.starts_with("energy dashboard: f05 energy\nenergy dashboard: f06 energy\n"
                                       "energy dashboard: f07 energy\nenergy dashboard: f20 energy\n"
                                       "energy dashboard: f21 gas\nenergy dashboard: f22 water\n"
                                       "energy dashboard: f23 water\n{"))
        << units_seen;
    EXPECT_TRUE(has(units_seen, "\"f20\": \"0.12\", \"f21\": \"121.0\"")) << "kWh from Wh by its factor: " << units_seen;
    EXPECT_TRUE(has(units_seen, "\"f24\": \"124\"")) << "the refused line's field as before: " << units_seen;
    std::string units_config = payload_of(starting(lines, config_topic("Qln043"))[0]);
    for (std::size_t i = 0; i < implied_units.size(); ++i)
        EXPECT_TRUE(has(units_config, "\"unit_of_measurement\":\"" + implied_units[i] + "\",\"device_class\":\""))
            << implied_units[i] << " gets a class";

    // A reload that renames: the pump is announced again at once, alone.
    std::string renamed = std::string(ql::testing::fields_example) + units_section();
    renamed.replace(renamed.find("Heizungspumpe"), 13, "Pumpe Keller");
    std::ofstream(fields + ".new") << renamed;
    std::filesystem::rename(fields + ".new", fields);
    r->signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), pump_config).size() == 2; })) << r->out();
    EXPECT_TRUE(has(starting(sub.lines(), pump_config)[1], "\"name\":\"Pumpe Keller\"")) << "the unique_ids stay";
    EXPECT_TRUE(has(starting(sub.lines(), pump_config)[1], "\"unique_id\":\"qlfwd_" + pump + "_f01\""));
    EXPECT_TRUE(eventually([&] {
        return has(r->out(), "Fehler: " + fields + ":36: zwei Einheiten (°C, °F), Zeile uebergangen\n> " + fields +
                                 " neu gelesen, 2 Abschnitte, 1 Geraete neu angekuendigt\n");
    })) << r->out();
    EXPECT_EQ(starting(sub.lines(), config_topic("Qln043")).size(), 1u) << "unchanged: not announced again";

    // A reload that fails keeps the description in force and says why.
    std::filesystem::remove(fields);
    std::filesystem::create_directory(fields);
    r->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] {
        return has(r->out(), "Fehler: " + fields + " nicht lesbar (Is a directory), Feldbeschreibung bleibt\n");
    })) << r->out();
    send_from("127.0.0.42", long_datagram("Pumpe1", ",22,x,y,1234.5,567.8,z,24,ok"));
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), "qlfwd/" + pump + " ").size() == 3; })) << r->out();
    EXPECT_EQ(starting(sub.lines(), pump_config).size(), 2u);
    EXPECT_EQ(r->stop(), 0);
}

namespace {

// What the broker holds at a topic ("" for nothing).
std::string held_at(const TempDir& dir, const std::string& topic) {
    for (const auto& l : retained(dir, {topic}))
        if (topic_of(l) == topic) return payload_of(l);
    return "";
}

}  // namespace

// A device silent past its timeout shows unavailable, and stays so after Home
// Assistant's birth, a restart of qlfwd and one of the broker (which forgot
// everything): its retained record never makes it look alive. Its next record
// makes it available again, said before the record.
TEST_F(DiscoveryTest, SilentPastItsTimeoutUnavailableAcrossRestarts) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    std::filesystem::create_directory(dir / "etc");
    std::ofstream(dir / "etc/fields") << "[Qln042]\ntimeout = 2s\n";
    std::vector<std::string> env = {"CONFIGURATION_DIRECTORY=" + std::string(dir / "etc")};
    const std::string avail = "qlfwd/Qln042/availability";
    auto r = start_mqtt({"-d", "-m", "-H"}, env);
    ASSERT_TRUE(eventually([&] { return has(r->out(), connected(0)); })) << r->out();
    send_from("127.0.0.42", "100,200,300,400");
    send_from("127.0.0.42", "100,200,300,400");
    ASSERT_TRUE(eventually([&] { return held_at(dir, avail) == "online"; })) << r->out();
    ASSERT_TRUE(eventually([&] { return held_at(dir, avail) == "offline"; }, 5000ms)) << r->out();
    EXPECT_TRUE(has(r->out(), "> MQTT Qln042 still, nicht verfuegbar\n")) << r->out();
    EXPECT_TRUE(has(held_at(dir, "qlfwd/Qln042"), "\"fields\":[\"100\",\"200\",\"300\",\"400\"]")) << "its record stays retained";

    // Home Assistant's birth: the configs again, the device still unavailable.
    Subscriber sub(dir, {"homeassistant/#", "qlfwd/+/availability", "qlfwd/+"});
    ASSERT_TRUE(sub.ready());
    std::size_t configs = starting(sub.lines(), device_configs).size();
    ASSERT_TRUE(publish("homeassistant/status", "online"));
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), device_configs).size() > configs; }, 15000ms));
    EXPECT_EQ(held_at(dir, avail), "offline");
    EXPECT_EQ(r->stop(), 0);

    // qlfwd restarted: what it said stands, from the devices file.
    auto again = start_mqtt({"-d", "-m", "-H"}, env);
    ASSERT_TRUE(eventually([&] { return has(again->out(), connected(0)); })) << again->out();
    ASSERT_TRUE(eventually([&] { return starting(sub.lines(), config_topic("Qln042")).size() >= 3; })) << again->out();
    EXPECT_EQ(held_at(dir, avail), "offline");
    EXPECT_TRUE(starting(sub.lines(), avail + " online").empty()) << "never online again by itself";

    // The broker restarted without its retained messages: said anew.
    broker.stop();
    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_TRUE(eventually([&] { return held_at(dir, avail) == "offline"; }, 10000ms)) << again->out();
    EXPECT_NE(held_at(dir, config_topic("Qln042")), "");

    // Its next record: available again, before the record.
    Subscriber after(dir, {"qlfwd/+/availability", "qlfwd/+"});
    ASSERT_TRUE(after.ready());
    send_from("127.0.0.42", "300,400,500,600");
    auto new_record = [](const std::string& l) { return l.starts_with("qlfwd/Qln042 ") && has(l, "\"500\""); };
    ASSERT_TRUE(eventually([&] {
        std::vector<std::string> l = after.lines();
        return std::find_if(l.begin(), l.end(), new_record) != l.end();
    })) << again->out();
    std::vector<std::string> lines = after.lines();
    auto online = std::find(lines.begin(), lines.end(), avail + " online");
    auto record = std::find_if(lines.begin(), lines.end(), new_record);
    EXPECT_LT(online, record) << "available before its record";
    EXPECT_TRUE(has(again->out(), "> MQTT Qln042 sendet wieder, verfuegbar\n")) << again->out();
    EXPECT_EQ(again->stop(), 0);
}

// Each receiver has an availability of its own: another's "offline" (its stop
// or its will) leaves this one's devices available; a status the first
// releases shared, still retained, is cleared by the receiver that takes over.
TEST_F(DiscoveryTest, OneAvailabilityPerReceiver) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_TRUE(publish("qlfwd/status", "online", 1883, true));  // left by a first release
    ASSERT_TRUE(publish("qlfwd/status/qlfwd-other-building", "online", 1883, true));
    auto r = start_mqtt({"-m", "-H"});
    ASSERT_TRUE(eventually([&] { return has(r->out(), connected(0)); })) << r->out();
    send_from("127.0.0.42", "100,200,300,400");
    send_from("127.0.0.42", "100,200,300,400");
    ASSERT_TRUE(eventually([&] { return held_at(dir, "qlfwd/Qln042/availability") == "online"; })) << r->out();
    EXPECT_EQ(held_at(dir, "qlfwd/status"), "") << "cleared";
    std::string config = held_at(dir, config_topic("Qln042"));
    EXPECT_TRUE(has(config, "\"availability\":[{\"topic\":\"" + receiver_status_topic() +
                                "\"},{\"topic\":\"qlfwd/Qln042/availability\"}],\"availability_mode\":\"all\""))
        << config;
    // The other receiver stops.
    ASSERT_TRUE(publish("qlfwd/status/qlfwd-other-building", "offline", 1883, true));
    EXPECT_EQ(held_at(dir, receiver_status_topic()), "online");
    EXPECT_EQ(held_at(dir, "qlfwd/Qln042/availability"), "online");
    EXPECT_EQ(r->stop(), 0);
    EXPECT_EQ(held_at(dir, receiver_status_topic()), "offline");
    EXPECT_EQ(held_at(dir, "qlfwd/status/qlfwd-other-building"), "offline") << "never this receiver's to say";
}

// qlfwd's own device: a diagnostic sensor per count, the counts those of its
// status line, from one retained message said at connect and at most every
// 10 s while they change; a connectivity entity; each device names it.
TEST_F(DiscoveryTest, TheReceiversOwnDeviceCountsAsItsStatusLine) {
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    const std::string status_topic = receiver_status_topic(), counts_topic = status_topic + "/counts";
    const std::string id = status_topic.substr(sizeof "qlfwd/status/" - 1);
    const std::string receiver_config = "homeassistant/device/" + id + "/config";
    Subscriber sub(dir, {"homeassistant/#", "qlfwd/status/#"});
    ASSERT_TRUE(sub.ready());
    auto r = start_mqtt({"-m", "-H"});
    ASSERT_TRUE(eventually([&] { return held_at(dir, counts_topic) != ""; })) << r->out();
    EXPECT_EQ(held_at(dir, counts_topic),
              "{\"received\":0,\"forwarded\":0,\"rejected\":0,\"lost\":0,\"output_errors\":0,\"queued\":0,\"devices\":0}")
        << "said at connect";
    send_from("127.0.0.42", "100,200,300,400");
    send_from("127.0.0.42", "100,200,300,400");
    send_from("127.0.0.42", "short");
    ASSERT_TRUE(status_has("3 empfangen, 2 weitergegeben, 1 verworfen, 0 verloren, 0 Ausgabefehler, 0 in Warteschlange"))
        << status();
    const std::string counts =
        "{\"received\":3,\"forwarded\":2,\"rejected\":1,\"lost\":0,\"output_errors\":0,\"queued\":0,\"devices\":1}";
    ASSERT_TRUE(eventually([&] { return held_at(dir, counts_topic) == counts; }, 12000ms)) << held_at(dir, counts_topic);
    EXPECT_EQ(starting(sub.lines(), counts_topic + " ").size(), 2u) << "once at connect, once within 10 s";

    std::vector<std::string> configs = starting(sub.lines(), receiver_config + " ");
    ASSERT_EQ(configs.size(), 1u);
    std::string seen = as_home_assistant(configs[0], {counts_topic + " " + counts});
    EXPECT_EQ(seen,
              "{\"devices\": \"1\", \"forwarded\": \"2\", \"lost\": \"0\", \"output_errors\": \"0\", \"queued\": \"0\", "
              "\"received\": \"3\", \"rejected\": \"1\"}\n");
    EXPECT_TRUE(has(configs[0], "\"connectivity\":{\"p\":\"binary_sensor\"")) << configs[0];
    EXPECT_TRUE(has(configs[0], "\"state_topic\":\"" + status_topic + "\",\"payload_on\":\"online\",\"payload_off\":\"offline\""));
    EXPECT_TRUE(has(configs[0], "\"received\":{\"p\":\"sensor\",\"name\":\"empfangen\",\"unique_id\":\"" + id +
                                    "_received\",\"value_template\":\"{{ value_json.received }}\",\"state_class\":"
                                    "\"total_increasing\",\"entity_category\":\"diagnostic\""));
    EXPECT_TRUE(has(held_at(dir, config_topic("Qln042")), "\"via_device\":\"" + id + "\""));
    EXPECT_EQ(r->stop(), 0);
    EXPECT_EQ(held_at(dir, status_topic), "offline") << "its connectivity entity: off";
}
