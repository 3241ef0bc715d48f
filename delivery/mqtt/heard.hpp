// What a message the broker hands over means to qlfwd: the answer to its own
// sync message (all it held before has come), Home Assistant's birth, a
// first-release config it holds, or the status all receivers of the first
// releases shared, still retained; anything else is nothing. Pure.
#pragma once
#include <cstddef>

namespace ql {

enum class Heard { nothing, synced, birth, old_config, shared_status };

// A first-release config's device topic (within the topic heard) and field.
struct OldConfig {
    const char* device = nullptr;
    std::size_t device_len = 0;
    unsigned field = 0;
};

// topic: NUL-terminated; payload: len bytes, not terminated. For an old
// config, old says whose and which field.
Heard hear(const char* topic, const char* payload, std::size_t len, const char* sync_topic, const char* sync_token,
           OldConfig& old);

}  // namespace ql
