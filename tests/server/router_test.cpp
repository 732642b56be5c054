// The daemon's pure half: bind addresses, the local-caller checks, CORS, limits and routes.
#include "support/mcp_fixture.h"
#include "server/server.h"

namespace halvenor::testing {
namespace {

using server::HttpRequest;
using server::HttpResponse;

// Adds no header of its own, so a test that leaves out Host sends a request without one. The
// fields not set here keep their defaults until a test changes them.
HttpRequest make(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                 std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// A row that parses is also printed back, so the text form must survive the round trip. Port 0 is
// accepted and 65536 is not, the port is required, an IPv6 address needs its brackets, and a name
// such as localhost is not resolved.
TEST(BindAddress, Parses) {
    struct Case {
        const char* text;
        const char* shown;  // "" when it must fail
        // Compared only for rows that parse; in the failing rows the value has no effect.
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:7420", "127.0.0.1:7420", true},
        {"127.0.0.1:0", "127.0.0.1:0", true},
        {"[::1]:8080", "[::1]:8080", true},
        {"0.0.0.0:80", "0.0.0.0:80", false},
        {"[::]:80", "[::]:80", false},
        {"localhost:7420", "", false},
        {"127.0.0.1", "", false},
        {"127.0.0.1:65536", "", false},
        {"127.0.0.1:-1", "", false},
        {"01.2.3.4:1", "", false},
        {"[::1]", "", false},
        {"::1:80", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        auto a = server::parse_bind_address(c.text);
        if (*c.shown == '\0') {
            // ASSERT, because the next line reads error(), which is there only when parsing
            // failed.
            ASSERT_FALSE(a.has_value()) << c.text;
            // One message covers the whole failing set, whether the port, the brackets or the
            // address is wrong.
            EXPECT_EQ(a.error().text(), "invalid argument: invalid bind address: invalid socket address syntax");
        } else {
            ASSERT_TRUE(a.has_value()) << c.text;
            EXPECT_EQ(a->text(), c.shown);
            EXPECT_EQ(a->loopback(), c.loopback) << c.text;
        }
    }
}

// Calls server::handle() directly with no socket between, so a test can set header lists and body
// flags that a real client could hardly produce on demand. The kernel comes from BootedKernel's
// set-up.
class RouterTest : public McpTest {
  protected:
    // config_ is passed on each call, so a change made in a test body applies from its next
    // request on.
    HttpResponse send(HttpRequest req) { return rt_.block_on(server::handle(*kernel_, std::move(req), config_)); }
    HttpResponse post(const std::string& path, std::string body, const char* type = "application/json") {
        HttpRequest r = make("POST", path, {{"host", "127.0.0.1:7420"}}, std::move(body));
        // A null type sends no Content-Type header at all, which one of the 415 rows relies on.
        if (type) r.headers.emplace_back("content-type", type);
        return send(std::move(r));
    }
    // With a loopback Host unless the headers name one.
    HttpResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpRequest r = make("GET", path, std::move(headers));
        if (!r.header("host")) r.headers.emplace_back("host", "127.0.0.1:7420");
        return send(std::move(r));
    }
    // Turns an absent header into visible text, so that it differs from an empty value and a
    // failed comparison prints something readable.
    static std::string header(const HttpResponse& r, const char* name) {
        const std::string* v = r.header(name);
        return v ? *v : "<none>";
    }
    // Starts without a token, so the other tests are judged by Host and Origin alone.
    server::RouterConfig config_{std::nullopt, "127.0.0.1"};
};

TEST_F(RouterTest, RpcRoutes) {
    // The third path shows that the query string plays no part in choosing the route.
    for (const char* path : {"/mcp", "/rpc", "/mcp?x=1"}) {
        auto r = post(path, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
        EXPECT_EQ(r.status, 200u) << path;
        // The keys come back sorted, id before jsonrpc, although the request sent them the other
        // way round; the exact comparison depends on that order.
        EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
        EXPECT_EQ(header(r, "content-type"), "application/json");
    }
    // All three bodies are valid JSON but call for no reply: a notification without an id, an
    // array and a bare number. They get 202 and an empty object, not an error.
    for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "[1,2]", "7"}) {
        auto r = post("/mcp", body);
        EXPECT_EQ(r.status, 202u) << body;
        EXPECT_EQ(r.body, "{}");
        EXPECT_EQ(header(r, "content-type"), "application/json");
    }
    // Parameters after the media type are ignored, and on the next line a +json suffix counts as
    // JSON.
    EXPECT_EQ(post("/mcp", "{}", "application/json; charset=utf-8").status, 202u);
    EXPECT_EQ(post("/mcp", "{}", "application/vnd.api+json").status, 202u);

    struct Bad {
        const char* type;
        std::string body;
        unsigned status;
        std::string text;
    };
    // The 415 rows carry a valid body, so only the type can refuse them. The columns count bytes
    // from 1: the truncated object has 8 characters, so its end is reported at column 9. The
    // 3000000 spaces would be a 400 if they were parsed, so their 413 shows that the size is
    // checked first.
    const Bad bad[] = {
        {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {nullptr, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"id":1,)", 400,
         "Failed to parse the request body as JSON: syntax error while parsing object key - unexpected end of input; "
         "expected string literal at line 1 column 9"},
        // The reader's diagnosis quotes what it read: invalid bytes and control characters come back escaped.
        {"application/json", "{\"a\":\"\xff\x01\xc3\xa9\"}", 400,
         "Failed to parse the request body as JSON: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte; last read: '\"\\xff' at line 1 column 7"},
        {"application/json", "\"\x01\"", 400,
         "Failed to parse the request body as JSON: syntax error while parsing value - invalid string: control "
         "character U+0001 (SOH) must be escaped to \\u0001; last read: '\"<U+0001>' at line 1 column 2"},
        {"application/json", std::string(3000000, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& b : bad) {
        auto r = post("/mcp", b.body, b.type);
        EXPECT_EQ(r.status, b.status) << b.text;
        // These failures are bare text and not JSON-RPC error objects, as the content type below
        // confirms.
        EXPECT_EQ(r.body, b.text);
        EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
    }
    // An id is echoed as it was sent, beyond 64 bits too.
    auto big = post("/rpc", R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})");
    // This id is 2^64, one more than an unsigned 64-bit integer holds, so rounding it through a
    // double would change the digits.
    EXPECT_EQ(big.body, R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})");

    HttpRequest cut = make("POST", "/rpc", {{"content-type", "application/json"}, {"host", "localhost"}}, "{}");
    // The body is short and valid, so the flag set below is the only thing that can cause the
    // refusal.
    cut.body_too_long = true;
    EXPECT_EQ(send(cut).status, 413u);
    HttpRequest broken = make("POST", "/rpc", {{"content-type", "application/json"}, {"host", "localhost"}}, "{}");
    broken.body_error = "partial message";
    EXPECT_EQ(send(broken).body, "Failed to buffer the request body: partial message");
}

TEST_F(RouterTest, RestRoutesAndFallbacks) {
    auto health = get("/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, R"({"ok":true,"service":"halvenor"})");

    auto info = get("/v1/info");
    EXPECT_EQ(info.status, 200u);
    auto v = Json::parse(info.body);
    EXPECT_EQ(v["name"], "halvenor");
    EXPECT_EQ(v["version"], "1.0.0");
    // ASSERT, because the next line indexes the first session.
    ASSERT_EQ(v["sessions"].size(), 1u);
    EXPECT_EQ(v["sessions"][0]["id"], "default");
    // Checked on the raw text, since parsing would hide the key order: the first 10 characters
    // show that boot_ms leads the sorted object.
    EXPECT_EQ(info.body.substr(0, 10), R"({"boot_ms")");

    // The adapters route is covered with a configuration of its own in adapters_route_test.cpp.
    auto adapters = get("/v1/adapters");
    EXPECT_EQ(adapters.status, 200u);
    // The 14 characters end inside the first element, so an empty list would fail here.
    EXPECT_EQ(adapters.body.substr(0, 14), R"({"adapters":[{)");

    // A known path with the wrong method gives 405 and names the right one in Allow; an unknown
    // path gives 404. Paths are case-sensitive, so /MCP is unknown.
    auto wrong = get("/mcp");
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(header(wrong, "allow"), "POST");
    EXPECT_EQ(wrong.body, "");
    EXPECT_EQ(post("/health", "{}").status, 405u);
    auto missing = get("/nothing");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "");
    EXPECT_EQ(get("/MCP").status, 404u);
    EXPECT_NE(header(missing, "vary").find("origin"), std::string::npos);

    // The body is empty, so the refusal rests on the declared length alone, and its text differs
    // from the one for a body that fails while being buffered.
    HttpRequest huge = make("GET", "/health", {{"content-length", "9000000"}, {"host", "localhost"}});
    auto r = send(huge);
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "length limit exceeded");
    // 8388608 is exactly 8 MiB and still passes; the 404 proves that the request got as far as
    // routing. The 3000000-byte body refused in RpcRoutes is below this, so /mcp has a lower limit
    // of its own.
    HttpRequest limit = make("POST", "/nothing", {{"content-length", "8388608"}, {"host", "localhost"}});
    EXPECT_EQ(send(limit).status, 404u);
}

// Rows without a Host get a loopback one from get(), so they test Origin alone. A missing Origin
// is accepted, a missing Host is not.
TEST_F(RouterTest, OnlyLocalCallers) {
    struct Case {
        // A list of pairs and not a map, because the rows with a repeated header need both copies
        // in order.
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const Case cases[] = {
        {{{"host", "localhost:7420"}}, 200},
        {{{"host", "127.0.0.1"}}, 200},
        {{{"host", "127.9.9.9:1"}}, 200},
        {{{"host", "[::1]:7420"}}, 200},
        {{{"host", "LOCALHOST"}}, 200},
        {{{"host", "evil.example:7420"}}, 403},
        {{{"host", "127.0.0.1.evil.example"}}, 403},
        {{{"host", "localhost"}, {"origin", "http://localhost:3000"}}, 200},
        {{{"origin", "http://127.0.0.1"}}, 200},
        {{{"origin", "http://[::1]:8080"}}, 200},
        {{{"origin", "http://evil.example"}}, 403},
        {{{"origin", "http://localhost.evil.example"}}, 403},
        {{{"origin", "https://localhost"}}, 403},
        {{{"origin", "null"}}, 403},
        // No Host at all, or a second Host or Origin, is refused like a foreign one.
        {{{"host", ""}}, 403},
        {{{"host", "127.0.0.1"}, {"host", "evil.example"}}, 403},
        {{{"host", "evil.example"}, {"host", "127.0.0.1"}}, 403},
        {{{"host", "localhost"}, {"host", "localhost"}}, 403},
        {{{"origin", "http://localhost"}, {"origin", "http://evil.example"}}, 403},
        {{{"origin", "http://localhost"}, {"origin", "http://localhost"}}, 403},
    };
    for (const auto& c : cases) {
        auto r = get("/health", c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers.back().first << ": " << c.headers.back().second;
        // Refusals vary with the same headers as every other reply.
        EXPECT_EQ(header(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
    }
    // Built with make() and send(), since get() would add a Host.
    HttpRequest hostless = make("GET", "/health", {});
    auto refused = send(hostless);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "forbidden: host not allowed");
    // CORS echoes the allowed origin, never "*".
    auto r = get("/nothing", {{"origin", "http://localhost:3000"}});
    // The path is unknown, so this also shows that a 404 carries the CORS header.
    EXPECT_EQ(header(r, "access-control-allow-origin"), "http://localhost:3000");
    EXPECT_EQ(header(get("/health"), "access-control-allow-origin"), "<none>");

    // GET on this path gives 405, yet OPTIONS gives 200: a preflight is not held to the route's
    // own method.
    HttpRequest preflight = make("OPTIONS", "/mcp",
                                 {{"host", "127.0.0.1:7420"},
                                  {"origin", "http://127.0.0.1:5173"},
                                  {"access-control-request-method", "POST"}});
    auto pre = send(preflight);
    EXPECT_EQ(pre.status, 200u);
    EXPECT_EQ(header(pre, "access-control-allow-origin"), "http://127.0.0.1:5173");
    EXPECT_EQ(header(pre, "access-control-allow-methods"), "*");
    EXPECT_EQ(header(pre, "access-control-allow-headers"), "*");
}

// With a token set, a foreign Host no longer matters: server.example gets 200 when the token is
// right.
TEST_F(RouterTest, BearerToken) {
    config_.token = "s3cret-token";
    struct Case {
        const char* path;
        const char* auth;
        const char* host;
        unsigned status;
    };
    // /health stays open without a token. The scheme matches in either case, but the token must
    // match in full, so a longer one with the right beginning fails. An unknown path gives 401 and
    // not 404, so callers without the token can't learn which routes exist.
    const Case cases[] = {
        {"/health", nullptr, "anything.example", 200},
        {"/v1/info", nullptr, "localhost", 401},
        {"/v1/info", "Bearer wrong", "localhost", 401},
        {"/v1/info", "Bearer s3cret-token-longer", "localhost", 401},
        {"/v1/info", "Basic s3cret-token", "localhost", 401},
        {"/v1/info", "Bearer s3cret-token", "localhost", 200},
        {"/v1/info", "bearer s3cret-token", "server.example", 200},
        {"/nothing", nullptr, "localhost", 401},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h{{"host", c.host}};
        if (c.auth) h.emplace_back("authorization", c.auth);
        auto r = get(c.path, h);
        EXPECT_EQ(r.status, c.status) << c.path << " " << (c.auth ? c.auth : "-");
        if (r.status == 401) {
            EXPECT_EQ(header(r, "www-authenticate"), "Bearer");
            // Searches for the beginning shared by the configured token and the longer one sent,
            // so an echo of either would be caught.
            EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace halvenor::testing
