// Deadlines in monotonic ms, -1 for never.
#pragma once
#include <cstdint>

namespace ql {

// The sooner of two deadlines; never (-1) yields to any other.
constexpr std::int64_t earlier(std::int64_t due, std::int64_t at) {
    return at >= 0 && (due < 0 || at < due) ? at : due;
}

}  // namespace ql
