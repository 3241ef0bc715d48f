/*
 * Checks the discovery builders and readers, and broker address parsing, against exact expected
 * text. It covers the per-device config topic and JSON, and first-release per-field config topics
 * in both directions. It also covers the take-once bookkeeping of old configs, address defaults
 * and limits, and how a parsed fields file changes each sensor. Expected strings are C++ literals,
 * so each backslash-quote in them is JSON escaping inside the config. A single differing byte
 * fails the test.
 */
#include "delivery/mqtt/discovery.hpp"

#include <gtest/gtest.h>

#include <string>

#include <cstring>

#include "common/broker_address.hpp"
#include "delivery/mqtt/old_configs.hpp"

using namespace ql;

// Field 1 is in the text set, so of the two sensors only f00 carries the measurement state class.
// The receiver status set below takes the place of the default qlfwd/status as the first
// availability entry.
TEST(Discovery, DeviceConfigExactly) {
    std::string topic, config;
    device_config_topic(topic, "Qln042_kitchen", 14);
    EXPECT_EQ(topic, "homeassistant/device/qlfwd_Qln042_kitchen/config");
    FieldSet texts;
    texts.add(1);
    std::string name = "Qln042 \\\"k\\\"";
    // Aggregate order: device topic, its length 14, the already escaped name, its length, two
    // sensors, the text set. meaning stays null, so no field is renamed or hidden.
    DeviceFacts kitchen{"Qln042_kitchen", 14, name.data(), name.size(), 2, texts};
    kitchen.status_topic = "qlfwd/status/qlfwd-host";
    device_config(config, kitchen);
    EXPECT_EQ(config,
              "{\"dev\":{\"identifiers\":[\"qlfwd_Qln042_kitchen\"],\"name\":\"Qln042 \\\"k\\\"\",\"model\":\"Quenlink\"},"
              "\"o\":{\"name\":\"qlfwd\",\"sw\":\"0.2\"},\"cmps\":{"
              "\"f00\":{\"p\":\"sensor\",\"name\":\"f00\",\"unique_id\":\"qlfwd_Qln042_kitchen_f00\","
              "\"value_template\":\"{{ (value_json.fields[0] | trim)[:255] if value_json.fields | length > 0 else None }}\","
              "\"state_class\":\"measurement\"},"
              "\"f01\":{\"p\":\"sensor\",\"name\":\"f01\",\"unique_id\":\"qlfwd_Qln042_kitchen_f01\","
              "\"value_template\":\"{{ (value_json.fields[1] | trim)[:255] if value_json.fields | length > 1 else None }}\"}},"
              "\"state_topic\":\"qlfwd/Qln042_kitchen\",\"availability\":[{\"topic\":\"qlfwd/status/qlfwd-host\"},"
              "{\"topic\":\"qlfwd/Qln042_kitchen/availability\"}],\"availability_mode\":\"all\",\"qos\":1}");
    // Never more sensors than f00 to f99.
    device_config(config, DeviceFacts{"Qln042", 6, "Qln042", 6, 300, {}});
    // 300 fields are asked for, but sensors stop at f99. f00 appearing only once also shows that
    // config was overwritten, not appended to the kitchen config it held.
    EXPECT_NE(config.find("\"f99\":"), std::string::npos);
    EXPECT_EQ(config.find("\"f100\":"), std::string::npos);
    EXPECT_EQ(config.find("\"f00\":"), config.rfind("\"f00\":"));
}

