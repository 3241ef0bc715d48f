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

// What one byte becomes in a JSON string, written at p (at most 6 bytes);
// the place after it.
char* put_escaped(char* p, unsigned char c) {
    switch (json_bytes[c]) {
        case json_plain:
            *p++ = static_cast<char>(c);
            break;
        case json_latin1:
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
            break;
        case json_backslash:
            *p++ = '\\';
            *p++ = static_cast<char>(c);
            break;
        default:
            std::memcpy(p, "\\u00", 4);
            p[4] = hex_digits[c >> 4];
            p[5] = hex_digits[c & 15];
            p += 6;
            break;
    }
    return p;
}

// bytes as a JSON string's contents at p, a plain run at a time (room for 6
// bytes each); the place after them.
char* put_json_text(char* p, const char* bytes, std::size_t len) {
    const char* end = bytes + len;
    while (bytes < end) {
        const char* run = plain_end(bytes, end);
        std::memcpy(p, bytes, static_cast<std::size_t>(run - bytes));
        p += run - bytes;
        if (run == end) break;
        p = put_escaped(p, static_cast<unsigned char>(*run));
        bytes = run + 1;
    }
    return p;
}

}  // namespace

void append_json_text(std::string& out, const char* bytes, std::size_t len) {
    char chunk[6 * 64];
    while (len > 0) {
        std::size_t n = len < 64 ? len : 64;
        out.append(chunk, static_cast<std::size_t>(put_json_text(chunk, bytes, n) - chunk));
        bytes += n;
        len -= n;
    }
}

namespace {

// A byte as the one pass over a record's text reads it: what it does to its
// field's kind, or that it ends the field, or that it is escaped in JSON.
enum ByteClass : unsigned char { b_blank, b_digit, b_minus, b_point, b_other, b_comma, b_escaped };
constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (unsigned c = 0; c < 256; ++c)
        classes[c] = json_bytes[c] != json_plain ? b_escaped
                     : c == ' '                  ? b_blank
                     : c >= '0' && c <= '9'      ? b_digit
                     : c == '-'                  ? b_minus
                     : c == '.'                  ? b_point
                     : c == ','                  ? b_comma
                                                 : b_other;
    return classes;
}();

// A field read so far: a number is blanks, an optional "-", digits, and
// optionally "." and digits, then blanks (long datagrams are padded with
// them); only blanks is empty; anything else makes it a text.
// The states that leave a field a number or empty come first: a text's
// states have bit 2 set (text_state), so a field's kind is one bit of its row.
enum KindState : unsigned char { k_blanks, k_whole, k_fraction, k_after, k_minus, k_point, k_text };
constexpr unsigned text_state = 4;
constexpr unsigned char kind_next[7][5] = {
    //  blank     digit       minus    point    other
    {k_blanks, k_whole, k_minus, k_text, k_text},      // k_blanks
    {k_after, k_whole, k_text, k_point, k_text},       // k_whole
    {k_after, k_fraction, k_text, k_text, k_text},     // k_fraction
    {k_after, k_text, k_text, k_text, k_text},         // k_after
    {k_text, k_whole, k_text, k_text, k_text},         // k_minus
    {k_text, k_fraction, k_text, k_text, k_text},      // k_point
    {k_text, k_text, k_text, k_text, k_text},          // k_text
};
constexpr FieldKind kind_of[7] = {FieldKind::empty, FieldKind::number, FieldKind::number, FieldKind::number,
                                  FieldKind::text,  FieldKind::text,   FieldKind::text};
static_assert(k_minus == text_state && k_point > text_state && k_text > text_state && k_after < text_state);

// Both tables above in one, per state and byte: the next state times 256, or
// 1 for a comma or a byte JSON escapes. One load a byte.
constexpr std::uint16_t not_plain = 1;
constexpr std::array<std::uint16_t, 7 * 256> steps = [] {
    std::array<std::uint16_t, 7 * 256> t{};
    for (unsigned state = 0; state < 7; ++state)
        for (unsigned c = 0; c < 256; ++c) {
            unsigned b = byte_classes[c];
            t[state * 256 + c] = b >= b_comma ? not_plain : static_cast<std::uint16_t>(kind_next[state][b] * 256);
        }
    return t;
}();

constexpr char payload_head[] = "{\"time\":\"";
constexpr char device_head[] = "\",\"device\":\"";
constexpr char fields_head[] = "\",\"fields\":[\"";
constexpr char record_head[] = "\"],\"record\":\"";

char* put(char* p, const char* bytes, std::size_t len) {
    std::memcpy(p, bytes, len);
    return p + len;
}

// The text in one pass, a byte at a time (its fields are short): the fields
// array's contents to f, each field's kind read as it goes (and, with spans,
// where each of the first spans_below lies). Returns the end of the fields,
// and whether a byte was escaped (else the text is its own JSON).
struct Pass {
    char* end;
    bool escaped;
};
template <bool with_spans>
Pass split_fields(MqttMessage& m, FieldSpan* spans, unsigned spans_below, const char* text, std::size_t text_len,
                  char* f) {
    // Counted in locals: the bytes written could alias the message's members.
    unsigned fields = 0;
    std::uint64_t low = 0, high = 0;  // texts among fields 0-63 and 64-127, as FieldSet holds them
    unsigned row = k_blanks * 256;  // the state's row in steps
    bool escaped = false;
    [[maybe_unused]] const char* field = text;
    auto field_done = [&]([[maybe_unused]] const char* field_end) {
        if (fields < 64)
            low |= std::uint64_t{(row >> 8) / text_state} << fields;
        else if (fields < 128)
            high |= std::uint64_t{(row >> 8) / text_state} << (fields - 64);
        if constexpr (with_spans) {
            if (fields < spans_below)
                spans[fields] = {static_cast<std::uint32_t>(field - text), static_cast<std::uint32_t>(field_end - field),
                                 kind_of[row >> 8]};
            field = field_end + 1;
        }
        ++fields;
    };
    // Unrolled: one test of the end for four bytes.
#pragma GCC unroll 4
    for (const char *s = text, *end = text + text_len; s < end; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        unsigned next = steps[row + c];
        if (next != not_plain) {
            row = next;
            *f++ = static_cast<char>(c);
        } else if (c == ',') {
            field_done(s);
            f = put(f, "\",\"", 3);
            row = k_blanks * 256;
        } else {
            row = k_text * 256;
            f = put_escaped(f, c);
            escaped = true;
        }
    }
    field_done(text + text_len);
    // Kinds are told for the fields discovery announces.
    static_assert(discovery_fields_max > 64 && discovery_fields_max <= 128);
    m.fields = fields;
    m.texts.bits[0] = low;
    m.texts.bits[1] = high & ~std::uint64_t{0} >> (128 - discovery_fields_max);
    return {f, escaped};
}

