#include "delivery/delivery.hpp"

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/diag.hpp"
#include "common/fields_file.hpp"
#include "common/settings.hpp"
#include "delivery/engine.hpp"
#include "delivery/mqtt/mqtt_transport.hpp"
#include "delivery/nc/nc_transport.hpp"

namespace ql {

namespace {

std::time_t wall_time() { return std::time(nullptr); }

Transport* transport = nullptr;
MqttTransport* mqtt = nullptr;
DeliveryEngine* engine = nullptr;
std::string fields_path;  // taken at the start: a reload reads the same file
FieldsInForce fields_in_force;

// The description handed to the transport, which keeps it; forwarding reads it too.
unsigned describe(std::unique_ptr<const FieldsFile> file) {
    fields_in_force = {file.get(), fields_in_force.generation + 1};
    return mqtt->describe(std::move(file));
}

// The fields file, its lines refused said on standard error at the start and
// under -d at a reload; null when there is none or it cannot be read.
std::unique_ptr<const FieldsFile> read_fields(bool at_start, bool& failed) {
    const std::string& path = fields_path;
    std::string text, why;
    failed = false;
    switch (read_fields_file(path, text, why)) {
        case FieldsRead::read: break;
        case FieldsRead::missing:
            if (at_start) return nullptr;  // optional
            [[fallthrough]];
        case FieldsRead::failed:
            failed = true;
            if (at_start) std::fprintf(stderr, "qlfwd: %s nicht lesbar (%s), ohne Feldbeschreibung\n", path.c_str(), why.c_str());
            else diag("Fehler: %s nicht lesbar (%s), Feldbeschreibung bleibt\n", path.c_str(), why.c_str());
            return nullptr;
    }
    auto file = std::make_unique<FieldsFile>(parse_fields_file(text));
    for (const FieldsRefusal& r : file->refused) {
        if (at_start) std::fprintf(stderr, "qlfwd: %s:%u: %s, Zeile uebergangen\n", path.c_str(), r.line, r.why.c_str());
        else diag("Fehler: %s:%u: %s, Zeile uebergangen\n", path.c_str(), r.line, r.why.c_str());
    }
    return file;
}

void reload_fields() {
    bool failed;
    auto file = read_fields(false, failed);
    if (failed) return;
    unsigned sections = file != nullptr ? static_cast<unsigned>(file->sections.size()) : 0;
    unsigned changed = describe(std::move(file));
    diag("> %s neu gelesen, %u Abschnitte, %u Geraete neu angekuendigt\n", fields_path.c_str(), sections, changed);
}

void next(int& fd, bool& write, std::int64_t& due) {
    engine->next(fd, write, due);
    if (reload_asked) due = 0;
}
void work(std::int64_t now, short events) {
    if (reload_asked) {
        reload_asked = 0;
        if (mqtt != nullptr) reload_fields();
    }
    engine->work(now, events);
}
void burst_done() {
    engine->write_gathered();
    // Publishing costs no wait (the socket takes it or keeps it for the next
    // wake): sent now, it saves the loop a wake per record.
    if (settings.telnet == mode_mqtt) engine->send_now(monotonic_ms());
}

}  // namespace

bool delivery_open() {
    // Made once, at the start, for the process's life: no allocation on a datagram's way.
    if (settings.telnet == mode_mqtt) {
        mqtt = new MqttTransport(monotonic_ms, wall_time);
        if (!mqtt->configure(settings.broker, settings.broker_tls != 0, settings.discovery != 0, settings.path)) {
            delete mqtt;
            mqtt = nullptr;
            return false;
        }
        fields_path = fields_file_path();
        bool failed;
        describe(read_fields(true, failed));
        transport = mqtt;
        engine = new DeliveryEngine(*transport, monotonic_ms, {"qlfwd-mqtt-queue", "Datensaetze", QueueKind::records});
    } else {
        transport = new NcTransport(settings.telip);
        engine = new DeliveryEngine(*transport, monotonic_ms, {"qlfwd-queue", "Befehlstexte", QueueKind::commands});
    }
    engine->open(settings.path);
    return true;
}

Outcome delivery_enqueue(const char* text, std::size_t len) { return engine->gather(text, len); }

Outcome delivery_enqueue(const MqttMessage& message) {
    const std::string& entry = mqtt->encode(message);
    Outcome kept = engine->gather(entry.data(), entry.size());
    if (kept != Outcome::queued) mqtt->not_queued();
    return kept;
}

FieldsInForce delivery_fields() { return fields_in_force; }

SideWork delivery_work() { return SideWork{next, work, burst_done}; }

void delivery_finish() { engine->finish(); }

}  // namespace ql
