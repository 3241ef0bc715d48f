// The marks of settled texts not yet written, oldest first: written together
// while they lie close (a burst's many acknowledgements in one write), at the
// latest once the first has waited wait_most_ms. A mark not yet written costs
// at most a text sent again after a crash. Pure: the queue writes them.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ql {

class OwedMarks {
public:
    static constexpr unsigned max = 64;
    // All within this many bytes of the file.
    static constexpr std::size_t span_max = 4096;
    // A crash in a pause after a burst sends at most this long's settled texts again.
    static constexpr std::int64_t wait_most_ms = 100;

    unsigned count() const { return count_; }
    // The place of the i-th owed (0: the oldest).
    off_t at(unsigned i) const { return at_[i]; }
    // Whether those owed must be written before a mark at place can join them.
    bool full_before(off_t place) const {
        return count_ == max || (count_ > 0 && place - at_[0] > static_cast<off_t>(span_max));
    }
    void add(off_t place, std::int64_t now_ms) {
        if (count_ == 0) since_ms_ = now_ms;
        at_[count_++] = place;
    }
    // When they are due alone; -1 when none are owed.
    std::int64_t due_at() const { return count_ > 0 ? since_ms_ + wait_most_ms : -1; }
    bool waited_long(std::int64_t now_ms) const { return count_ > 0 && now_ms - since_ms_ >= wait_most_ms; }
    void clear() { count_ = 0; }

private:
    std::int64_t since_ms_ = 0;  // when the oldest became owed
    off_t at_[max];
    unsigned count_ = 0;
};

}  // namespace ql
