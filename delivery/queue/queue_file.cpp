/*
 * Joins the entry log to the window of texts out. begin counts a text out in both. settle pops
 * each settled text from the window's front and tells the log, so the log settles texts in window
 * order.
 */
#include "delivery/queue/queue_file.hpp"

namespace ql {

bool QueueFile::begin(const char*& text, std::size_t& len) {
    if (window_.full()) return false;
    std::int64_t at = 0;
    if (!log_.take_next(text, len, at)) return false;
    window_.push(at, 0);  // tagged once its transport has named it
    return true;
}

void QueueFile::tag_newest(std::uint32_t tag) {
    window_.retag_newest(tag);
}

bool QueueFile::settle(std::uint32_t tag, bool arrived, std::uint64_t& arrived_count, std::uint64_t& given_up_count) {
    if (!window_.settle(tag, arrived)) return false;
    while (window_.front_settled()) {
        if (window_.front().state == InFlight::State::arrived)
            ++arrived_count;
        else
            ++given_up_count;
        window_.pop();
        // The log is given the place of the oldest text still out, or -1 once none is.
        log_.settle_oldest(window_.empty() ? -1 : window_.front().at);
    }
    return true;
}

}  // namespace ql
