#include "delivery/engine.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/status.hpp"
#include "delivery/queue/queue_entry.hpp"
#include "tests/temp_dir.hpp"

using namespace ql;

namespace {

std::int64_t now_ms = 0;
std::int64_t test_clock() { return now_ms; }

// A transport that takes what it is given and settles it when the test says.
class FakeTransport : public Transport {
public:
    unsigned capacity = 1;
    bool refuse_send = false;
    bool idle = false;  // wants to begin an attempt (a connect)
    int fd = -1;
    std::vector<short> reads;  // the events of each work call that read
    TextsOut texts;            // what the engine told the last wait
    int rounds = 0;            // sending rounds it was told of
    int attempts = 0;
    std::vector<std::string> sent;
    std::deque<std::uint32_t> out;  // the tags of the texts out, oldest first

    unsigned room(unsigned engine_out) const override {
        EXPECT_EQ(engine_out, out.size()) << "the engine's window knows what is out";
        return capacity > out.size() ? capacity - static_cast<unsigned>(out.size()) : 0;
    }
    Sent send(const char* text, std::size_t len, std::int64_t, DeliverySink& sink, std::uint32_t& tag) override {
        if (refuse_send) {
            sink.returned();
            sink.attempt_failed();
            return Sent::failed;
        }
        sent.emplace_back(text, len);
        tag = static_cast<std::uint32_t>(sent.size()) + 100;
        out.push_back(tag);
        return Sent::out;
    }
    void next(const TextsOut& engine_texts, int& wait_fd, bool& write, std::int64_t& due) override {
        texts = engine_texts;
        wait_fd = fd;
        write = false;
        due = -1;
    }
    bool wants_attempt() const override { return idle; }
    void before_sending(std::int64_t, DeliverySink&) override { ++rounds; }
    void work(std::int64_t, bool may_try, short events, DeliverySink&) override {
        if (idle && may_try) ++attempts;
        if (events & POLLIN) reads.push_back(events);
    }
    void finish(DeliverySink&) override {}
};

class EngineTest : public testing::Test {
protected:
    TempDir dir;
    FakeTransport transport;
    DeliveryEngine engine{transport, test_clock, {"qlfwd-test-queue", "Datensaetze", QueueKind::commands}};

