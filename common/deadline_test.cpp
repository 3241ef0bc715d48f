#include "common/deadline.hpp"

#include <gtest/gtest.h>

using namespace ql;

// -1 is never: it yields to any deadline, and only never and never give never.
TEST(Deadline, NeverYieldsToAnyOther) {
    struct Case {
        std::int64_t due, at, sooner;
    };
    for (const Case& c : {Case{-1, -1, -1}, Case{-1, 0, 0}, Case{0, -1, 0}, Case{5, 3, 3}, Case{3, 5, 3}}) {
        EXPECT_EQ(earlier(c.due, c.at), c.sooner) << c.due << " " << c.at;
    }
    enum Slot : unsigned { a, b, c, count };
    Deadlines<count> due;
    EXPECT_EQ(due.soonest(), -1) << "none set";
    due.set(b, 40);
    due.set(c, 30);
    EXPECT_EQ(due.soonest(), 30);
    due.set(c, -1);
    EXPECT_EQ(due.soonest(), 40);
}
