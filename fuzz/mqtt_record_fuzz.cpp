// Any datagram that passes the checks gives a message whose payload is valid
// UTF-8 JSON: "device", every one of "fields" joined with "," and "record" are
// the name, the text and the record line read as Latin-1; the queue's entry
// of it, read back, agrees (topic, device, payload, each field's kind). With
// a fields file's section the payload is the same up to its end, then
// "values", a JSON object of numbers, texts and nulls.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/fields_file.hpp"
#include "delivery/mqtt/mqtt_entry.hpp"
#include "forwarding/mqtt_record.hpp"
#include "forwarding/record.hpp"
#include "fuzz/datagram_input.hpp"
#include "fuzz/require.hpp"
#include "reception/checks.hpp"
#include "tests/field_kind.hpp"

using namespace ql;

using fuzz::require;

namespace {

// Reads each byte as a Latin-1 code point and writes it as UTF-8: bytes below 0x80 stay, others
// become two bytes, e.g. 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
std::string latin1(const char* bytes, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Steps over one sequence at a time by its lead byte's length; refuses a lead byte of no known
// form, the two-byte leads 0xC0 and 0xC1, a sequence running past the end, and a following byte
// not of the form 10xxxxxx.
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        // For a single byte the bound can never be reached; otherwise the sequence's last byte
        // must lie inside, e.g. a two-byte lead at index 3 of a 4-byte string is refused since 3 +
        // 1 is not below 4.
        if (more == 9 || (more == 1 && c < 0xC2) || i + more >= s.size() + (more == 0 ? 1 : 0)) return false;
        for (std::size_t k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

// A small strict JSON reader for the one shape the payload has.
struct Reader {
    // A reference, so the string must outlive the Reader; at only ever moves forward past what was
    // taken.
    const std::string& s;
    std::size_t at = 0;

    // On a mismatch or at the end, at stays where it was, so a caller can try ',' and then ']' at
    // the same place.
    bool take(char c) {
        if (at < s.size() && s[at] == c) return ++at, true;
        return false;
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (at < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[at++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (at >= s.size()) return false;
            char e = s[at++];
            if (e == '"' || e == '\\' || e == '/') {
                out.push_back(e);
            } else if (e == 'u') {
                if (at + 4 > s.size()) return false;
                // strtoul stops at the first character that is not hex, so the value comes from
                // the leading hex digits of the four; all four are skipped either way.
                unsigned v = static_cast<unsigned>(std::strtoul(s.substr(at, 4).c_str(), nullptr, 16));
                at += 4;
                if (v >= 0x80) return false;  // the payload escapes only ASCII control bytes
                out.push_back(static_cast<char>(v));
            } else {
                return false;
            }
        }
        return false;
    }
    // Takes a string only if it equals name exactly and a colon follows it.
    bool key(const char* name) {
        std::string k;
        return string(k) && k == name && take(':');
    }
    // A value of "values": a string, null, or a number as JSON writes one.
    bool value() {
        // After a string or null, a number: an optional minus, a lone 0 or a run of digits, then
        // an optional fraction and exponent, each needing digits; e.g. -0.5e+3 is taken whole,
        // while 01 stops after 0 and leaves the 1 to fail the caller's next take.
        std::string text;
        if (at < s.size() && s[at] == '"') return string(text);
        if (s.compare(at, 4, "null") == 0) return at += 4, true;
        std::size_t start = at;
        if (take('-')) {}
        if (at < s.size() && s[at] == '0') ++at;
        else if (!digits()) return false;
        if (take('.') && !digits()) return false;
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return at > start;
    }
    bool digits() {
        std::size_t start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        return at > start;
    }
};

// A section [*] that names f00 to f05, with f05 giving f00's name again; the values check below
// expects at most five entries from it.
const FieldsFile described =
    parse_fields_file("[*]\nf00 = A\nf01 = B, \xC2\xB0" "C\nf02 = C, x0.1\nf03 = D, x-1e3\nf04 = \"E\"\nf05 = A\n");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    unsigned octet = data[0];
    std::size_t n = 0;
    char* bytes = fuzz::datagram_bytes(data, size, n);
    Checked c = check_datagram(bytes, n);
    if (c.verdict == Verdict::valid) {
        Label label = device_label(bytes, c.text_len, c.is_long);
        char name[device_name_max + 1];
        std::size_t name_len = device_name(name, octet, label);
        std::tm local{};
        // The octet also sets the year and the UTC offset, which is octet - 128 minutes, e.g. 0
        // gives -128 and 255 gives +127, so offsets on both sides of UTC are run.
        local.tm_year = octet;
        local.tm_gmtoff = (static_cast<long>(octet) - 128) * 60;
        char line[record_line_max + 1];
        // The line is made without -a, so it carries no extra byte at its end.
        std::size_t line_len = record_line(line, "2026.12.08_14:03:59", name, name_len, bytes, c.text_len, false);
        std::string buffer;
        MqttMessage built;
        mqtt_message(buffer, built, name, name_len, local, 1796000000, bytes, c.text_len, line, line_len);
        std::string payload(built.payload, built.payload_len);
        require(payload.find('\n') == std::string::npos && payload.find('\0') == std::string::npos,
                "no line feed, no zero byte");
        require(valid_utf8(payload), "payload is UTF-8");
        Reader r{payload};
        std::string time, device, field, record;
        std::vector<std::string> fields;
        // The keys must come in this order, and the do-while asks for at least one string in
        // "fields", so even an empty text has to give one field.
        require(r.take('{') && r.key("time") && r.string(time) && r.take(',') && r.key("device") &&
                    r.string(device) && r.take(',') && r.key("fields") && r.take('['),
                "payload begins as JSON");
        do {
            require(r.string(field), "a field is a string");
            fields.push_back(field);
        } while (r.take(','));
        // r.at reaching the size means no byte may follow the closing brace.
        require(r.take(']') && r.take(',') && r.key("record") && r.string(record) && r.take('}') &&
                    r.at == payload.size(),
                "payload ends as JSON");
        std::string joined;
        // Joining with ',' undoes the split, e.g. fields "1" and "2.5" give 1,2.5.
        for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? "," : "") + fields[i];
        require(joined == latin1(bytes, c.text_len), "fields joined are the text read as Latin-1");
        require(device == latin1(name, name_len), "device is the name read as Latin-1");
        require(record == latin1(line, line_len), "record is the line read as Latin-1");
        require(time.size() == iso_time_len, "time has its length");

        // A record as forwarding makes it: its record JSON put together from
        // its parts is the line's, byte for byte.
        RecordMaker maker;
        // Built by the RecordMaker without -a; the message from the whole record and the one from
        // its separate parts must be identical.
        const Record& made = maker.make(Accepted{octet, bytes, c.text_len, c.is_long, 1796000000}, false);
        std::string by_parts, by_line;
        MqttMessage from_parts, from_line;
        mqtt_message(by_parts, from_parts, made);
        mqtt_message(by_line, from_line, made.name, made.name_len, made.local, made.arrived, made.text, made.text_len,
                     made.line, made.line_len);
        require(std::string(from_parts.payload, from_parts.payload_len) ==
                    std::string(from_line.payload, from_line.payload_len),
                "a record's message is its line's");

        // With a section of the fields file: the same, then "values".
        Record rec{};
        std::memcpy(rec.name, name, name_len);
        rec.name_len = name_len;
        std::memcpy(rec.iso, time.data(), iso_time_len);
        rec.arrived = 1796000000;
        rec.text = bytes;
        rec.text_len = c.text_len;
        std::memcpy(rec.line, line, line_len);
        rec.line_len = line_len;
        std::string with_values;
        MqttMessage valued;
        mqtt_message(with_values, valued, rec, &described.sections[0]);
        std::string p2(valued.payload, valued.payload_len);
        // All of the first payload but its closing brace must start the second; the tail then
        // begins where that brace stood.
        require(p2.compare(0, payload.size() - 1, payload, 0, payload.size() - 1) == 0, "values come after the rest");
        std::string tail = p2.substr(payload.size() - 1);
        require(valid_utf8(tail), "values are UTF-8");
        Reader v{tail};
        require(v.take(',') && v.key("values") && v.take('{'), "values begin as JSON");
        std::size_t named = 0;
        do {
            std::string k;
            require(v.string(k) && v.take(':') && v.value(), "a name and its value");
            ++named;
        } while (v.take(','));
        require(v.take('}') && v.take('}') && v.at == tail.size(), "values end as JSON");
        // One entry per named field the record has, at most five, e.g. three fields give three
        // entries and seven fields give five.
        require(named == std::min<std::size_t>(fields.size(), 5), "each named field the record has, once");

        // As the queue keeps it, and as the transport reads it back.
        std::string entry;
        // The entry is made from the message without "values", and is compared with it when it is
        // read back.
        encode_mqtt_entry(entry, built);
        require(entry.find('\0') == std::string::npos, "the entry holds no zero byte");
        MqttMessage facts;
        require(decode_mqtt_entry(entry.data(), entry.size(), facts), "the queue reads it back");
        require(facts.fields == fields.size(), "field count agrees");
        require(std::string(facts.payload, facts.payload_len) == payload, "payload agrees");
        require(std::string(facts.device_json, facts.device_json_len) == std::string(built.device_json, built.device_json_len),
                "device agrees");
        // A field's kind is compared only for the first discovery_fields_max fields.
        for (std::size_t i = 0; i < fields.size() && i < discovery_fields_max; ++i) {
            bool text = field_kind(fields[i].data(), fields[i].size()) == FieldKind::text;
            require(facts.texts.has(static_cast<unsigned>(i)) == text, "each field's kind agrees");
        }
        // The topic's first six bytes are not checked; more than six means at least one byte
        // follows them, and each such byte must be a letter, a digit, '_' or '-'.
        require(facts.topic_len > 6 && facts.device_topic_len <= device_topic_max, "topic within bounds");
        for (std::size_t i = 6; i < facts.topic_len; ++i) {
            char t = facts.topic[i];
            require((t >= 'a' && t <= 'z') || (t >= 'A' && t <= 'Z') || (t >= '0' && t <= '9') || t == '_' || t == '-',
                    "topic holds no wildcard or separator");
        }
    }
    std::free(bytes);
    return 0;
}
