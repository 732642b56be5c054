// The fetch against a local HTTP server: redirects, caps, gzip, headers and the address rules.
#include <gtest/gtest.h>

#include "http_tool/client.h"
#include "http_tool/fetch.h"
#include "support/local_server.h"

namespace halvenor::testing {
namespace {

using http_tool::FetchPolicy;
using http_tool::FetchRequest;

const unsigned char kGzip[] = {31,  139, 8,   0,   0,  0,   0,   0,   2,   3,   179, 41,  176, 203, 72, 205,
                               201, 201, 87,  176, 73, 205, 181, 75,  175, 202, 44,  176, 209, 7,   50, 20,
                               202, 243, 139, 114, 82, 108, 244, 11,  236, 108, 70,  229, 71,  229, 71, 229,
                               71,  229, 135, 169, 60, 0,   227, 203, 84,  103, 0,   5,   0,   0};

std::string route(const SeenRequest& r, int port) {
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    const std::string& t = r.target;
    if (t == "/ok") return http_response(200, "hello", "Content-Type: text/plain\r\n");
    if (t == "/html") return http_response(200, "<p>Hi <em>there</em></p>", "Content-Type: text/html\r\n");
    if (t == "/missing") return http_response(404, "nothing here");
    if (t.rfind("/big/", 0) == 0) return http_response(200, std::string(std::stoul(t.substr(5)), 'a'));
    if (t == "/accents") return http_response(200, "\xC3\xA9\xC3\xA9\xC3\xA9");
    if (t == "/gzip")
        return http_response(200, std::string(reinterpret_cast<const char*>(kGzip), sizeof kGzip),
                             "Content-Encoding: gzip\r\n");
    if (t == "/cookies") return http_response(200, "", "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Bin: caf\xE9\r\n");
    if (t == "/loop") return http_response(302, "", "Location: /loop\r\n");
    if (t.rfind("/to?", 0) == 0)
        return http_response(r.method == "POST" ? 303 : 302, "", "Location: " + t.substr(4) + "\r\n");
    if (t == "/keep") return http_response(307, "", "Location: " + self + "/echo\r\n");
    if (t == "/echo") {
        std::string out = r.method + "\n";
        for (const auto& [k, v] : r.headers) out += k + "=" + v + "\n";
        out += "body=" + r.body;
        return http_response(200, out);
    }
    return http_response(404, "");
}

class FetchTest : public ::testing::Test {
  protected:
    FetchTest() : server_([this](const SeenRequest& r) { return route(r, server_.port()); }) {
        client_ = *http_tool::HttpClient::build({.user_agent = "halvenor/1.0", .timeout_ms = 5000, .max_redirects = 5});
        policy_.allowed_domains = {"127.0.0.1"};
    }

    Result<http_tool::HttpFetchResult> get(const std::string& path, FetchRequest req = {}) {
        if (req.url.empty()) req.url = server_.url(path);
        return http_tool::fetch_blocking(*client_, policy_, req);
    }

    LocalServer server_;
    std::shared_ptr<http_tool::HttpClient> client_;
    FetchPolicy policy_;
};

TEST_F(FetchTest, StatusHeadersBodyAndText) {
    auto r = get("/html");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "<p>Hi <em>there</em></p>");
    EXPECT_EQ(r->text, std::optional<std::string>("Hi *there*\n"));
    EXPECT_EQ(r->headers["content-type"], "text/html");
    EXPECT_EQ(r->bytes, 24u);
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(json_compact(r->to_value()).substr(0, 8), R"({"body":)");

    FetchRequest no_text;
    no_text.extract_text = false;
    auto plain = get("/html", no_text);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->text.has_value());
    EXPECT_TRUE(plain->to_value()["text"].is_null());

    auto missing = get("/missing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "nothing here");
    EXPECT_EQ(missing->text, std::optional<std::string>("nothing here"));
}

TEST_F(FetchTest, BodyCapAndDecoding) {
    auto exact = get("/big/2097152");
    ASSERT_TRUE(exact.has_value()) << exact.error().text();
    EXPECT_EQ(exact->bytes, 2097152u);
    EXPECT_FALSE(exact->truncated);
    auto over = get("/big/2097153");
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->bytes, 2097152u);
    EXPECT_TRUE(over->truncated);
    EXPECT_EQ(over->body.size(), 2097152u);

    policy_.max_body_bytes = 3;  // cuts the second "é" in half
    auto cut = get("/accents");
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->bytes, 3u);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->body, "\xC3\xA9\xEF\xBF\xBD");

    policy_.max_body_bytes = 1 << 20;
    auto gz = get("/gzip");
    ASSERT_TRUE(gz.has_value()) << gz.error().text();
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += "<p>hello <em>gzip</em> world</p>";
    EXPECT_EQ(gz->body, expected);
    EXPECT_EQ(gz->bytes, expected.size());
    // The reported headers describe the decoded body, not the compressed one.
    EXPECT_EQ(gz->headers.count("content-encoding"), 0u);
    EXPECT_EQ(gz->headers.count("content-length"), 0u);
}

TEST_F(FetchTest, ResponseHeaders) {
    auto r = get("/cookies");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->headers["set-cookie"], "b=2");
    EXPECT_EQ(r->headers.count("x-bin"), 0u);  // a value that is not visible ASCII is skipped
}

