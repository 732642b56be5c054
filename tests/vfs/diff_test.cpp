/*
 * Compares the output of diff_text() with exact text, headers included.
 */
#include <gtest/gtest.h>

#include "vfs/workspace.h"

namespace halvenor::vfs {
namespace {

// Lines are paired by index and not realigned, so putting x before a and b changes both pairs and
// adds a line. CRLF equals LF, but a lone final CR counts.
TEST(DiffText, PositionalLines) {
    const struct {
        std::string left, right, body;
    } cases[] = {
        {"", "", ""},
        {"a\nb\n", "a\nb\n", " a\n b\n"},
        {"one\ntwo\n", "one\nTwo\nthree", " one\n-two\n+Two\n+three\n"},
        {"a\nb\n", "x\na\nb\n", "-a\n+x\n-b\n+a\n+b\n"},
        {"a\r\nb\r\n", "a\nb\n", " a\n b\n"},
        {"a\nb", "a\nb\n", " a\n b\n"},
        {"a\r", "a", "-a\r\n+a\n"},
        {"\n", "", "-\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(diff_text("L", c.left, "R", c.right), "--- L\n+++ R\n" + c.body) << c.left << "|" << c.right;
}

}  // namespace
}  // namespace halvenor::vfs
