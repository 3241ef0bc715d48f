#include "delivery/mqtt/ack_pace.hpp"

#include <gtest/gtest.h>

using namespace ql;

namespace {

struct Wait {
    int fd;
    std::int64_t due;
};

// The socket (7) and a deadline of the transport's own as the wait would have them.
Wait wait(AckPace& pace, bool alone, bool write = false, std::int64_t due = -1) {
    Wait w{7, due};
    pace.next(alone, w.fd, write, w.due);
    return w;
}

}  // namespace

// At a steady pace the acknowledgement of one record is read as the next is
// sent: the descriptor stays out of the wait while texts are out with none
// behind them, until the next sending or the deadline; after that, and with a
// backlog, a full window or a transport that reads more, it is waited on.
TEST(AckPace, AcknowledgementsAloneWaitForTheNextSending) {
    AckPace pace;
    const std::int64_t t = 5000000;
    EXPECT_FALSE(pace.read_before_sending()) << "nothing out: nothing to read";
    pace.sent(t);
    Wait w = wait(pace, true);
    EXPECT_EQ(w.fd, -1) << "a out, nothing behind it";
    EXPECT_EQ(w.due, t + 20);
    EXPECT_EQ(wait(pace, true, false, t + 5).due, t + 5) << "a sooner deadline of its own stays";
    // A burst: one read before its first.
    EXPECT_TRUE(pace.read_before_sending());
    pace.sent(t + 1);
    EXPECT_FALSE(pace.read_before_sending());
    pace.sent(t + 1);
    EXPECT_EQ(wait(pace, false).fd, 7) << "the window full";
    EXPECT_FALSE(pace.due(t + 21)) << "not left out by the last wait";
    EXPECT_EQ(wait(pace, true).fd, -1);
    EXPECT_FALSE(pace.due(t + 20)) << "before the deadline";
    EXPECT_TRUE(pace.due(t + 21)) << "at the deadline";
    EXPECT_EQ(wait(pace, true).fd, 7) << "late: waited for as they come, never read again and again";
    EXPECT_FALSE(pace.due(t + 22));
    pace.sent(t + 30);
    EXPECT_EQ(wait(pace, false).fd, 7) << "a backlog";
    EXPECT_EQ(wait(pace, true, true).fd, 7) << "output to write";
    EXPECT_EQ(wait(pace, true).fd, -1) << "a new sending waits again";
}
