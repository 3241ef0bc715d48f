#include "forwarding/mqtt_record.hpp"

#include <array>
#include <cstring>

#include "common/text.hpp"
#include "forwarding/mqtt_values.hpp"

namespace ql {

namespace {

constexpr std::size_t plain_name_max = 14;  // "Qln" + octet + an 8-byte label

}  // namespace

std::size_t device_topic(char out[device_topic_max + 1], const char* name, std::size_t name_len) {
    if (name_len > plain_name_max) name_len = plain_name_max;
    bool plain = true;
    for (std::size_t i = 0; i < name_len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        plain = plain && topic_byte(c);
        out[i] = topic_byte(c) ? static_cast<char>(c) : '_';
    }
    std::size_t n = name_len;
    if (!plain) {
        out[n++] = '_';
        out[n++] = 'x';
        for (std::size_t i = 6; i < name_len; ++i) {
            unsigned char c = static_cast<unsigned char>(name[i]);
            out[n++] = hex_digits[c >> 4];
            out[n++] = hex_digits[c & 15];
        }
        while (n < plain_name_max + 1) out[n++] = '_';
    }
    out[n] = '\0';
    return n;
}

FieldKind field_kind(const char* bytes, std::size_t len) {
    std::size_t from = 0, to = len;
    while (from < to && bytes[from] == ' ') ++from;
    while (to > from && bytes[to - 1] == ' ') --to;
    if (from == to) return FieldKind::empty;
    std::size_t i = from;
    if (bytes[i] == '-') ++i;
    auto digits = [&] {
        std::size_t start = i;
        while (i < to && bytes[i] >= '0' && bytes[i] <= '9') ++i;
        return i > start;
    };
    if (!digits()) return FieldKind::text;
    if (i < to && bytes[i] == '.') {
        ++i;
        if (!digits()) return FieldKind::text;
    }
    return i == to ? FieldKind::number : FieldKind::text;
}


namespace {

// What a byte becomes in a JSON string: itself (plain), itself behind a
// backslash, \u00XX, or two bytes of UTF-8 (read as Latin-1).
enum JsonByte : unsigned char { json_plain, json_backslash, json_unicode, json_latin1 };

constexpr std::array<JsonByte, 256> json_bytes = [] {
    std::array<JsonByte, 256> kinds{};
    for (unsigned c = 0; c < 256; ++c)
        kinds[c] = c >= 0x80 ? json_latin1 : c == '"' || c == '\\' ? json_backslash : c < 0x20 || c == 0x7F ? json_unicode : json_plain;
    return kinds;
}();

// Where the plain bytes from p on end: eight looked at a time while none of
// them is below 0x20, 0x7F or above, '"' or '\\' (each test exact for "any").
const char* plain_end(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        std::uint64_t special = ((x - ones * 0x20) & ~x & highs) | (x & highs) | has_zero(x ^ (ones * '"')) |
                                has_zero(x ^ (ones * '\\')) | has_zero(x ^ (ones * 0x7F));
        if (special != 0) break;
        p += 8;
    }
    while (p < end && json_bytes[static_cast<unsigned char>(*p)] == json_plain) ++p;
    return p;
}

}  // namespace

// A run of plain bytes at a time: a record's text is mostly one.
void append_json_text(std::string& out, const char* bytes, std::size_t len) {
    const char* end = bytes + len;
    while (bytes < end) {
        const char* run = plain_end(bytes, end);
        out.append(bytes, static_cast<std::size_t>(run - bytes));
        if (run == end) return;
        unsigned char c = static_cast<unsigned char>(*run);
        switch (json_bytes[c]) {
            case json_latin1: {
                const char utf8[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
                out.append(utf8, 2);
                break;
            }
            case json_backslash: {
                const char escaped[] = {'\\', static_cast<char>(c)};
                out.append(escaped, 2);
                break;
            }
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
                out.append(escaped, sizeof escaped);
                break;
            }
        }
        bytes = run + 1;
    }
}

namespace {

void build(std::string& buffer, MqttMessage& m, const char* name, std::size_t name_len, const char* iso,
           std::time_t arrived, const char* text, std::size_t text_len, const char* line, std::size_t line_len,
           const DeviceMeaning* meaning) {
    FieldSpan spans[discovery_fields_max];  // those of the fields the section names
    buffer.clear();
    buffer.append(topic_root);
    char topic[device_topic_max + 1];
    std::size_t topic_len = device_topic(topic, name, name_len);
    buffer.append(topic, topic_len);
    std::size_t json_at = buffer.size();
    append_json_text(buffer, name, name_len);
    std::size_t json_len = buffer.size() - json_at;

    std::size_t payload_at = buffer.size();
    buffer.append("{\"time\":\"");
    buffer.append(iso, iso_time_len);
    buffer.append("\",\"device\":\"");
    buffer.append(buffer, json_at, json_len);  // the name as escaped above
    buffer.append("\",\"fields\":[\"");
    m.fields = 0;
    m.texts = FieldSet{};
    for (const char *field = text, *end = text + text_len;;) {
        const auto* comma = static_cast<const char*>(std::memchr(field, ',', static_cast<std::size_t>(end - field)));
        const char* field_end = comma != nullptr ? comma : end;
        std::size_t field_len = static_cast<std::size_t>(field_end - field);
        append_json_text(buffer, field, field_len);
        if (m.fields < discovery_fields_max) {
            FieldKind kind = field_kind(field, field_len);
            if (kind == FieldKind::text) m.texts.add(m.fields);
            if (meaning != nullptr && m.fields < meaning->fields_below)
                spans[m.fields] = {static_cast<std::uint32_t>(field - text), static_cast<std::uint32_t>(field_len), kind};
        }
        ++m.fields;
        if (comma == nullptr) break;
        buffer.append("\",\"", 3);
        field = comma + 1;
    }
    buffer.append("\"],\"record\":\"");
    append_json_text(buffer, line, line_len);
    buffer.push_back('"');
    if (meaning != nullptr)
        append_values(buffer, *meaning, text, spans, m.fields < discovery_fields_max ? m.fields : discovery_fields_max);
    buffer.push_back('}');

    const char* base = buffer.data();
    m.topic = base;
    m.topic_len = sizeof topic_root - 1 + topic_len;
    m.device_topic = base + sizeof topic_root - 1;
    m.device_topic_len = topic_len;
    m.device_json = base + json_at;
    m.device_json_len = json_len;
    m.payload = base + payload_at;
    m.payload_len = buffer.size() - payload_at;
    m.arrived = arrived;
    m.own_topic = true;
}

}  // namespace

void mqtt_message(std::string& buffer, MqttMessage& m, const char* name, std::size_t name_len, const std::tm& local,
                  std::time_t arrived, const char* text, std::size_t text_len, const char* line,
                  std::size_t line_len) {
    char iso[iso_time_len + 1];
    iso_time(iso, local);
    build(buffer, m, name, name_len, iso, arrived, text, text_len, line, line_len, nullptr);
}

void mqtt_message(std::string& buffer, MqttMessage& message, const Record& r, const DeviceMeaning* meaning) {
    build(buffer, message, r.name, r.name_len, r.iso, r.arrived, r.text, r.text_len, r.line, r.line_len, meaning);
}

}  // namespace ql
