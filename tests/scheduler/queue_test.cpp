/*
 * Checks the order in which TaskQueue gives entries back: the larger second field first, then the
 * smaller third, so old0 (10) leaves before new0 (20).
 */
#include <gtest/gtest.h>

#include "scheduler/scheduler.h"

namespace halvenor::scheduler {
namespace {

TEST(TaskQueue, HigherPriorityThenOlderFirst) {
    TaskQueue q;
    q.push({"old0", 0, 10});
    q.push({"new0", 0, 20});
    q.push({"p1", 1, 30});
    q.push({"neg", -1, 5});
    q.push({"p5", 5, 40});
    std::vector<std::string> order;
    while (auto t = q.pop()) order.push_back(t->id);
    EXPECT_EQ(order, (std::vector<std::string>{"p5", "p1", "old0", "new0", "neg"}));
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace halvenor::scheduler