    void SetUp() override {
        counts = Counts{};
        // Days away from the real clock: a deadline taken from it instead
        // of the engine's shows at once.
        now_ms = monotonic_ms() + 10ll * 24 * 3600 * 1000;
        engine.open(dir.prefix().c_str());
    }
    void enqueue(const std::string& text) {
        ASSERT_EQ(engine.gather(text.data(), text.size()), Outcome::queued);
        engine.write_gathered();
    }
    struct Wait {
        int fd;
        std::int64_t at;
    };
    Wait wait() {
        Wait w{};
        bool write;
        engine.next(w.fd, write, w.at);
        return w;
    }
    std::int64_t due() { return wait().at; }
    // The texts out, as the engine tells its transport.
    unsigned texts_out() {
        (void)wait();
        return transport.texts.out;
    }
    int waited_fd() { return wait().fd; }
    // The oldest text out arrives, or is given up.
    void settle(bool arrived) {
        std::uint32_t tag = transport.out.front();
        transport.out.pop_front();
        engine.settled(tag, arrived);
    }
};

TEST_F(EngineTest, SendsInOrderWithinTheTransportsRoomAndCountsWhatArrived) {
    transport.capacity = 2;
    for (const char* t : {"a", "b", "c"}) enqueue(t);
    EXPECT_EQ(due(), 0) << "texts waiting and room: due at once";
    engine.work(now_ms);
    EXPECT_EQ(transport.sent, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(due(), -1) << "no room: nothing due";
    settle(true);
    engine.work(now_ms);
    EXPECT_EQ(transport.sent.back(), "c");
    settle(false);
    settle(true);
    EXPECT_EQ(counts.handed_on, 2u);
    EXPECT_EQ(counts.failed, 1u);
    EXPECT_EQ(counts.queued, 0u);
    EXPECT_EQ(engine.waiting(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir / ".qlfwd-test-queue"));
}

TEST_F(EngineTest, ReturnedTextsGoAgainInOrderAfterTheRetryDelay) {
    transport.capacity = 3;
    for (const char* t : {"a", "b", "c"}) enqueue(t);
    engine.work(now_ms);
    settle(true);
    EXPECT_EQ(due(), now_ms + 100) << "its mark is owed, on the engine's clock";
    engine.work(now_ms);
    transport.out.clear();
    engine.returned();
    engine.attempt_failed(false);
    struct Step {
        std::int64_t wait_ms;
    };
    // 1 s, then doubling: nothing goes before its time.
    for (Step step : {Step{1000}, Step{2000}, Step{4000}}) {
        EXPECT_EQ(due(), now_ms + step.wait_ms);
        std::size_t before = transport.sent.size();
        engine.work(now_ms + step.wait_ms - 1);
        EXPECT_EQ(transport.sent.size(), before);
        now_ms += step.wait_ms;
        engine.work(now_ms);
        ASSERT_EQ(transport.sent.size(), before + 2);
        EXPECT_EQ(transport.sent[before], "b");
        EXPECT_EQ(transport.sent[before + 1], "c");
        transport.out.clear();
        engine.returned();
        engine.attempt_failed(false);
    }
    engine.attempt_failed(true);
    EXPECT_EQ(due(), now_ms + 30000) << "a refusal waits the longest";
    engine.attempt_succeeded();
    EXPECT_EQ(due(), 0);
    EXPECT_EQ(counts.handed_on, 1u);
    EXPECT_EQ(counts.queued, 2u);
}

TEST_F(EngineTest, AnIdleTransportIsLetTryAtItsPace) {
    transport.idle = true;
    transport.capacity = 0;
    EXPECT_EQ(due(), 0);
    engine.work(now_ms);
    EXPECT_EQ(transport.attempts, 1);
    engine.attempt_failed(false);
    EXPECT_EQ(due(), now_ms + 1000);
    engine.work(now_ms + 500);
    EXPECT_EQ(transport.attempts, 1);
    engine.work(now_ms + 1000);
    EXPECT_EQ(transport.attempts, 2);
}

TEST_F(EngineTest, ASendThatFailsKeepsTheTextFirst) {
    enqueue("a");
    enqueue("b");
    transport.refuse_send = true;
    engine.work(now_ms);
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_EQ(engine.waiting(), 2u);
    transport.refuse_send = false;
    now_ms += 1000;
    engine.work(now_ms);
    EXPECT_EQ(transport.sent, (std::vector<std::string>{"a"}));
}

TEST_F(EngineTest, WhatWaitsIsTakenOverByTheNextEngine) {
    transport.capacity = 2;
    for (const char* t : {"a", "b", "c"}) enqueue(t);
    engine.work(now_ms);
    settle(true);
    engine.finish();  // "b" was out: it stays
    counts = Counts{};
    FakeTransport next_transport;
    next_transport.capacity = 5;
    DeliveryEngine next{next_transport, test_clock, {"qlfwd-test-queue", "Datensaetze", QueueKind::commands}};
    next.open(dir.prefix().c_str());
    EXPECT_EQ(counts.queued, 2u);
    next.work(now_ms);
    EXPECT_EQ(next_transport.sent, (std::vector<std::string>{"b", "c"}));
}

// Acknowledgements in any order: a text leaves the queue only with every
// one before it, and one given up is counted so.
TEST_F(EngineTest, TextsSettledOutOfOrderLeaveOldestFirst) {
    transport.capacity = 3;
    for (const char* t : {"a", "b", "c"}) enqueue(t);
    engine.work(now_ms);
    ASSERT_EQ(transport.out.size(), 3u);
    engine.settled(transport.out[2], true);
    engine.settled(transport.out[1], false);
    EXPECT_EQ(counts.handed_on, 0u) << "c and b wait for a";
    EXPECT_EQ(texts_out(), 3u);
    engine.settled(transport.out[0], true);
    EXPECT_EQ(counts.handed_on, 2u);
    EXPECT_EQ(counts.failed, 1u);
    EXPECT_EQ(counts.queued, 0u);
    EXPECT_EQ(texts_out(), 0u);
    engine.settled(12345, true);  // a tag no text is out under: nothing changes
    EXPECT_EQ(counts.handed_on, 2u);
}

// A burst's texts are gathered and written together, then sent in order; a
// text too long for the queue is refused alone, not with the burst.
TEST_F(EngineTest, ABurstIsWrittenTogetherBeforeAnyIsSent) {
    transport.capacity = 3;
    for (const char* t : {"a", "b", "c"}) ASSERT_EQ(engine.gather(t, 1), Outcome::queued);
    std::string too_long(entry_text_max + 1, 'x');
    EXPECT_EQ(engine.gather(too_long.data(), too_long.size()), Outcome::failed);
    EXPECT_EQ(engine.waiting(), 0u) << "not yet written";
    EXPECT_EQ(counts.queued, 0u);
    engine.write_gathered();
    EXPECT_EQ(engine.waiting(), 3u);
    EXPECT_EQ(counts.queued, 3u);
    EXPECT_EQ(counts.failed, 0u) << "the caller counts the one refused";
    engine.send_now(now_ms);
    EXPECT_EQ(transport.sent, (std::vector<std::string>{"a", "b", "c"}));
}

// A transport's wait may depend on the texts out and whether more wait behind
// them (acknowledgements alone may wait a little); a record sent now is
// announced to it first, so that it can read what its last wait left unread.
TEST_F(EngineTest, TellsItsTransportWhatIsOutAndWhatWaitsBehind) {
    transport.capacity = 3;
    transport.fd = 7;
    enqueue("a");
    engine.send_now(now_ms);
    EXPECT_EQ(transport.rounds, 1);
    EXPECT_EQ(waited_fd(), 7);
    EXPECT_EQ(transport.texts.out, 1u);
    EXPECT_FALSE(transport.texts.behind);
    transport.capacity = 1;
    enqueue("b");
    EXPECT_EQ(waited_fd(), 7);
    EXPECT_EQ(transport.texts.out, 1u);
    EXPECT_TRUE(transport.texts.behind) << "b waits behind a";
    settle(true);
    engine.send_now(now_ms + 1);
    EXPECT_EQ(transport.rounds, 2);
    (void)wait();
    EXPECT_EQ(transport.texts.out, 1u);
    EXPECT_FALSE(transport.texts.behind);
    EXPECT_EQ(transport.sent, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
