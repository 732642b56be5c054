// The URL parser gives the host a browser would connect to.
#include <gtest/gtest.h>

#include "http_tool/url.h"

namespace halvenor::http_tool {
namespace {

TEST(Url, HostsAndSerialisation) {
    struct Case {
        const char* in;
        const char* host;
        const char* href;
    };
    const Case cases[] = {
        {"http://EXAMPLE.com", "example.com", "http://example.com/"},
        {"HTTP://Example.COM:80/A?B#C", "example.com", "http://example.com/A?B#C"},
        {"http://2130706433/", "127.0.0.1", "http://127.0.0.1/"},
        {"http://0x7f.1/", "127.0.0.1", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "127.0.0.1", "http://127.0.0.1/"},
        {"http://127.1/", "127.0.0.1", "http://127.0.0.1/"},
        {"http://0x7F000001./", "127.0.0.1", "http://127.0.0.1/"},
        {"http://%31%32%37.0.0.1/", "127.0.0.1", "http://127.0.0.1/"},
        {"http://ex%41mple.com/", "example.com", "http://example.com/"},
        {"http://[::1]:8080/x", "[::1]", "http://[::1]:8080/x"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]", "http://[::1]/"},
        {"http://[::FFFF:127.0.0.1]/", "[::ffff:7f00:1]", "http://[::ffff:7f00:1]/"},
        {"http://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", "http://[2001:db8::1:0:0:1]/"},
        {"http://bücher.de/", "xn--bcher-kva.de", "http://xn--bcher-kva.de/"},
        {"http://B%C3%9Ccher.de/", "xn--bcher-kva.de", "http://xn--bcher-kva.de/"},
        {"https://user:pa%20ss@host.com:443/a/../b/./c?q=1 2#f", "host.com",
         "https://user:pa%20ss@host.com/b/c?q=1%202#f"},
        {"  http://a.com/\t b  ", "a.com", "http://a.com/%20b"},
        {"http:\\\\a.com\\x\\..\\y", "a.com", "http://a.com/y"},
        {"http:a.com/p", "a.com", "http://a.com/p"},
        {"http://a.com/é?é#é", "a.com", "http://a.com/%C3%A9?%C3%A9#%C3%A9"},
        {"https://a.com:8443", "a.com", "https://a.com:8443/"},
        {"file:///etc/passwd", "", "file:///etc/passwd"},
        {"mailto:a@b?subject=x y#top", "", "mailto:a@b?subject=x%20y#top"},
        {"foo://h?q#f", "h", "foo://h?q#f"},
        {"foo://h#f", "h", "foo://h#f"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.in);
        ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().text();
        EXPECT_EQ(u->host, c.host) << c.in;
        EXPECT_EQ(u->href(), c.href) << c.in;
    }
    auto ip = parse_url("http://0x7f.1/");
    EXPECT_EQ(ip->host_kind, HostKind::Ipv4);
    EXPECT_EQ(parse_url("http://[::1]/")->ip_text(), "::1");
    EXPECT_EQ(parse_url("mailto:a@b")->scheme, "mailto");
    EXPECT_EQ(parse_url("mailto:a@b")->host_kind, HostKind::None);
}

TEST(Url, CredentialsNeverInRedactedForm) {
    auto u = parse_url("https://user:secret@host.com/p?q#frag");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->redacted(), "https://host.com/p?q");
    EXPECT_EQ(u->username, "user");
    EXPECT_EQ(u->password, "secret");
}

TEST(Url, Failures) {
    struct Case {
        const char* in;
        const char* error;
    };
    const Case cases[] = {
        {"", "relative URL without a base"},
        {"/relative", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://user@/", "empty host"},
        {"http://a.com:99999/", "invalid port number"},
        {"http://a.com:8x/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://foo.09/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://a b.com/", "invalid domain character"},
        {"http://a%00b.com/", "invalid domain character"},
        {"http://a%2fb.com/", "invalid domain character"},
        {"http://%FF.com/", "invalid international domain name"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.in);
        ASSERT_FALSE(u.has_value()) << c.in << " gave " << u->href();
        EXPECT_EQ(u.error().text(), std::string("invalid argument: ") + c.error) << c.in;
    }
}

TEST(Url, References) {
    auto base = parse_url("http://a.com:81/x/y?q#f");
    ASSERT_TRUE(base.has_value());
    struct Case {
        const char* ref;
        const char* href;
    };
    const Case cases[] = {
        {"../z", "http://a.com:81/z"},       {"z", "http://a.com:81/x/z"},
        {"/abs", "http://a.com:81/abs"},     {"?k", "http://a.com:81/x/y?k"},
        {"#g", "http://a.com:81/x/y?q#g"},   {"//b.com/p", "http://b.com/p"},
        {"https://c.com", "https://c.com/"}, {"http:other", "http://a.com:81/x/other"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.ref, *base);
        ASSERT_TRUE(u.has_value()) << c.ref << ": " << u.error().text();
        EXPECT_EQ(u->href(), c.href) << c.ref;
    }

    // A file base lends its host, path and query but has no credentials or port.
    auto file_base = parse_url("file://h/x/y?q#f");
    ASSERT_TRUE(file_base.has_value());
    const Case file_cases[] = {
        {"z", "file://h/x/z"},      {"?k", "file://h/x/y?k"}, {"#g", "file://h/x/y?q#g"},
        {"/abs", "file://h/abs"},   {"", "file://h/x/y?q"},   {"//other/p", "file://other/p"},
    };
    for (const auto& c : file_cases) {
        auto u = parse_url(c.ref, *file_base);
        ASSERT_TRUE(u.has_value()) << c.ref << ": " << u.error().text();
        EXPECT_EQ(u->href(), c.href) << c.ref;
    }
}

}  // namespace
}  // namespace halvenor::http_tool
