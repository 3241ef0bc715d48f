/*
 * Tests the MQTT form of a record: the exact topic and payload, that building from a record's
 * parts matches building from its line, the time offsets, JSON escaping with Latin-1 read as
 * UTF-8, one-to-one device topics, and how fields are classed as number, empty or text. The
 * helpers build at one fixed local time with a chosen UTC offset. message joins topic and payload
 * with a line feed so that one string holds both.
 */
#include "forwarding/mqtt_record.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "tests/field_kind.hpp"

using namespace ql;

namespace {

// tm_mon counts from 0, so 11 is December. tm_gmtoff is in seconds east of UTC and sets the offset
// written into the time.
std::tm at(int gmtoff) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 8;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 59;
    t.tm_gmtoff = gmtoff;
    return t;
}

// The message points into buffer, so buffer must outlive any use of it.
MqttMessage built(std::string& buffer, const std::string& name, const std::string& text, const std::string& line,
                  int gmtoff = 3600) {
    MqttMessage m;
    mqtt_message(buffer, m, name.data(), name.size(), at(gmtoff), 1796000000, text.data(), text.size(), line.data(),
                 line.size());
    return m;
}

// Topic, a line feed, payload.
std::string message(const std::string& name, const std::string& text, const std::string& line, int gmtoff = 3600) {
    std::string buffer;
    MqttMessage m = built(buffer, name, text, line, gmtoff);
    // Both parts are copied out before the local buffer goes away.
    return std::string(m.topic, m.topic_len) + "\n" + std::string(m.payload, m.payload_len);
}

}  // namespace

TEST(MqttRecord, TopicAndPayloadExactly) {
    // Here the record line ends in the text, so the record string is the line itself with nothing
    // escaped.
    EXPECT_EQ(message("Qln042_kitchen", "21.5,60", "2026.12.08_14:03:59,Quenlink,Qln042_kitchen,21.5,60"),
              "qlfwd/Qln042_kitchen\n"
              "{\"time\":\"2026-12-08T14:03:59+01:00\",\"device\":\"Qln042_kitchen\",\"fields\":[\"21.5\",\"60\"],"
              "\"record\":\"2026.12.08_14:03:59,Quenlink,Qln042_kitchen,21.5,60\"}");
    // A record line that does not end in the text is escaped as it is.
    EXPECT_EQ(message("Qln042", "a,b", "x\"a,b\n"),
              "qlfwd/Qln042\n"
              "{\"time\":\"2026-12-08T14:03:59+01:00\",\"device\":\"Qln042\",\"fields\":[\"a\",\"b\"],"
              "\"record\":\"x\\\"a,b\\u000a\"}");
}

// A record's JSON is put together from its stamp, name and text; it is its
// line's, byte for byte, labels and escapes included.
TEST(MqttRecord, ARecordsMessageIsItsLines) {
    struct Case {
        std::string text;
        bool is_long;
    } cases[] = {{"21.5,on,,-3", false},          {"ABCDEFGK\xB0\"x,y,1", true}, {"ABCDEFG\\\x01\x7F", true},
                 {"", false},                     {",", false},                  {"a\"b", false}};
    RecordMaker maker;
    for (const Case& c : cases) {
        // The stamp must be set so that the parts path is the one compared below.
        const Record& r = maker.make(Accepted{42, c.text.data(), c.text.size(), c.is_long, 1796000000}, false);
        ASSERT_NE(r.stamp, nullptr);
        std::string parts, line;
        MqttMessage by_parts, by_line;
        mqtt_message(parts, by_parts, r);
        // This overload passes no stamp, so the record string is built from the line.
        mqtt_message(line, by_line, r.name, r.name_len, r.local, r.arrived, r.text, r.text_len, r.line, r.line_len);
        EXPECT_EQ(std::string(by_parts.payload, by_parts.payload_len), std::string(by_line.payload, by_line.payload_len))
            << c.text;
    }
    // With the last argument true, the maker gives no stamp, and the record takes the line path
    // instead.
    EXPECT_EQ(maker.make(Accepted{42, "x", 1, false, 1796000000}, true).stamp, nullptr) << "a line feed: the line's own way";
}