// With stamp, the record line is stamp,Quenlink,name,text (a record's, made
// so): its JSON is put together from the parts, the stamp being plain.
void build(std::string& buffer, MqttMessage& m, const char* name, std::size_t name_len, const char* iso,
           std::time_t arrived, const char* text, std::size_t text_len, const char* line, std::size_t line_len,
           const char* stamp, const DeviceMeaning* meaning) {
    FieldSpan spans[discovery_fields_max];  // those of the fields the section names
    // The record line is mostly the text behind a head: then the record's
    // JSON is the head's, then the text as it is, escaped only if it needed it.
    bool text_at_end =
        stamp != nullptr || (line_len >= text_len && std::memcmp(line + line_len - text_len, text, text_len) == 0);
    std::size_t head_len = stamp != nullptr ? stamp_len + 10 + name_len + 1 : text_at_end ? line_len - text_len : line_len;
    // Room for every part at its longest (6 bytes a byte escaped), the fields
    // and the record; filled once, when the buffer grows.
    std::size_t room = sizeof topic_root + device_topic_max + 2 * device_json_max + iso_time_len + 64 +
                       6 * (text_len + head_len) + 6 * text_len;
    if (buffer.size() < room) buffer.resize(room);  // kept at its longest: nothing to fill next time
    char* base = buffer.data();
    char* p = put(base, topic_root, sizeof topic_root - 1);
    std::size_t topic_len = device_topic(p, name, name_len);
    p += topic_len;
    char* device_json = p;
    p = put_json_text(p, name, name_len);
    std::size_t json_len = static_cast<std::size_t>(p - device_json);

    char* payload = p;
    p = put(p, payload_head, sizeof payload_head - 1);
    p = put(p, iso, iso_time_len);
    p = put(p, device_head, sizeof device_head - 1);
    p = put(p, device_json, json_len);
    p = put(p, fields_head, sizeof fields_head - 1);
    Pass pass = meaning != nullptr && meaning->fields_below > 0
                    ? split_fields<true>(m, spans, meaning->fields_below, text, text_len, p)
                    : split_fields<false>(m, spans, 0, text, text_len, p);
    p = put(pass.end, record_head, sizeof record_head - 1);
    if (stamp != nullptr) {
        p = put(p, stamp, stamp_len);
        p = put(p, ",Quenlink,", 10);
        p = put(p, device_json, json_len);
        *p++ = ',';
    } else {
        p = put_json_text(p, line, head_len);
    }
    if (text_at_end) {
        if (pass.escaped)
            p = put_json_text(p, text, text_len);
        else
            p = put(p, text, text_len);
    }
    *p++ = '"';
    std::size_t json_at = static_cast<std::size_t>(device_json - base), payload_at = static_cast<std::size_t>(payload - base);
    std::size_t end;
    if (meaning != nullptr) {
        // Appended behind the buffer's end, then moved into place: the buffer
        // never shrinks, so that it never has to be filled again.
        std::size_t at = static_cast<std::size_t>(p - base), mark = buffer.size();
        append_values(buffer, *meaning, text, spans, m.fields < discovery_fields_max ? m.fields : discovery_fields_max);
        std::size_t n = buffer.size() - mark;
        base = buffer.data();
        std::memmove(base + at, base + mark, n);
        base[at + n] = '}';
        end = at + n + 1;
        if (end <= mark) buffer.resize(mark);
    } else {
        *p++ = '}';
        end = static_cast<std::size_t>(p - base);
    }

    m.topic = base;
    m.topic_len = sizeof topic_root - 1 + topic_len;
    m.device_topic = base + sizeof topic_root - 1;
    m.device_topic_len = topic_len;
    m.device_json = base + json_at;
    m.device_json_len = json_len;
    m.payload = base + payload_at;
    m.payload_len = end - payload_at;
    m.arrived = arrived;
    m.own_topic = true;
}

}  // namespace

void mqtt_message(std::string& buffer, MqttMessage& m, const char* name, std::size_t name_len, const std::tm& local,
                  std::time_t arrived, const char* text, std::size_t text_len, const char* line,
                  std::size_t line_len) {
    char iso[iso_time_len + 1];
    iso_time(iso, local);
    build(buffer, m, name, name_len, iso, arrived, text, text_len, line, line_len, nullptr, nullptr);
}

void mqtt_message(std::string& buffer, MqttMessage& message, const Record& r, const DeviceMeaning* meaning) {
    build(buffer, message, r.name, r.name_len, r.iso, r.arrived, r.text, r.text_len, r.line, r.line_len, r.stamp,
          meaning);
}

}  // namespace ql
