/*
 * Checks that child_exit_status keeps sample statuses from 1 to 255 and maps 256, whose low byte
 * is zero, to 1.
 */
#include <gtest/gtest.h>

#include "cli/process.h"

namespace halvenor::cli {
namespace {

TEST(ChildExitStatus, NeverAFalseZero) {
    struct Case {
        int status, exit;
    };
    for (const auto& c : std::vector<Case>{
             {1, 1}, {3, 3}, {124, 124}, {255, 255}, {256, 1}, {512, 1}, {257, 1}, {128 + 9, 137}, {-1, 255}}) {
        EXPECT_EQ(child_exit_status(c.status), c.exit) << c.status;
    }
}

}  // namespace
}  // namespace halvenor::cli
