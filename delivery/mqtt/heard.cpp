/*
 * Sorts a message by its topic, tested in a fixed order: the own sync topic, the shared status
 * topic, the birth topic, then a first-release config topic. The payload decides only in the first
 * three cases.
 */
#include "delivery/mqtt/heard.hpp"

#include <cstring>

#include "delivery/mqtt/discovery.hpp"

namespace ql {

Heard hear(const char* topic, const char* payload, std::size_t len, const char* sync_topic, const char* sync_token,
           OldConfig& old) {
    if (std::strcmp(topic, sync_topic) == 0) {
        bool ours = len == std::strlen(sync_token) && std::memcmp(payload, sync_token, len) == 0;
        return ours ? Heard::synced : Heard::nothing;
    }
    // An empty payload is an already cleared retained message, so only a status still holding
    // something is reported.
    if (std::strcmp(topic, shared_status_topic) == 0) return len > 0 ? Heard::shared_status : Heard::nothing;
    // The home-automation server's birth: it has forgotten every config.
    if (std::strcmp(topic, birth_topic) == 0)
        return len == 6 && std::memcmp(payload, "online", 6) == 0 ? Heard::birth : Heard::nothing;
    return parse_old_config_topic(topic, std::strlen(topic), old.device, old.device_len, old.field) ? Heard::old_config
                                                                                                  : Heard::nothing;
}

}  // namespace ql
