// Deadlines in monotonic ms, -1 for never.
#pragma once
#include <cstdint>

namespace ql {

// The sooner of two deadlines; never (-1) yields to any other.
constexpr std::int64_t earlier(std::int64_t due, std::int64_t at) {
    return at >= 0 && (due < 0 || at < due) ? at : due;
}

}  // namespace ql

namespace ql {

// A wait's deadlines, a named slot each (an enum's values up to N), set anew
// before every wait; the wait takes the soonest.
template <unsigned N>
class Deadlines {
public:
    Deadlines() {
        for (std::int64_t& at : at_) at = -1;
    }
    void set(unsigned slot, std::int64_t at) { at_[slot] = at; }
    std::int64_t soonest() const {
        std::int64_t due = -1;
        for (std::int64_t at : at_) due = earlier(due, at);
        return due;
    }

private:
    std::int64_t at_[N];
};

}  // namespace ql