TEST_F(FetchTest, RequestMethodHeadersAndBody) {
    FetchRequest req;
    req.method = "post";
    req.headers = {{"X-Test", "yes"}, {"Accept", "text/plain"}};
    req.body = "payload";
    auto r = get("/echo", req);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body.substr(0, 5), "POST\n");
    EXPECT_NE(r->body.find("x-test=yes\n"), std::string::npos);
    EXPECT_NE(r->body.find("accept=text/plain\n"), std::string::npos);
    EXPECT_NE(r->body.find("user-agent=halvenor/1.0\n"), std::string::npos);
    EXPECT_NE(r->body.find("body=payload"), std::string::npos);
    EXPECT_EQ(r->body.find("content-type="), std::string::npos);  // no form label the caller did not give

    req.headers = {{"Content-Type", "application/json"}};
    auto typed = get("/echo", req);
    ASSERT_TRUE(typed.has_value());
    EXPECT_NE(typed->body.find("content-type=application/json\n"), std::string::npos);

    auto plain = get("/echo");
    ASSERT_TRUE(plain.has_value());
    EXPECT_NE(plain->body.find("accept=*/*\n"), std::string::npos);

    struct Bad {
        std::string method;
        std::pair<std::string, std::string> header;
        std::string error;
    };
    const Bad bad[] = {
        {"GE T", {"X", "1"}, "invalid argument: invalid HTTP method"},
        {"GET", {"X-A", "1\r\nInjected: yes"}, "builder error: invalid HTTP header value"},
        {"GET", {"Bad Name", "1"}, "builder error: invalid HTTP header name"},
        {"GET", {"X:Y", "1"}, "builder error: invalid HTTP header name"},
    };
    for (const auto& b : bad) {
        FetchRequest q;
        q.method = b.method;
        q.headers = {b.header};
        auto e = get("/echo", q);
        ASSERT_FALSE(e.has_value()) << b.error;
        EXPECT_EQ(e.error().text().substr(0, b.error.size()), b.error);
    }
}

TEST_F(FetchTest, RedirectsAreFollowedAndRechecked) {
    const std::string self = "http://127.0.0.1:" + std::to_string(server_.port());
    auto ok = get("/to?/ok");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");

    auto loop = get("/loop");
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().text(), "error following redirect: too many redirects for url (" + self + "/loop)");

    auto scheme = get("/to?file:///etc/passwd");
    ASSERT_FALSE(scheme.has_value());
    EXPECT_EQ(scheme.error().text(), "policy violation: scheme 'file' is not allowed");

    const std::string other = "http://localhost:" + std::to_string(server_.port());
    auto host = get("/to?" + other + "/ok");
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().text(), "policy violation: domain 'localhost' is not on the allowlist");

    // A 303 after POST becomes a GET without the body; a 307 keeps both.
    FetchRequest post;
    post.method = "POST";
    post.body = "data";
    auto after303 = get("/to?/echo", post);
    ASSERT_TRUE(after303.has_value());
    EXPECT_EQ(after303->body.substr(0, 4), "GET\n");
    EXPECT_NE(after303->body.find("body="), std::string::npos);
    EXPECT_EQ(after303->body.find("body=data"), std::string::npos);
    auto after307 = get("/keep", post);
    ASSERT_TRUE(after307.has_value());
    EXPECT_EQ(after307->body.substr(0, 5), "POST\n");
    EXPECT_NE(after307->body.find("body=data"), std::string::npos);

    // Credentials do not follow a redirect to another origin.
    policy_.allowed_domains = {"127.0.0.1", "localhost"};
    FetchRequest auth;
    auth.headers = {{"Authorization", "Bearer s3cret"}};
    auto cross = get("/to?" + other + "/echo", auth);
    ASSERT_TRUE(cross.has_value()) << cross.error().text();
    EXPECT_EQ(cross->body.find("s3cret"), std::string::npos);
    auto same = get("/to?/echo", auth);
    ASSERT_TRUE(same.has_value());
    EXPECT_NE(same->body.find("authorization=Bearer s3cret"), std::string::npos);
}

TEST_F(FetchTest, AddressRules) {
    // Loopback by any spelling is refused unless named exactly; "*" does not name it.
    policy_.allowed_domains = {"*"};
    for (const std::string host : {"127.0.0.1", "2130706433", "0x7f.1", "localhost"}) {
        FetchRequest q;
        q.url = "http://" + host + ":" + std::to_string(server_.port()) + "/ok";
        auto r = http_tool::fetch_blocking(*client_, policy_, q);
        ASSERT_FALSE(r.has_value()) << host;
        EXPECT_EQ(r.error().kind(), ErrorKind::PolicyViolation) << host;
        EXPECT_NE(r.error().text().find("is not public"), std::string::npos) << r.error().text();
    }
    policy_.allowed_domains = {"127.0.0.1"};
    FetchRequest numeric;
    numeric.url = "http://2130706433:" + std::to_string(server_.port()) + "/ok";
    auto r = http_tool::fetch_blocking(*client_, policy_, numeric);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, "hello");
    policy_.allowed_domains = {"localhost"};
    FetchRequest named;
    named.url = "http://LOCALHOST:" + std::to_string(server_.port()) + "/ok";
    auto n = http_tool::fetch_blocking(*client_, policy_, named);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    // Blocked before allowed, and the shown host is lower case.
    policy_.blocked_domains = {" LocalHost "};
    auto b = http_tool::fetch_blocking(*client_, policy_, named);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(), "policy violation: domain 'localhost' is blocked");
}

TEST_F(FetchTest, ErrorsNeverShowCredentials) {
    FetchRequest q;
    q.url = "http://user:hunter2@127.0.0.1:1/x#frag";
    auto r = http_tool::fetch_blocking(*client_, policy_, q);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Http);
    EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("for url (http://127.0.0.1:1/x)"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace halvenor::testing
