/*
 * Carries texts from reception into the queue file and from there out through the transport.
 * gather collects a burst, write_gathered appends it in one call, and send_what_fits hands queued
 * texts to the transport while it has room. The transport reports back through the DeliverySink
 * calls, which settle texts and move the retry deadline. next and work run as the receive loop's
 * side work, and ensure_open reopens the queue file whenever it is closed.
 */
#include "delivery/engine.hpp"

#include <cerrno>
#include <cstdio>

#include "common/deadline.hpp"
#include "common/diag.hpp"
#include "common/disk_floor.hpp"
#include "common/status.hpp"
#include "delivery/queue/queue_entry.hpp"

namespace ql {

static_assert(DeliveryEngine::gathered_max >= entry_text_max, "any one text can be gathered");

void DeliveryEngine::give_up(std::uint64_t texts) {
    counts.failed += texts;
    // Saturates at zero, so a give-up beyond what is counted as queued never wraps the unsigned
    // count.
    counts.queued -= texts < counts.queued ? texts : counts.queued;
}

void DeliveryEngine::say_full(std::int64_t now) {
    // Drops are summed in full_unsaid_ and said at most once per second, as one line with their
    // total.
    if (full_unsaid_ == 0 || now - full_said_at_ < full_line_interval_ms) return;
    diag("Fehler: Warteschlange voll, %llu aelteste %s verworfen\n", static_cast<unsigned long long>(full_unsaid_),
         names_.texts);
    full_unsaid_ = 0;
    full_said_at_ = now;
}

// Said once while the queue's file fails, again only after it worked.
void DeliveryEngine::say_failing() {
    if (foreign_) {
        if (!foreign_said_)
            diag("Fehler: Warteschlange %s in unbekanntem Format, bleibt unberuehrt\n", queue_base_);
        foreign_said_ = true;
        return;
    }
    foreign_said_ = false;
    bool failing = queue_.failing() || !queue_.is_open();
    if (failing && !failing_said_) diag("Fehler: file_write %s mit Fehler\n", queue_base_);
    failing_said_ = failing;
}

bool DeliveryEngine::ensure_open() {
    if (queue_.is_open()) return true;
    std::int64_t now = clock_();
    // After a failed open nothing is tried before open_at_, which the open retry schedule moves
    // further out after each failure.
    if (now < open_at_) return false;
    char temp_name[hidden_name_max + 1];
    std::snprintf(temp_name, sizeof temp_name, "%s-new", names_.queue);
    char temp[hidden_path_max + 1];
    hidden_path(queue_name_, prefix_, names_.queue, &queue_base_);
    hidden_path(temp, prefix_, temp_name);
    QueueFile::Taken taken;
    unsigned version = 0;
    QueueFile::Opened opened = queue_.open(queue_name_, temp, names_.kind, taken, version);
    foreign_ = opened == QueueFile::Opened::foreign;
    // Only ok counts as open. A foreign file is left untouched and is retried on the same
    // schedule.
    if (opened != QueueFile::Opened::ok) {
        // Left as it is, and tried again later: what it holds is taken over then.
        open_at_ = now + open_retry_.failed();
        return false;
    }
    open_retry_.succeeded();
    // Texts an earlier run left wait as if received now; damaged ones are given up.
    counts.queued += taken.pending;
    counts.failed += taken.damaged;
    return true;
}

void DeliveryEngine::open(const char* prefix) {
    std::snprintf(prefix_, sizeof prefix_, "%s", prefix);
    (void)ensure_open();
}

bool DeliveryEngine::write(const QueueFile::Text* texts, unsigned n) {
    std::uint64_t dropped = 0;
    bool kept = ensure_open() && queue_.append(texts, n, dropped);
    if (kept) {
        // Each text is reported to the free-space floor with its header, the size it takes in the
        // file.
        for (unsigned i = 0; i < n; ++i) floor_wrote(entry_header_size + texts[i].len, false);
        counts.queued += n;
    } else if (!foreign_) {
        floor_write_failed(errno);
    }
    if (dropped > 0) {
        give_up(dropped);
        full_unsaid_ += dropped;
        say_full(clock_());
    }
    say_failing();
    return kept;
}

Outcome DeliveryEngine::gather(const char* text, std::size_t len) {
    if (len > entry_text_max) return Outcome::failed;  // never in a write with others
    // The batch is flushed first when one more text would overflow the array or the buffer. Since
    // len is at most entry_text_max, which is at most gathered_max, it always fits after that.
    if (gathered_count_ == QueueFile::append_max || gathered_.size() + len > gathered_max) write_gathered();
    // Below the floor of free space the queue does not grow (the floor says
    // so); it judges a burst's texts together, as they will be written.
    std::size_t bytes = gathered_.size() + (gathered_count_ + 1) * entry_header_size + len;  // with their headers
    if (!floor_allows(prefix_, bytes, true, false)) return Outcome::failed;
    // The text's address is filled in only by write_gathered, because appending may move the
    // buffer.
    gathered_texts_[gathered_count_++] = {nullptr, len};
    gathered_.append(text, len);
    return Outcome::queued;
}

void DeliveryEngine::write_gathered() {
    if (gathered_count_ == 0) return;
    const char* at = gathered_.data();
    for (unsigned i = 0; i < gathered_count_; ++i) {
        gathered_texts_[i].bytes = at;
        at += gathered_texts_[i].len;
    }
    // When the write fails, every text of the burst counts as Ausgabefehler.
    if (!write(gathered_texts_, gathered_count_)) counts.failed += gathered_count_;
    gathered_.clear();
    gathered_count_ = 0;
}

void DeliveryEngine::settled(std::uint32_t tag, bool arrived) {
    std::uint64_t delivered = 0, given_up = 0;
    if (!queue_.settle(tag, arrived, delivered, given_up)) return;
    counts.handed_on += delivered;
    counts.queued -= delivered < counts.queued ? delivered : counts.queued;
    give_up(given_up);
}

void DeliveryEngine::returned() { queue_.release(); }

void DeliveryEngine::attempt_failed(bool slowest) {
    retry_at_ = clock_() + (slowest ? retry_.failed_slowest() : retry_.failed(transport_.retry_most_ms()));
}

void DeliveryEngine::attempt_succeeded() {
    retry_.succeeded();
    retry_at_ = -1;
}

void DeliveryEngine::send_now(std::int64_t now) {
    // Nothing is sent before the retry deadline. -1 means no deadline.
    if (retry_at_ >= 0 && now < retry_at_) return;
    transport_.before_sending(now, *this);
    send_what_fits(now);
}

void DeliveryEngine::send_what_fits(std::int64_t now) {
    const char* text = nullptr;
    std::size_t len = 0;
    // Sends only while the transport has room and the queue has a text not yet out. The texts go
    // oldest first.
    while (transport_.room(queue_.out()) > 0 && queue_.begin(text, len)) {
        std::uint32_t tag = 0;
        Sent sent = transport_.send(text, len, now, *this, tag);
        if (sent == Sent::failed) return;
        queue_.tag_newest(tag);
        // A send the transport refuses is settled at once as not arrived, so it counts as given
        // up.
        if (sent == Sent::refused) settled(tag, false);
    }
}

void DeliveryEngine::next(int& fd, bool& write, std::int64_t& due_ms) {
    transport_.next(TextsOut{queue_.out(), queue_.pending() > queue_.out()}, fd, write, due_ms);
    // Without a retry deadline (-1), an owed attempt or send is due at 0, that is, at once.
    std::int64_t attempt_at = retry_at_ < 0 ? 0 : retry_at_;
    if (transport_.wants_attempt()) due_ms = earlier(due_ms, attempt_at);
    if (queue_.pending() > queue_.out() && transport_.room(queue_.out()) > 0) due_ms = earlier(due_ms, attempt_at);
    std::int64_t upkeep_at = queue_.upkeep_at();
    if (upkeep_at >= 0) due_ms = earlier(due_ms, upkeep_at);
    std::int64_t marks_at = queue_.marks_due_at();
    if (marks_at >= 0) due_ms = earlier(due_ms, marks_at);
    if (!queue_.is_open()) due_ms = earlier(due_ms, open_at_);
    if (full_unsaid_ > 0) due_ms = earlier(due_ms, full_said_at_ + full_line_interval_ms);
}

void DeliveryEngine::work(std::int64_t now, short events) {
    bool may_try = retry_at_ < 0 || now >= retry_at_;
    transport_.work(now, may_try, events, *this);
    // The deadline is read again rather than may_try, since the transport's work may have called
    // attempt_failed or attempt_succeeded and moved retry_at_.
    if (retry_at_ < 0 || now >= retry_at_) send_what_fits(now);
    if (!ensure_open()) return say_failing();
    give_up(queue_.upkeep(now, now + upkeep_slice_ms));
    say_full(now);
    say_failing();
}

void DeliveryEngine::finish() {
    write_gathered();
    transport_.finish(*this);
    // This makes say_full(0) pass its interval test (0 - (-1000) = 1000), so any unsaid drops are
    // said before the queue closes.
    full_said_at_ = -full_line_interval_ms;
    say_full(0);
    queue_.close();
}

}  // namespace ql
