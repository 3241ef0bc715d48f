// qlfwd's own device in Home Assistant: a diagnostic sensor for each of its
// counts (those of the status line, the queue and the devices kept) and a
// connectivity entity on its status topic; every device it announces names it
// as via_device. Its values come from one retained message. Pure.
#pragma once
#include <string>

#include "common/status.hpp"

namespace ql {

struct ReceiverFacts {
    const char* id;            // "qlfwd-<host name>", as a node id: letters, digits, "_" and "-"
    const char* name;          // "qlfwd <host name>"
    const char* status_topic;  // its availability: online, offline
    const char* counts_topic;  // its counts
};

// "homeassistant/device/<id>/config"
void receiver_config_topic(std::string& out, const char* id);
void receiver_config(std::string& out, const ReceiverFacts& receiver);

// {"received":…,"forwarded":…,"rejected":…,"lost":…,"output_errors":…,"queued":…,"devices":…}
void receiver_counts(std::string& out, const Counts& counts, unsigned devices);

}  // namespace ql
