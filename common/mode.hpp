// The modes: what becomes of a record. Their numbers are the ones the
// options and the manual use.
#pragma once

namespace ql {

// Its file (mode 0), reading commands to the command server (1), a call
// expression to it (2), a message to an MQTT broker (3).
enum Mode : int { mode_files = 0, mode_readings = 1, mode_call = 2, mode_mqtt = 3 };

}  // namespace ql
