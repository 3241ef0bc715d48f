/*
 * Turns a record into one queue text and back. encode writes the head (tag, arrival, field count,
 * text set), then copies topic, device JSON and payload. decode reads that form, or else the first
 * release's topic-LF-payload form, whose facts it digs out of the payload JSON. Decoded messages
 * point into the given text, which must outlive them.
 */
#include "delivery/mqtt/mqtt_entry.hpp"

#include <array>
#include <cstring>

#include "common/text.hpp"

namespace ql {

namespace {

constexpr char tag[] = "M1 ";

// A decimal number up to the next blank; at moves past the blank.
bool take_number(const char* p, std::size_t len, std::size_t& at, unsigned long long& v) {
    // At most 19 digits are read, so v cannot overflow. A twentieth digit, no digit, or no blank
    // after the number within len fails. Example: "130 x" gives 130 and leaves at on the x.
    std::size_t start = at;
    v = 0;
    while (at < len && p[at] >= '0' && p[at] <= '9' && at - start < 19) v = v * 10 + static_cast<unsigned>(p[at++] - '0');
    if (at == start || at >= len || p[at] != ' ') return false;
    ++at;
    return true;
}

bool valid_topic(const char* t, std::size_t len) {
    // The topic must be longer than the root, at most topic_max long, and begin with the root.
    // Each byte after the root is looked up in topic_bytes, without stopping at the first bad one.
    if (len <= sizeof topic_root - 1 || len > topic_max || std::memcmp(t, topic_root, sizeof topic_root - 1) != 0)
        return false;
    bool valid = true;
    for (std::size_t i = sizeof topic_root - 1; i < len; ++i) valid &= topic_bytes[static_cast<unsigned char>(t[i])];
    return valid;
}

// From a JSON string's opening quote, the index of its closing one (len when none).
std::size_t string_end(const char* p, std::size_t len, std::size_t open) {
    for (std::size_t i = open + 1; i < len; ++i) {
        // A backslash skips the byte after it, so an escaped quote never closes the string. A
        // trailing backslash runs past len and gives len.
        if (p[i] == '\\')
            ++i;
        else if (p[i] == '"')
            return i;
    }
    return len;
}

bool starts(const char* p, std::size_t len, std::size_t at, const char* word) {
    std::size_t n = std::strlen(word);
    // at <= len is tested first so len - at cannot wrap; callers may pass len + 1 after string_end
    // found no closing quote.
    return at <= len && len - at >= n && std::memcmp(p + at, word, n) == 0;
}

// A field as JSON text: a number has no escapes, and blanks stand as they are.
bool json_field_is_text(const char* p, std::size_t len) {
    // Blanks at both ends are ignored, and nothing left is not text. A number is an optional '-',
    // digits, then optionally '.' and at least one digit. So " -3 " and "21.5" are numbers, while
    // "1.", "+1" and "a" are text.
    std::size_t from = 0, to = len;
    while (from < to && p[from] == ' ') ++from;
    while (to > from && p[to - 1] == ' ') --to;
    if (from == to) return false;
    std::size_t i = from;
    if (p[i] == '-') ++i;
    std::size_t digits = i;
    while (i < to && p[i] >= '0' && p[i] <= '9') ++i;
    if (i == digits) return true;
    if (i < to && p[i] == '.') {
        std::size_t decimals = ++i;
        while (i < to && p[i] >= '0' && p[i] <= '9') ++i;
        if (i == decimals) return true;
    }
    return i != to;
}

// "qlfwd/<topic>" LF {"time":"…","device":"…","fields":["…",…],"record":"…"}
bool decode_first_release(const char* text, std::size_t len, MqttMessage& m) {
    const char* lf = static_cast<const char*>(std::memchr(text, '\n', len));
    if (lf == nullptr || !valid_topic(text, static_cast<std::size_t>(lf - text))) return false;
    m.topic = text;
    m.topic_len = static_cast<std::size_t>(lf - text);
    m.device_topic = text + sizeof topic_root - 1;
    m.device_topic_len = m.topic_len - (sizeof topic_root - 1);
    m.payload = lf + 1;
    m.payload_len = len - m.topic_len - 1;
    const char* p = m.payload;
    std::size_t n = m.payload_len;
    if (!starts(p, n, 0, "{\"time\":\"")) return false;
    // The time string's opening quote is at index 8. at lands just past its closing quote, or at n
    // + 1 when there is none, which starts then refuses.
    std::size_t at = string_end(p, n, 8) + 1;
    if (!starts(p, n, at, ",\"device\":\"")) return false;
    std::size_t open = at + 10;
    std::size_t close = string_end(p, n, open);
    if (close >= n || close - open - 1 > device_json_max) return false;
    m.device_json = p + open + 1;
    m.device_json_len = close - open - 1;
    at = close + 1;
    if (!starts(p, n, at, ",\"fields\":[")) return false;
    at += 11;
    m.fields = 0;
    m.texts = FieldSet{};
    // Every quoted field is counted, but only the first discovery_fields_max can be marked as
    // text. The list ends at the first byte that is not a quote.
    while (at < n && p[at] == '"') {
        std::size_t end = string_end(p, n, at);
        if (end >= n) return false;
        if (m.fields < discovery_fields_max && json_field_is_text(p + at + 1, end - at - 1)) m.texts.add(m.fields);
        ++m.fields;
        at = end + 1;
        if (at < n && p[at] == ',') ++at;
    }
    if (!starts(p, n, at, "],\"record\":\"")) return false;
    // The first form holds no arrival time, so it reads as 0.
    m.arrived = 0;
    // Its topic was the cleaned name, which other names may share.
    m.own_topic = m.device_json_len == m.device_topic_len &&
                  std::memcmp(m.device_json, m.device_topic, m.device_topic_len) == 0;
    return true;
}

}  // namespace

// Every record is encoded once, as it is queued: the head is put together
// in place, the rest copied in one piece each.
void encode_mqtt_entry(std::string& out, const MqttMessage& m) {
    // Room for the tag, two decimals of at most 20 digits, the 32 hex digits and the blanks after
    // them.
    char head[sizeof tag + 2 * 20 + 2 + 32 + 1];
    char* p = head;
    std::memcpy(p, tag, sizeof tag - 1);
    p = put_decimal(p + sizeof tag - 1, static_cast<unsigned long long>(m.arrived < 0 ? 0 : m.arrived));
    *p++ = ' ';
    p = put_decimal(p, m.fields);
    *p++ = ' ';
    p = m.texts.put_hex(p);
    *p++ = ' ';
    std::size_t head_len = static_cast<std::size_t>(p - head);
    out.resize(head_len + m.topic_len + 1 + m.device_json_len + 1 + m.payload_len);
    char* o = out.data();
    auto put = [&o](const char* from, std::size_t n) {
        std::memcpy(o, from, n);
        o += n;
    };
    put(head, head_len);
    put(m.topic, m.topic_len);
    *o++ = ' ';
    put(m.device_json, m.device_json_len);
    *o++ = '\n';
    put(m.payload, m.payload_len);
}

bool decode_mqtt_entry(const char* text, std::size_t len, MqttMessage& m) {
    m = MqttMessage{};
    if (!starts(text, len, 0, tag)) return decode_first_release(text, len, m);
    std::size_t at = sizeof tag - 1;
    unsigned long long arrived = 0, fields = 0;
    // Field counts above 100000 are refused, which also keeps the later cast to unsigned exact.
    if (!take_number(text, len, at, arrived) || !take_number(text, len, at, fields) || fields > 100000) return false;
    // 32 hex digits and a blank must follow. at <= len holds here, since take_number stopped
    // within len.
    if (len - at < 33 || text[at + 32] != ' ') return false;
    // Tables, not comparisons: every record is decoded once as it is sent.
    if (!m.texts.take_hex(text + at)) return false;
    at += 33;
    const char* blank = static_cast<const char*>(std::memchr(text + at, ' ', len - at));
    const char* lf = static_cast<const char*>(std::memchr(text + at, '\n', len - at));
    // The topic runs to the first blank, the device JSON from there to the first LF, and the
    // payload is all the rest. A first blank after the LF is refused.
    if (blank == nullptr || lf == nullptr || blank > lf) return false;
    m.topic = text + at;
    m.topic_len = static_cast<std::size_t>(blank - m.topic);
    if (!valid_topic(m.topic, m.topic_len)) return false;
    m.device_topic = m.topic + sizeof topic_root - 1;
    m.device_topic_len = m.topic_len - (sizeof topic_root - 1);
    m.device_json = blank + 1;
    m.device_json_len = static_cast<std::size_t>(lf - m.device_json);
    if (m.device_json_len > device_json_max) return false;
    m.payload = lf + 1;
    m.payload_len = len - static_cast<std::size_t>(m.payload - text);
    m.arrived = static_cast<std::time_t>(arrived);
    m.fields = static_cast<unsigned>(fields);
    m.own_topic = true;
    return true;
}

}  // namespace ql