TEST(Discovery, FirstReleaseConfigTopicsReadBack) {
    std::string topic;
    // The field is always written with two digits, so 7 gives f07. The parser below accepts only
    // two digits.
    old_config_topic(topic, "Qln042_kitchen", 14, 7);
    EXPECT_EQ(topic, "homeassistant/sensor/qlfwd_Qln042_kitchen/f07/config");
    struct Case {
        const char* topic;
        bool ok;
        const char* device;
        unsigned field;
    } cases[] = {
        {"homeassistant/sensor/qlfwd_Qln042_kitchen/f07/config", true, "Qln042_kitchen", 7},
        {"homeassistant/sensor/qlfwd_Qln001/f99/config", true, "Qln001", 99},
        {"homeassistant/sensor/qlfwd_/f00/config", false, "", 0},
        {"homeassistant/sensor/other_Qln001/f00/config", false, "", 0},
        {"homeassistant/sensor/qlfwd_Qln001/f0/config", false, "", 0},
        {"homeassistant/sensor/qlfwd_Qln001/g01/config", false, "", 0},
        {"homeassistant/sensor/qlfwd_Qln 01/f01/config", false, "", 0},
        {"homeassistant/binary_sensor/qlfwd_Qln001/f01/config", false, "", 0},
        {"homeassistant/sensor/qlfwd_Qln001/f01/state", false, "", 0},
    };
    // Refused in turn: an empty device topic, a prefix other than qlfwd_, a one-digit field, a
    // field not starting with f, a blank in the device topic, another component, and a last level
    // other than config.
    for (const Case& c : cases) {
        const char* device = nullptr;
        std::size_t len = 0;
        unsigned field = 0;
        // ASSERT stops at the first wrong verdict and names its topic. Device and field are
        // compared only for accepted topics, and the device comes back as a pointer and length
        // into the topic itself.
        ASSERT_EQ(parse_old_config_topic(c.topic, std::strlen(c.topic), device, len, field), c.ok) << c.topic;
        if (!c.ok) continue;
        EXPECT_EQ(std::string(device, len), c.device);
        EXPECT_EQ(field, c.field);
    }
}

// note records a first-release config as seen (true) or cleared (false) for a device and field.
// take hands over what remains once and forgets it. A device never noted gives an empty set.
TEST(Discovery, OldConfigsTakenOnceAndClearedOnesForgotten) {
    OldConfigs old;
    old.note("Qln042", 6, 0, true);
    old.note("Qln042", 6, 3, true);
    old.note("Qln042", 6, 3, false);  // cleared by another client meanwhile
    old.note("Qln043", 6, 1, true);
    FieldSet f = old.take("Qln042", 6);
    EXPECT_TRUE(f.has(0));
    EXPECT_FALSE(f.has(3));
    EXPECT_FALSE(old.take("Qln042", 6).has(0)) << "taken over once";
    EXPECT_TRUE(old.take("Qln043", 6).has(1));
    EXPECT_FALSE(old.take("Qln044", 6).has(0));
}

