// The delivery of modes 1, 2 (command texts through nc) and 3 (records to an
// MQTT broker): one engine with the mode's transport, beside reception.
#pragma once
#include <cstddef>

#include "common/datagram.hpp"
#include "common/fields_file.hpp"
#include "common/mqtt_message.hpp"
#include "common/side_work.hpp"

namespace ql {

// Opens the mode's queue under the settings' prefix and takes over what an
// earlier run left there, to be delivered first. Call once the endpoint is
// open. False (said on standard error) when the mode cannot begin.
bool delivery_open();

// Queues one command text (modes 1 and 2), or one record for the broker
// (mode 3) with what its sending needs: the texts of a burst go into the queue
// in one write when it is done (the side work's burst_done), before any is
// sent. Failed when it cannot be kept; what that write cannot keep counts as
// Ausgabefehler there.
Outcome delivery_enqueue(const char* text, std::size_t len);
Outcome delivery_enqueue(const MqttMessage& message);

// The fields file in force in mode 3 (null: none), and its generation, which
// each reload that reads one moves on.
struct FieldsInForce {
    const FieldsFile* file = nullptr;
    unsigned generation = 0;
};
FieldsInForce delivery_fields();

// What the receive loop runs beside reception.
SideWork delivery_work();

// At the stop: what is under way may settle, briefly; the rest stays queued.
void delivery_finish();

}  // namespace ql
