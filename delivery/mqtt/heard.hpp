// What a message the broker hands over means to qlfwd: the answer to its own
// sync message (all it held before has come), Home Assistant's birth, or a
// first-release config it holds; anything else is nothing. Pure.
#pragma once
#include <cstddef>

namespace ql {

enum class Heard { nothing, synced, birth, old_config };

// topic: NUL-terminated; payload: len bytes, not terminated.
Heard hear(const char* topic, const char* payload, std::size_t len, const char* sync_topic, const char* sync_token);

}  // namespace ql