TEST(BrokerAddress, ParsedOrRefused) {
    struct Case {
        const char* text;
        bool tls;
        bool ok;
        const char* user;
        const char* host;
        unsigned port;
    } cases[] = {
        {"", false, true, "", "127.0.0.1", 1883},
        {"", true, true, "", "127.0.0.1", 8883},
        {"site@192.168.1.5", false, true, "site", "192.168.1.5", 1883},
        {"broker.local:1884", true, true, "", "broker.local", 1884},
        {"a@b@host:65535", false, true, "a@b", "host", 65535},
        {"host:0", false, false, "", "", 0},
        {"host:65536", false, false, "", "", 0},
        {"host:", false, false, "", "", 0},
        {"host:12a", false, false, "", "", 0},
        {"@host", false, false, "", "", 0},
        {"user@", false, false, "", "", 0},
        {"us er@host", false, false, "", "", 0},
        {"ho st", false, false, "", "", 0},
        {"host/x", false, false, "", "", 0},
        {"u@-host", false, false, "", "", 0},
        {":1883", false, false, "", "", 0},
    };
    for (const Case& c : cases) {
        BrokerAddress a;
        EXPECT_EQ(parse_broker_address(c.text, c.tls, a), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_STREQ(a.user, c.user) << c.text;
        EXPECT_STREQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
    BrokerAddress a;
    // Exactly broker_address_max characters are accepted; one more is refused.
    EXPECT_TRUE(parse_broker_address(std::string(broker_address_max, 'h').c_str(), false, a));
    EXPECT_FALSE(parse_broker_address(std::string(broker_address_max + 1, 'h').c_str(), false, a));
}

// What the fields file says: a name for the device and for each field, a
// unit, a class and a state class, a factor in the template, a hidden field
// left out; the unique_ids stay those of before.
TEST(Discovery, FieldsFileDescriptionExactly) {
    // f00 = - hides field 0. f01 gets a name and a unit; f02 a name, a unit and a factor; f03 only
    // a name. f04 is not mentioned, and the name line names the device.
    FieldsFile file = parse_fields_file(
        "[Qln042]\nname = Heizung \"Keller\"\nf00 = -\nf01 = Vorlauf, °C\nf02 = Druck, bar, x0.1\nf03 = Status\n");
    // No line refused, so sections[0] is the Qln042 section used below.
    ASSERT_TRUE(file.refused.empty());
    FieldSet texts;
    texts.add(3);
    std::string config;
    // Five fields, field 3 text. f00 is absent from cmps. f01 and f02 become numbers with a device
    // class taken from their units (°C temperature, bar pressure), and f02 multiplies by 0.1 and
    // rounds to 9 places. f03 keeps the text template under its new name. f04 stays a plain
    // measurement named f04.
    ASSERT_TRUE(device_config(config, DeviceFacts{"Qln042", 6, "Qln042", 6, 5, texts, &file.sections[0]}));
    EXPECT_EQ(config,
              "{\"dev\":{\"identifiers\":[\"qlfwd_Qln042\"],\"name\":\"Heizung \\\"Keller\\\"\",\"model\":\"Quenlink\"},"
              "\"o\":{\"name\":\"qlfwd\",\"sw\":\"0.2\"},\"cmps\":{"
              "\"f01\":{\"p\":\"sensor\",\"name\":\"Vorlauf\",\"unique_id\":\"qlfwd_Qln042_f01\","
              "\"value_template\":\"{{ value_json.fields[1] | float(None) if value_json.fields | length > 1 else None }}\","
              "\"unit_of_measurement\":\"°C\",\"device_class\":\"temperature\",\"state_class\":\"measurement\"},"
              "\"f02\":{\"p\":\"sensor\",\"name\":\"Druck\",\"unique_id\":\"qlfwd_Qln042_f02\","
              "\"value_template\":\"{% set v = value_json.fields[2] | float(None) if value_json.fields | length > 2 "
              "else None %}{{ None if v is none else (v * 0.1) | round(9) }}\","
              "\"unit_of_measurement\":\"bar\",\"device_class\":\"pressure\",\"state_class\":\"measurement\"},"
              "\"f03\":{\"p\":\"sensor\",\"name\":\"Status\",\"unique_id\":\"qlfwd_Qln042_f03\","
              "\"value_template\":\"{{ (value_json.fields[3] | trim)[:255] if value_json.fields | length > 3 else None }}\"},"
              "\"f04\":{\"p\":\"sensor\",\"name\":\"f04\",\"unique_id\":\"qlfwd_Qln042_f04\","
              "\"value_template\":\"{{ (value_json.fields[4] | trim)[:255] if value_json.fields | length > 4 else None }}\","
              "\"state_class\":\"measurement\"}},"
              "\"state_topic\":\"qlfwd/Qln042\",\"availability\":[{\"topic\":\"qlfwd/status\"},"
              "{\"topic\":\"qlfwd/Qln042/availability\"}],\"availability_mode\":\"all\",\"qos\":1}");
    // Every field hidden: nothing to announce.
    FieldsFile hidden = parse_fields_file("[Qln042]\nf00 = -\nf01 = -\n");
    // Both fields hidden, so device_config returns false.
    EXPECT_FALSE(device_config(config, DeviceFacts{"Qln042", 6, "Qln042", 6, 2, {}, &hidden.sections[0]}));
}
