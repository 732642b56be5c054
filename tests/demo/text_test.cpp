#include "demo/text.h"

#include <gtest/gtest.h>

namespace halvenor::demo {
namespace {

TEST(QuotedForm, Escapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"hello agents\nsecond line", "\"hello agents\\nsecond line\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"\t\r", "\"\\t\\r\""},
        {std::string("x\0y", 3), "\"x\\0y\""},
        {"it's", "\"it's\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"caf\u00e9 \u00fc", "\"caf\u00e9 \u00fc\""},
        {"e\u0301", "\"e\\u{301}\""},  // a combining mark
        {"\u200b", "\"\\u{200b}\""},   // a zero-width space is not printable
        {"\u0085", "\"\\u{85}\""},     // a C1 control
        {"bad\xff", "\"bad\uFFFD\""},  // invalid UTF-8 is replaced first
        {"I32(42)", "\"I32(42)\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_form(in), out) << in;
    EXPECT_EQ(quoted_form("hello agents\nsecond line").size(), 27u);
}

TEST(QuotedForm, Optional) {
    EXPECT_EQ(quoted_form_optional(std::nullopt), "None");
    EXPECT_EQ(quoted_form_optional(std::string("I32(42)")), "Some(\"I32(42)\")");
}

}  // namespace
}  // namespace halvenor::demo
