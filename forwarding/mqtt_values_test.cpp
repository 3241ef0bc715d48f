#include "forwarding/mqtt_values.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "forwarding/mqtt_record.hpp"

using namespace ql;

namespace {

// The record points into text: it stays the caller's.
Record record_of(const std::string& name, const std::string& text) {
    Record r{};
    std::memcpy(r.name, name.data(), name.size());
    r.name_len = name.size();
    std::strcpy(r.iso, "2026-12-08T14:03:59+01:00");
    r.arrived = 1796000000;
    r.text = text.data();
    r.text_len = text.size();
    std::string line = "STAMP," + name + "," + text;
    std::memcpy(r.line, line.data(), line.size());
    r.line_len = line.size();
    return r;
}

// What follows "record" in the payload.
std::string after_record(const Record& r, const DeviceMeaning* meaning) {
    std::string buffer;
    MqttMessage m;
    mqtt_message(buffer, m, r, meaning);
    std::string payload(m.payload, m.payload_len);
    std::size_t values = payload.find(",\"values\":");
    return payload.substr(values != std::string::npos ? values : payload.size() - 1);
}

}  // namespace

// Each named field's value: a number as JSON takes it (its factor applied,
// rounded as the sensor's template rounds), a text, null where empty; a field
// the record lacks, a hidden one and a name given before are left out.
TEST(MqttValues, NamedFieldsWithTheirValues) {
    FieldsFile file = parse_fields_file(
        "[Qln042]\nf00 = -\nf01 = Vorlauf, °C\nf02 = Druck, bar, x0.1\nf03 = Status\nf04 = Zaehler, kWh\n"
        "f05 = Leer\nf06 = Vorlauf\nf07 = Null, x1\nf09 = Fehlt\nf08 = \"Zitat\"\n");
    ASSERT_TRUE(file.refused.empty());
    const DeviceMeaning* d = &file.sections[0];
    const std::string text = "hdr, 21.5 ,23,ok \xB0,007,,9,-0.50,say \"x\"";
    Record r = record_of("Qln042", text);
    EXPECT_EQ(after_record(r, d),
              ",\"values\":{\"Vorlauf\":21.5,\"Druck\":2.3,\"Status\":\"ok \xC2\xB0\",\"Zaehler\":7,\"Leer\":null,"
              "\"Null\":-0.5,\"\\\"Zitat\\\"\":\"say \\\"x\\\"\"}}");
    EXPECT_EQ(after_record(r, nullptr), "}") << "without a section: the payload as before";
    FieldsFile hidden = parse_fields_file("[Qln042]\nf00 = -\n");
    EXPECT_EQ(after_record(r, &hidden.sections[0]), "}") << "nothing named: no values";
}

// One buffer for every record, as qlfwd keeps it: each payload is the one a
// new buffer gives, whether values are longer or shorter than before, or none.
TEST(MqttValues, TheSameInAKeptBuffer) {
    FieldsFile file = parse_fields_file("[Qln042]\nf00 = Vorlauf, \u00b0C\nf01 = Status\n"
                                        "[Qln043]\nf00 = Ein sehr langer Name fuer diesen Wert\n");
    ASSERT_TRUE(file.refused.empty());
    const std::string long_text = std::string(800, 'x') + "," + std::string(600, '\x01');
    struct Case {
        std::string name, text;
        const DeviceMeaning* meaning;
    } cases[] = {{"Qln042", "21.5,ok", &file.sections[0]},  {"Qln043", long_text, &file.sections[1]},
                 {"Qln042", "21.5,ok", &file.sections[0]},  {"Qln042", "1", nullptr},
                 {"Qln043", "7", &file.sections[1]},        {"Qln042", long_text, nullptr},
                 {"Qln042", "-3,\"a\"", &file.sections[0]}};
    std::string kept;
    for (const Case& c : cases) {
        Record r = record_of(c.name, c.text);
        MqttMessage in_kept, in_new;
        std::string fresh;
        mqtt_message(kept, in_kept, r, c.meaning);
        mqtt_message(fresh, in_new, r, c.meaning);
        EXPECT_EQ(std::string(in_kept.payload, in_kept.payload_len), std::string(in_new.payload, in_new.payload_len))
            << c.name << " " << c.text.size();
        EXPECT_EQ(std::string(in_kept.topic, in_kept.topic_len), "qlfwd/" + c.name);
    }
}

// The section is found once per device and per fields file; names as Home
// Assistant shows them (a label byte read as Latin-1).
TEST(MqttValues, SectionsFoundOncePerDeviceAndFile) {
    FieldsFile first = parse_fields_file("[Qln042Z\xC3\xA4hler]\nf00 = A\n[Qln*]\nf00 = B\n");
    FieldsFile second = parse_fields_file("[Qln*]\nf00 = C\n");
    DeviceMeanings meanings;
    EXPECT_EQ(meanings.find("Qln042", 6), nullptr) << "no file";
    meanings.use(&first, 1);
    EXPECT_EQ(meanings.find("Qln042Z\xE4hler", 12), &first.sections[0]);
    EXPECT_EQ(meanings.find("Qln042Zahler", 12), &first.sections[1]);
    EXPECT_EQ(meanings.find("Qln042Z\xE4hler", 12), &first.sections[0]) << "from the cache, the same";
    meanings.use(&second, 2);
    EXPECT_EQ(meanings.find("Qln042Z\xE4hler", 12), &second.sections[0]) << "a reload: found anew";
    meanings.use(nullptr, 3);
    EXPECT_EQ(meanings.find("Qln042Z\xE4hler", 12), nullptr);
}

// A factor that only moves the decimal point moves it, exactly; any other
// multiplies, rounded as the sensor's template rounds.
TEST(MqttValues, FactorsApplied) {
    const char* cases[][3] = {
        {"23", "x0.1", "2.3"},          {"1234.5", "x0.001", "1.2345"}, {"0.05", "x10", "0.5"},
        {"-0.004", "x1000", "-4"},      {"5", "x1e3", "5000"},          {"0", "x0.1", "0"},
        {"100", "x0.01", "1"},          {"000.100", "x10", "1"},        {"123456789012345", "x0.001", "123456789012.345"},
        {"7", "x0.3", "2.1"},           {"3", "x-2", "-6"},             {"12.5", "x2", "25"},
        {"-0.50", "x1", "-0.5"},        {"007", "x1", "7"},
    };
    for (const auto& c : cases) {
        FieldsFile file = parse_fields_file(std::string("[Qln*]\nf00 = V, ") + c[1] + "\n");
        ASSERT_TRUE(file.refused.empty()) << c[1];
        const std::string text = c[0];
        EXPECT_EQ(after_record(record_of("Qln042", text), &file.sections[0]), std::string(",\"values\":{\"V\":") + c[2] + "}}")
            << c[0] << " " << c[1];
    }
}