TEST(MqttRecord, TimeOffsets) {
    struct Case {
        int gmtoff;
        const char* text;
    } cases[] = {{0, "2026-12-08T14:03:59+00:00"}, {3600, "2026-12-08T14:03:59+01:00"},
                 {-16200, "2026-12-08T14:03:59-04:30"}, {20700, "2026-12-08T14:03:59+05:45"}};
    for (const Case& c : cases) {
        char out[iso_time_len + 1];
        iso_time(out, at(c.gmtoff));
        EXPECT_STREQ(out, c.text);
    }
}

// 0xB0 becomes 0xC0|(0xB0>>6) = 0xC2, then 0x80|(0xB0&0x3F) = 0xB0; 0xFF becomes C3 BF.
TEST(MqttRecord, EscapesAndReadsLatin1) {
    struct Case {
        std::string bytes;
        std::string json;
    } cases[] = {
        {"\xB0", "\xC2\xB0"},          // degree sign
        {"\xFF", "\xC3\xBF"},
        {"\"\\", "\\\"\\\\"},
        {"\x01\n\x1F\x7F", "\\u0001\\u000a\\u001f\\u007f"},
        {"a;b{}", "a;b{}"},
        // Plain runs between escapes, at either end and none between two.
        {"21.5\"\\on\xB0" "C\x01x", "21.5\\\"\\\\on\xC2\xB0" "C\\u0001x"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_json_text(out, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(out, c.json);
    }
    // Each kind of byte at every place of a run longer than eight, and the
    // bytes next to the plain ones that are plain after all.
    for (const Case& c : {Case{"\"", "\\\""}, Case{"\\", "\\\\"}, Case{"\x01", "\\u0001"}, Case{"\x1F", "\\u001f"},
                          Case{"\x7F", "\\u007f"}, Case{"\x80", "\xC2\x80"}, Case{"\xFF", "\xC3\xBF"}, Case{" ", " "},
                          Case{"!", "!"}, Case{"#", "#"}, Case{"[", "["}, Case{"]", "]"}, Case{"~", "~"}}) {
        // For one-byte cases the run is 25 bytes, so the special byte visits every place of the
        // three eight-byte words that are tested at once. The space, '!', '#', '[', ']' and '~'
        // sit next to special byte values but must stay plain.
        for (std::size_t at = 0; at < 24; ++at) {
            std::string bytes = std::string(at, 'a') + c.bytes + std::string(23 - at, 'b');
            std::string out;
            append_json_text(out, bytes.data(), bytes.size());
            EXPECT_EQ(out, std::string(at, 'a') + c.json + std::string(23 - at, 'b')) << at;
        }
    }
}

// A plain name is its topic; any other gets one no other name can get, and
// every topic is a valid discovery node id.
TEST(MqttRecord, DeviceTopicsOneToOne) {
    // The hex covers the bytes from index 6 on. "Qln043." cleans to "Qln043_", then gets "_x" and
    // "2e", and is padded with '_' to 15 characters.
    struct Case {
        std::string name, topic;
    } cases[] = {
        {"Qln042", "Qln042"},
        {"Qln042__Pumpe1", "Qln042__Pumpe1"},
        {"Qln042_-Ab9", "Qln042_-Ab9"},
        {"Qln043_a b c", "Qln043_a_b_c_x5f6120622063"},
        {"Qln043_a/b/c", "Qln043_a_b_c_x5f612f622f63"},
        {"Qln043.", "Qln043__x2e____"},  // one byte: still longer than any plain name
        {"Qln043_-.b/#+\xB0", "Qln043_-_b_____x5f2d2e622f232bb0"},
        {"Qln043\n\"", "Qln043___x0a22_"},
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        char out[device_topic_max + 1];
        std::size_t n = device_topic(out, c.name.data(), c.name.size());
        EXPECT_EQ(std::string(out, n), c.topic) << c.name;
        EXPECT_TRUE(seen.insert(c.topic).second) << c.topic;
        EXPECT_LE(n, device_topic_max);
        // Every topic uses only letters, digits, '_' and '-'.
        for (char ch : c.topic) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-');
        bool plain = c.topic == c.name;
        // The padding to 15 is what keeps every non-plain topic longer than any plain one, which
        // has at most 14.
        EXPECT_EQ(plain, n <= 14) << "plain names are at most 14 long, the others at least 15";
    }
}

// "1." and ".5" are texts because a point needs digits on both sides. A tab is not a blank, so
// "1\t" is a text.
TEST(MqttRecord, NumbersTextsAndEmptyFields) {
    struct Case {
        const char* field;
        FieldKind kind;
    } cases[] = {
        {"21.5", FieldKind::number}, {"-3", FieldKind::number},   {"  007  ", FieldKind::number},
        {"", FieldKind::empty},      {"   ", FieldKind::empty},    {"1.", FieldKind::text},
        {".5", FieldKind::text},     {"+1", FieldKind::text},      {"1e3", FieldKind::text},
        {"-", FieldKind::text},      {"1 2", FieldKind::text},     {"on", FieldKind::text},
        {"1\t", FieldKind::text},    {"1.2.3", FieldKind::text},
    };
    for (const Case& c : cases) EXPECT_EQ(field_kind(c.field, std::strlen(c.field)), c.kind) << c.field;
    // The message's builder tells them in its one pass alike, with an escaped byte as a text.
    std::string text, buffer;
    FieldSet texts;
    unsigned n = 0;
    for (const Case& c : cases) {
        text += std::string(n ? "," : "") + c.field;
        if (c.kind == FieldKind::text) texts.add(n);
        ++n;
    }
    // A byte that JSON escapes makes its field a text, as with the 0xB0 after 1 and a lone quote.
    text += ",1\xB0,\"";
    texts.add(n++);
    texts.add(n++);
    MqttMessage m = built(buffer, "Qln042", text, "line");
    EXPECT_EQ(m.fields, n);
    EXPECT_TRUE(m.texts == texts);
}

TEST(MqttRecord, FactsForDiscovery) {
    std::string buffer;
    // The space is not a topic byte: "Qln042_x", then "_x" and the hex 2078 of " x", padded to 15.
    // Among the fields, "on" and "x" are texts, "" is empty, and "-3   " is a number despite its
    // trailing blanks.
    MqttMessage m = built(buffer, "Qln042 x", "21.5,on,,-3   ,x", "line");
    EXPECT_EQ(std::string(m.device_topic, m.device_topic_len), "Qln042_x_x2078_");
    EXPECT_EQ(std::string(m.topic, m.topic_len), "qlfwd/Qln042_x_x2078_");
    EXPECT_EQ(std::string(m.device_json, m.device_json_len), "Qln042 x");
    EXPECT_EQ(m.fields, 5u);
    FieldSet texts;
    texts.add(1);
    texts.add(4);
    EXPECT_TRUE(m.texts == texts);
    EXPECT_EQ(m.arrived, 1796000000);
    m = built(buffer, "Qln042", "", "line");
    // An empty text is still one field.
    EXPECT_EQ(m.fields, 1u) << "an empty text is one empty field";
    std::string many = "x";
    // The result is 150 fields, all texts, which runs past both 64-bit words.
    for (int i = 1; i < 150; ++i) many += ",x";
    m = built(buffer, "Qln042", many, "line");
    EXPECT_EQ(m.fields, 150u);
    EXPECT_TRUE(m.texts.has(0) && m.texts.has(63) && m.texts.has(64) && m.texts.has(99));
    // Text bits at discovery_fields_max and above are cleared: bit 99 is kept, and bits 100 and
    // 127 are gone.
    EXPECT_FALSE(m.texts.has(100) || m.texts.has(127)) << "kinds are kept for f00 to f99 only";
}
