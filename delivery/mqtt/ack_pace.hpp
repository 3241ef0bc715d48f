// When the broker's acknowledgements of records out are read: with texts out
// and none behind them, at the next record's sending or wait_ms after the last
// went, a wake a record instead of two. A backlog, a full window or other
// traffic reads them as they come, and so do they once the deadline found
// them unread. Pure.
#pragma once
#include <cstdint>

namespace ql {

class AckPace {
public:
    static constexpr std::int64_t wait_ms = 20;

    // Sets what the wait looks at: the socket is left out (fd -1, due no later
    // than the deadline) while acknowledgements alone are to come (alone) and
    // nothing is to be written.
    void next(bool alone, int& fd, bool write, std::int64_t& due_ms);
    // A text went out.
    void sent(std::int64_t now_ms) {
        sent_at_ = now_ms;
        late_ = false;
    }
    // Before a sending round: whether the last wait left acknowledgements
    // unread, to be read first (once: the rest of a burst finds nothing new).
    bool read_before_sending();
    // At work: whether the deadline has come for those left unread; from then
    // on they are waited for as they come.
    bool due(std::int64_t now_ms);

private:
    std::int64_t sent_at_ = 0;  // the last text went out then
    bool late_ = false;         // read for at the deadline
    bool deferred_ = false;     // the last wait left them unread
};

}  // namespace ql
