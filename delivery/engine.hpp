// The delivery engine: every text goes into a queue file beside the output
// files before it is first sent, and leaves it only when its transport says
// it arrived or gave it up. Texts go in arrival order; after a failed attempt
// the next waits 1 s, doubling up to the transport's bound. It keeps the counts of what it
// queues (weitergegeben, Ausgabefehler, in Warteschlange) and says its own
// events under -d.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/datagram.hpp"
#include "common/prefix.hpp"
#include "delivery/queue/queue_file.hpp"
#include "common/retry.hpp"
#include "delivery/transport.hpp"

namespace ql {

struct EngineNames {
    const char* queue;  // the queue file's name after the prefix's ".<last part>"
    const char* texts;  // what the texts are called in messages ("Befehlstexte")
    QueueKind kind;
};

class DeliveryEngine final : public DeliverySink {
public:
    using Clock = MonotonicClock;
    DeliveryEngine(Transport& transport, Clock clock, EngineNames names)
        : transport_(transport), clock_(clock), names_(names), queue_(clock) {
        gathered_.reserve(gathered_max);
    }

    // Opens the queue under prefix and takes over what an earlier run left
    // there, to be delivered first.
    void open(const char* prefix);
    // Gathers one text for the next write: a burst's texts go into the queue
    // in one write (write_gathered), before any of them is sent. Failed when
    // the floor of free space refuses it; what the write cannot keep it
    // counts as Ausgabefehler itself.
    Outcome gather(const char* text, std::size_t len);
    void write_gathered();
    // Sends what the transport has room for now, without waiting for the
    // loop's next wake: a record just queued goes out at once.
    void send_now(std::int64_t now_ms);
    // What the receive loop waits for beside reception, and its work.
    void next(int& fd, bool& write, std::int64_t& due_ms);
    // events: what poll found on the transport's descriptor (0: none, or not looked).
    void work(std::int64_t now_ms, short events = 0);
    // At the stop: what is under way may settle; the rest stays queued.
    void finish();


    void settled(std::uint32_t tag, bool arrived) override;
    void returned() override;
    void attempt_failed(bool slowest) override;
    void attempt_succeeded() override;
    unsigned long long waiting() const override { return static_cast<unsigned long long>(queue_.pending()); }

private:
    static constexpr std::int64_t full_line_interval_ms = 1000;
    // Upkeep of the queue goes in slices this long, so that reception is never
    // away from the socket for long, also on a slow card.
    static constexpr std::int64_t upkeep_slice_ms = 20;

    bool ensure_open();
    // Writes texts in one append and counts them; false when they are not kept.
    bool write(const QueueFile::Text* texts, unsigned n);
    void send_what_fits(std::int64_t now);
    void give_up(std::uint64_t texts);
    void say_full(std::int64_t now);
    void say_failing();

    Transport& transport_;
    Clock clock_;
    EngineNames names_;
    QueueFile queue_;
    char prefix_[path_max + 1] = {};
    char queue_name_[hidden_path_max + 1] = {};
    const char* queue_base_ = "";  // the file's own name, for messages

public:
    // What is gathered for one write at most: any one text fits.
    static constexpr std::size_t gathered_max = 64 * 1024;

private:
    RetrySchedule retry_;
    // Texts gathered for the next write, back to back; made once, its
    // capacity stays.
    std::string gathered_;
    QueueFile::Text gathered_texts_[QueueFile::append_max];
    unsigned gathered_count_ = 0;
    std::int64_t retry_at_ = -1;  // -1: the next attempt may come at once
    std::uint64_t full_unsaid_ = 0;  // texts dropped from a full queue, not yet said
    std::int64_t full_said_at_ = -full_line_interval_ms;
    bool failing_said_ = false;  // the queue's file failed, and it was said
    bool foreign_ = false;       // the file is not one this release may touch
    bool foreign_said_ = false;
    RetrySchedule open_retry_;   // a queue that could not be opened or read
    std::int64_t open_at_ = 0;
};

}  // namespace ql
