/*
 * Checks the glob matcher on its own, with no files behind it. Compiling a pattern yields a
 * variant that holds either a matcher or the reason for refusal, and the tests cover both outcomes
 * and the cost of a hard pattern.
 */
#include <gtest/gtest.h>

#include "vfs/detail/glob.h"

namespace halvenor::vfs::detail {
namespace {

bool glob_matches(const std::string& pattern, const std::string& text) {
    auto g = Glob::compile(pattern);
    // A pattern that does not compile fails the test here and then counts as no match, so std::get
    // is not reached with the wrong alternative.
    EXPECT_TRUE(std::holds_alternative<Glob>(g)) << pattern;
    return std::holds_alternative<Glob>(g) && std::get<Glob>(g).matches(text);
}

TEST(Glob, PatternLanguage) {
    const struct {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"a.txt", "a.txt", true},
        {"A.TXT", "a.txt", false},
        {"a.txt", "xa.txt", false},  // the whole candidate must match
        {"*.txt", "a.txt", true},
        {"*.txt", "sub/b.txt", true},  // "*" crosses "/"
        {"sub/*", "sub/x/y", true},
        {"a?c", "a/c", true},
        {"a?c", "ac", false},
        {"\xC3\xA9?", "\xC3\xA9\xC3\xA9", true},  // "?" is one character, not one byte
        {"**", "a/b/c", true},
        {"**", "", true},
        {"**/x", "x", true},
        {"**/x", "a/x", true},
        {"**/x", "a/b/x", true},
        {"**/x", "ax", false},
        {"a/**", "a/x", true},
        {"a/**", "a/x/y", true},
        {"a/**", "a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"a**b", "a/x/b", true},  // "**" elsewhere is "*"
        {"docs\\*.md", "docs/x.md", true},
        {"[abc]", "b", true},
        {"[a-c]x", "cx", true},
        {"[a-c]", "d", false},
        {"[!a-c]", "d", true},
        {"[!a]", "/", true},
        {"[^a]", "a", false},
        {"[]]", "]", true},
        {"[-a]", "-", true},
        {"[a-]", "-", true},
        {"{a,b}.txt", "b.txt", true},
        {"{a,b}.txt", "c.txt", false},
        {"x{,.txt}", "x", false},  // the empty alternative is dropped
        {"x{,.txt}", "x.txt", true},
        {"{a,{b,c}d}", "cd", true},
        {"{**/a,b}", "x/a", true},
        {"a,b", "a,b", true},
        {"/a", "/a", true},
        {"/a", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(Glob, MalformedPatternsGiveTheirReason) {
    const struct {
        std::string pattern;
        std::string reason;
    } cases[] = {
        {"a[b", "unclosed character class; missing ']'"},
        {"[z-a]", "invalid range; 'z' > 'a'"},
        {"a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
        {"{a,b", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
        {std::string(101, '{') + std::string(101, '}'), "alternate groups nested too deeply"},
    };
    for (const auto& c : cases) {
        auto g = Glob::compile(c.pattern);
        // This must be an ASSERT, because std::get below would throw if the pattern had compiled.
        ASSERT_TRUE(std::holds_alternative<std::string>(g)) << c.pattern;
        EXPECT_EQ(std::get<std::string>(g), c.reason);
    }
    // The nesting limit is inclusive: 100 levels compile, and the 101 in the table above do not.
    EXPECT_TRUE(std::holds_alternative<Glob>(Glob::compile(std::string(100, '{') + "a" + std::string(100, '}'))));
}

TEST(Glob, ManyStarsStayLinear) {
    // A backtracking matcher would take exponential time here.
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    // The text has no "b", so the match can only fail, and a backtracking matcher would first try
    // the many ways of sharing 4000 letters among 30 stars.
    EXPECT_FALSE(glob_matches(pattern + "b", std::string(4000, 'a')));
}

}  // namespace
}  // namespace halvenor::vfs::detail
