// Host patterns, the address rules and the pure text helpers of the fetch tool.
#include <gtest/gtest.h>

#include "http_tool/fetch.h"

namespace halvenor::http_tool {
namespace {

TEST(Policy, DomainPatterns) {
    struct Case {
        const char* host;
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"example.com", "*", true},
        {"example.com", "*.example.com", true},
        {"a.example.com", "*.example.com", true},
        {"b.a.example.com", "*.example.com", true},
        {"badexample.com", "*.example.com", false},
        {"example.org", "*.example.com", false},
        {"example.com", "  EXAMPLE.com ", true},
        {"Example.COM", "example.com", true},
        {"a.example.com", "example.com", false},
        {"example.com", "ex*.com", false},
        {"[::1]", "[::1]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(domain_matches(c.host, c.pattern), c.matches) << c.host << " ~ " << c.pattern;
}

TEST(Policy, HostChecksBlockedFirst) {
    FetchPolicy p{{"*.example.com"}, {" *.BAD.example.com "}, 10};
    EXPECT_TRUE(check_host("example.com", p).has_value());
    EXPECT_TRUE(check_host("a.example.com", p).has_value());
    EXPECT_EQ(check_host("x.bad.example.com", p).error().text(),
              "policy violation: domain 'x.bad.example.com' is blocked");
    EXPECT_EQ(check_host("other.org", p).error().text(),
              "policy violation: domain 'other.org' is not on the allowlist");
    FetchPolicy open{{}, {}, 10};
    EXPECT_TRUE(check_host("anything.org", open).has_value());
}

TEST(Policy, Addresses) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"8.8.8.8", true},
        {"93.184.216.34", true},
        {"127.0.0.1", false},
        {"127.255.1.2", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"0.0.0.0", false},
        {"100.64.0.1", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"::1", false},
        {"::", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"2001:4860:4860::8888", true},
        // blocks that embed or reach addresses that are not public
        {"64:ff9b::7f00:1", false},
        {"64:ff9b::808:808", false},
        {"64:ff9b:1::a00:1", false},
        {"2002:7f00:1::1", false},
        {"::127.0.0.1", false},
        {"::8.8.8.8", false},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.20.0.1", true},
        {"192.0.0.8", false},
        {"192.0.1.1", true},
        {"100.127.255.255", false},
        {"100.128.0.1", true},
        {"0.1.2.3", false},
        {"240.0.0.1", false},
        {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_public_address(c.address), c.is_public) << c.address;

    const FetchPolicy wildcard{{"*", "*.local"}, {}, 10};
    EXPECT_FALSE(address_allowed("127.0.0.1", "localhost", wildcard));
    EXPECT_FALSE(address_allowed("10.0.0.1", "x.local", wildcard));
    EXPECT_TRUE(address_allowed("8.8.8.8", "dns.google", wildcard));
    const FetchPolicy named{{"LOCALHOST", "127.0.0.1", "[::1]"}, {}, 10};
    EXPECT_TRUE(address_allowed("127.0.0.1", "localhost", named));
    EXPECT_TRUE(address_allowed("127.0.0.1", "127.0.0.1", named));
    EXPECT_TRUE(address_allowed("::1", "[::1]", named));
    EXPECT_FALSE(address_allowed("10.0.0.1", "intranet", named));
}

TEST(Policy, Tokens) {
    for (const char* t : {"GET", "POST", "M-SEARCH", "X!#$%&'*+.^_`|~1"}) EXPECT_TRUE(is_token(t)) << t;
    for (const char* t : {"", "GE T", "A\r\nB", "(x)", "a:b", "é"}) EXPECT_FALSE(is_token(t)) << t;
}

TEST(Text, StripTags) {
    EXPECT_EQ(strip_tags("<b>bold</b> and > x"), "bold and  x");
    EXPECT_EQ(strip_tags("a <unclosed tail"), "a ");
    EXPECT_EQ(strip_tags("&amp;<i>"), "&amp;");
}

TEST(Text, HtmlToText) {
    struct Case {
        std::string html;
        std::string text;
    };
    const Case cases[] = {
        {R"({"a": 1})", R"({"a": 1})"},
        {"a > b", "a > b"},
        {"", ""},
        {"<p>Hello <em>big</em> <strong>bold</strong> <code>x()</code> world</p>",
         "Hello *big* **bold** `x()` world\n"},
        {"<h1>Title</h1><p>One</p><p>Two</p>", "# Title\n\nOne\n\nTwo\n"},
        {"<ul><li>a</li><li>b</li></ul><ol><li>x</li><li>y</li></ol>", "* a\n* b\n\n1. x\n2. y\n"},
        {"<dl><dt>term</dt><dd>definition</dd></dl>", "*term*\n\ndefinition\n"},
        {"<pre>a  b\n  c</pre>", "a  b\n  c\n"},
        {"<p>x<br>y</p><script>alert(1)</script><style>p{}</style>", "x\ny\n"},
        {"<blockquote>quoted</blockquote>", "> quoted\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(Text, WrapsAtOneHundredColumns) {
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i % 10) + " ";
    const std::string text = html_to_text("<p>" + words + "</p>");
    std::size_t start = 0, lines = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        EXPECT_LE(end - start, 100u);
        EXPECT_GT(end - start, 90u * (text.find('\n', end + 1) != std::string::npos));
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 4u);  // 60 words of 5 letters and a blank: 16 a line
    // A non-ASCII text counts its characters, not its bytes.
    std::string accents;
    for (int i = 0; i < 30; ++i) accents += "ééé ";
    EXPECT_EQ(html_to_text("<p>" + accents + "</p>").find('\n'), 174u);  // 25 words: 99 columns, 174 bytes
}

}  // namespace
}  // namespace halvenor::http_tool
