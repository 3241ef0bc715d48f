#include "delivery/mqtt/receiver_device.hpp"

#include "common/text.hpp"
#include "common/version.hpp"

namespace ql {

namespace {

// Key in the counts message, its name in Home Assistant (the status line's
// word), and whether it only ever grows (Home Assistant then graphs its rate).
struct CountSensor {
    const char* key;
    const char* name;
    bool grows;
};
constexpr CountSensor count_sensors[] = {
    {"received", "empfangen", true},     {"forwarded", "weitergegeben", true}, {"rejected", "verworfen", true},
    {"lost", "verloren", true},          {"output_errors", "Ausgabefehler", true},
    {"queued", "in Warteschlange", false}, {"devices", "Geraete", false},
};

}  // namespace

void receiver_config_topic(std::string& out, const char* id) {
    out.assign("homeassistant/device/");
    out.append(id);
    out.append("/config");
}

void receiver_config(std::string& out, const ReceiverFacts& r) {
    out.assign("{\"dev\":{\"identifiers\":[\"");
    out.append(r.id);
    out.append("\"],\"name\":\"");
    out.append(r.name);
    out.append("\",\"model\":\"qlfwd\",\"sw\":\"");
    out.append(version_number);
    out.append("\"},\"o\":{\"name\":\"qlfwd\",\"sw\":\"");
    out.append(version_number);
    out.append("\"},\"cmps\":{");
    for (const CountSensor& c : count_sensors) {
        out.push_back('"');
        out.append(c.key);
        out.append("\":{\"p\":\"sensor\",\"name\":\"");
        out.append(c.name);
        out.append("\",\"unique_id\":\"");
        out.append(r.id);
        out.push_back('_');
        out.append(c.key);
        out.append("\",\"value_template\":\"{{ value_json.");
        out.append(c.key);
        out.append(" }}\",\"state_class\":\"");
        out.append(c.grows ? "total_increasing" : "measurement");
        // Unavailable while the receiver is away: its counts are then not current.
        out.append("\",\"entity_category\":\"diagnostic\",\"availability_topic\":\"");
        out.append(r.status_topic);
        out.append("\"},");
    }
    // Off, not unavailable, when the receiver is away: that is what it says.
    out.append("\"connectivity\":{\"p\":\"binary_sensor\",\"name\":\"Verbindung\",\"unique_id\":\"");
    out.append(r.id);
    out.append("_connectivity\",\"device_class\":\"connectivity\",\"state_topic\":\"");
    out.append(r.status_topic);
    out.append("\",\"payload_on\":\"online\",\"payload_off\":\"offline\",\"entity_category\":\"diagnostic\"}},"
               "\"state_topic\":\"");
    out.append(r.counts_topic);
    out.append("\",\"qos\":1}");
}

void receiver_counts(std::string& out, const Counts& c, unsigned devices) {
    const unsigned long long values[] = {c.received, c.handed_on, c.dropped, c.lost, c.failed, c.queued, devices};
    out.assign("{");
    for (std::size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('"');
        out.append(count_sensors[i].key);
        out.append("\":");
        append_decimal(out, values[i]);
    }
    out.push_back('}');
}

}  // namespace ql
