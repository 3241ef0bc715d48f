/*
 * Leaves the socket out of a wait while only acknowledgements are pending, so they are read at the
 * next sending or wait_ms later.
 */
#include "delivery/mqtt/ack_pace.hpp"

#include "common/deadline.hpp"

namespace ql {

void AckPace::next(bool alone, int& fd, bool write, std::int64_t& due_ms) {
    deferred_ = fd >= 0 && !write && !late_ && alone;
    if (!deferred_) return;
    fd = -1;
    due_ms = earlier(due_ms, sent_at_ + wait_ms);
}

bool AckPace::read_before_sending() {
    bool unread = deferred_;
    deferred_ = false;
    return unread;
}

bool AckPace::due(std::int64_t now_ms) {
    if (!deferred_ || now_ms < sent_at_ + wait_ms) return false;
    // From here on next() keeps the socket in the wait, until sent() clears late_.
    late_ = true;
    return true;
}

}  // namespace ql
