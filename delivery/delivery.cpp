#include "delivery/delivery.hpp"

#include <ctime>
#include <string>

#include "common/clock.hpp"
#include "common/settings.hpp"
#include "delivery/engine.hpp"
#include "delivery/mqtt/mqtt_entry.hpp"
#include "delivery/mqtt/mqtt_transport.hpp"
#include "delivery/nc/nc_transport.hpp"

namespace ql {

namespace {

std::time_t wall_time() { return std::time(nullptr); }

Transport* transport = nullptr;
DeliveryEngine* engine = nullptr;
std::string entry;  // a record as the queue keeps it; its capacity stays

void next(int& fd, bool& write, std::int64_t& due) { engine->next(fd, write, due); }
void work(std::int64_t now, short events) { engine->work(now, events); }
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
        auto* mqtt = new MqttTransport(monotonic_ms, wall_time);
        if (!mqtt->configure(settings.broker, settings.broker_tls != 0, settings.discovery != 0, settings.path)) {
            delete mqtt;
            return false;
        }
        transport = mqtt;
        engine = new DeliveryEngine(*transport, monotonic_ms, {"qlfwd-mqtt-queue", "Datensaetze", QueueKind::records});
        entry.reserve(32 * 1024);
    } else {
        transport = new NcTransport(settings.telip);
        engine = new DeliveryEngine(*transport, monotonic_ms, {"qlfwd-queue", "Befehlstexte", QueueKind::commands});
    }
    engine->open(settings.path);
    return true;
}

Outcome delivery_enqueue(const char* text, std::size_t len) { return engine->gather(text, len); }

Outcome delivery_enqueue(const MqttMessage& message) {
    encode_mqtt_entry(entry, message);
    return engine->gather(entry.data(), entry.size());
}

SideWork delivery_work() { return SideWork{next, work, burst_done}; }

void delivery_finish() { engine->finish(); }

}  // namespace ql
