/*
 * Builds Home Assistant discovery messages: the device config topic and its JSON payload with one
 * sensor per shown field, the per-device availability topic, and the older per-field config
 * topics, which parse_old_config_topic takes apart again.
 */
#include "delivery/mqtt/discovery.hpp"

#include <cstring>

#include "common/text.hpp"
#include "common/version.hpp"

namespace ql {

namespace {

// Always three bytes with the last two digits, e.g. field 7 gives "f07".
void append_field(std::string& out, unsigned field) {
    const char name[] = {'f', static_cast<char>('0' + field / 10 % 10), static_cast<char>('0' + field % 10)};
    out.append(name, 3);
}

constexpr char old_start[] = "homeassistant/sensor/qlfwd_";

// The field as a number, factor applied; None where there is no number.
void append_number_template(std::string& out, unsigned f, const std::string& factor) {
    // Example for field 2: {{ value_json.fields[2] | float(None) if value_json.fields | length > 2
    // else None }}.
    if (factor.empty()) {
        out.append("{{ value_json.fields[");
        append_decimal(out, f);
        out.append("] | float(None) if value_json.fields | length > ");
        append_decimal(out, f);
        out.append(" else None }}");
        return;
    }
    out.append("{% set v = value_json.fields[");
    append_decimal(out, f);
    out.append("] | float(None) if value_json.fields | length > ");
    append_decimal(out, f);
    out.append(" else None %}{{ None if v is none else (v * ");
    // The factor text goes into the template as it is.
    out.append(factor);
    // Rounded: 0.1 has no exact binary form, and 23 * 0.1 would show as 2.3000000000000003.
    out.append(") | round(9) }}");
}

}  // namespace

void device_config_topic(std::string& out, const char* device_topic, std::size_t topic_len) {
    out.assign("homeassistant/device/qlfwd_");
    out.append(device_topic, topic_len);
    out.append("/config");
}

// Returns false when no sensor was written, e.g. zero fields or every field hidden.
bool device_config(std::string& out, const DeviceFacts& d) {
    out.assign("{\"dev\":{\"identifiers\":[\"qlfwd_");
    out.append(d.topic, d.topic_len);
    out.append("\"],\"name\":\"");
    if (d.meaning != nullptr && !d.meaning->name.empty()) append_json_utf8(out, d.meaning->name);
    else out.append(d.json, d.json_len);
    out.append("\",\"model\":\"Quenlink\"");
    if (d.via_device != nullptr) {
        out.append(",\"via_device\":\"");
        out.append(d.via_device);
        out.push_back('"');
    }
    out.append("},\"o\":{\"name\":\"qlfwd\",\"sw\":\"");
    out.append(version_number);
    out.append("\"},\"cmps\":{");
    unsigned fields = d.fields < discovery_fields_max ? d.fields : discovery_fields_max;
    bool first = true;
    for (unsigned f = 0; f < fields; ++f) {
        const FieldMeaning* m = d.meaning != nullptr ? d.meaning->field(f) : nullptr;
        // A hidden field does not clear first, so the commas stay right.
        if (m != nullptr && m->hidden) continue;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        append_field(out, f);
        out.append("\":{\"p\":\"sensor\",\"name\":\"");
        if (m != nullptr) append_json_utf8(out, m->name);
        else append_field(out, f);
        out.append("\",\"unique_id\":\"qlfwd_");
        out.append(d.topic, d.topic_len);
        out.push_back('_');
        append_field(out, f);
        out.append("\",\"value_template\":\"");
        if (m != nullptr && m->numeric()) {
            append_number_template(out, f, m->factor);
            out.push_back('"');
            if (!m->unit.empty()) {
                out.append(",\"unit_of_measurement\":\"");
                append_json_utf8(out, m->unit);
                out.push_back('"');
            }
            if (m->device_class != nullptr) {
                out.append(",\"device_class\":\"");
                out.append(m->device_class->name);
                out.push_back('"');
            }
            if (m->state_class != nullptr) {
                out.append(",\"state_class\":\"");
                out.append(m->state_class);
                out.push_back('"');
            }
            out.push_back('}');
            continue;
        }
        // Never a template warning: a field the record lacks is None, which
        // Home Assistant shows as unknown; no state past its 255 characters.
        out.append("{{ (value_json.fields[");
        append_decimal(out, f);
        out.append("] | trim)[:255] if value_json.fields | length > ");
        append_decimal(out, f);
        out.append(" else None }}\"");
        // Only a field never seen as text gets the measurement state class.
        if (!d.texts.has(f)) out.append(",\"state_class\":\"measurement\"");
        out.push_back('}');
    }
    out.append("},\"state_topic\":\"qlfwd/");
    out.append(d.topic, d.topic_len);
    out.append("\",\"availability\":[{\"topic\":\"");
    out.append(d.status_topic);
    out.append("\"},{\"topic\":\"qlfwd/");
    out.append(d.topic, d.topic_len);
    // With mode all, the device shows available only while both topics say online.
    out.append("/availability\"}],\"availability_mode\":\"all\",\"qos\":1}");
    return !first;
}

void availability_topic(std::string& out, const char* device_topic, std::size_t topic_len) {
    out.assign(topic_root);
    out.append(device_topic, topic_len);
    out.append("/availability");
}

void old_config_topic(std::string& out, const char* device_topic, std::size_t topic_len, unsigned field) {
    out.assign(old_start);
    out.append(device_topic, topic_len);
    out.push_back('/');
    append_field(out, field);
    out.append("/config");
}

// Example: homeassistant/sensor/qlfwd_Qln001/f07/config gives device Qln001 and field 7.
bool parse_old_config_topic(const char* topic, std::size_t len, const char*& device_topic, std::size_t& topic_len,
                            unsigned& field) {
    constexpr std::size_t start = sizeof old_start - 1;
    constexpr std::size_t tail = sizeof "/f00/config" - 1;
    // Needs the prefix, at least one device byte and the fixed tail.
    if (len <= start + tail || std::memcmp(topic, old_start, start) != 0) return false;
    const char* end = topic + len - tail;
    if (std::memcmp(end, "/f", 2) != 0 || std::memcmp(end + 4, "/config", 7) != 0) return false;
    if (end[2] < '0' || end[2] > '9' || end[3] < '0' || end[3] > '9') return false;
    topic_len = static_cast<std::size_t>(end - (topic + start));
    if (topic_len > device_topic_max) return false;
    for (std::size_t i = 0; i < topic_len; ++i)
        if (!topic_byte(topic[start + i])) return false;
    device_topic = topic + start;
    field = static_cast<unsigned>((end[2] - '0') * 10 + (end[3] - '0'));
    return true;
}

}  // namespace ql
