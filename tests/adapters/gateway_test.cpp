// The browser's gateway spoken to as a browser would: its run origin serving the workspace, and
// its proxy (plain requests and CONNECT tunnels) under the fetch tool's rules, against a loopback
// server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "adapters/gateway.h"
#include "support/adapter_fixture.h"
#include "support/local_server.h"
#include "vfs/workspace.h"

namespace halvenor::adapters::testing {
namespace {

using halvenor::testing::http_response;
using halvenor::testing::LocalServer;
using halvenor::testing::SeenRequest;

// Sends the bytes to the gateway and reads until it closes.
std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // This is no HTTP status line, so a failed connect shows as a plain mismatch in the
        // caller's next check.
        return "(connect failed)";
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    // Reading stops at end of stream or on an error, so the call returns only once the other side
    // closes.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body(const std::string& response) {
    // The first blank line ends the headers: in "HTTP/1.1 200 OK\r\n\r\nhi" it is found at 15 and
    // the body starts at 19. Without a blank line the body is empty.
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

class GatewayTest : public AdapterKernelTest {
  protected:
    void SetUp() override {
        AdapterKernelTest::SetUp();
        ASSERT_TRUE(kernel_->vfs_write("default", "site/a b.html", "<p>page</p>").has_value());
        ASSERT_TRUE(kernel_->vfs_write("default", "site/index.html", "<p>index</p>").has_value());
        // Made on the disk directly, not through the kernel: the link sits in the workspace while
        // its target lies outside. It needs the site directory, which the writes above create.
        fs::create_symlink("/etc/passwd", workspace() / "site" / "out.txt");
    }
    std::unique_ptr<BrowserGateway> start(BrowserNetwork net) {
        auto g = BrowserGateway::start(*kernel_->session("default")->vfs, std::move(net));
        // EXPECT rather than ASSERT, because ASSERT returns void and this function has a result. A
        // failed start is recorded here and comes back as null.
        EXPECT_TRUE(g.has_value());
        if (!g) return nullptr;
        (*g)->serve(-1);
        return std::move(*g);
    }
    // Asks as a browser asks a proxy, with the whole URL as the request target. The Host header is
    // a dummy, so the target alone has to decide where the request goes.
    std::string get(BrowserGateway& g, const std::string& url) {
        return exchange(g.port(), "GET " + url + " HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n");
    }

    // Echoes the request line and headers it received as the response body, so a test can read
    // from the client's side what the gateway really passed on.
    LocalServer server_{[](const SeenRequest& r) {
        std::string seen = r.method + " " + r.target;
        for (const auto& [k, v] : r.headers) seen += "\n" + k + ": " + v;
        return http_response(200, seen, "Content-Type: text/plain\r\n");
    }};
};

TEST_F(GatewayTest, RunOriginServesTheWorkspaceOnly) {
    auto g = start({});
    ASSERT_TRUE(g);
    const std::string origin = g->origin();
    // The .invalid top-level domain is reserved and never resolves in DNS, so the run origin means
    // something only to a client that goes through this gateway.
    ASSERT_TRUE(origin.starts_with("http://run-") && origin.ends_with(".halvenor.invalid")) << origin;
    EXPECT_EQ(g->workspace_url("site/a b.html"), origin + "/site/a%20b.html");

    auto page = get(*g, g->workspace_url("site/a b.html"));
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    EXPECT_NE(page.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_EQ(body(page), "<p>page</p>");
    EXPECT_EQ(body(get(*g, origin + "/site/")), "<p>index</p>");

    struct Case {
        std::string url;
        std::string status;
    };
    const Case refused[] = {
        {origin + "/missing.html", "HTTP/1.1 404 Not Found"},
        {origin + "/site/out.txt", "HTTP/1.1 403 Forbidden"},  // a link out of the workspace
        {origin + "/%2e%2e/%2e%2e/etc/passwd", "HTTP/1.1 404 Not Found"},  // dot segments stay below the root
        {origin + "/site/a%00b", "HTTP/1.1 400 Bad Request"},
        {"file:///etc/passwd", "HTTP/1.1 400 Bad Request"},
        {"ftp://x/", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : refused) {
        const auto r = get(*g, c.url);
        EXPECT_EQ(status_line(r), c.status) << c.url;
        // A passwd file starts with the root entry, so this catches leaked content even if the
        // status line looks right.
        EXPECT_EQ(r.find("root:"), std::string::npos) << c.url;
    }
    // A direct visitor reaches the workspace only by its secret name.
    EXPECT_EQ(status_line(exchange(g->port(), "GET /site/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
              "HTTP/1.1 400 Bad Request");
    const std::string host = origin.substr(7);
    EXPECT_EQ(body(exchange(g->port(), "GET /site/index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n")),
              "<p>index</p>");
    EXPECT_EQ(status_line(exchange(g->port(), "POST " + origin + "/site/index.html HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(GatewayTest, ProxyAppliesTheNetworkRules) {
    const std::string url = server_.url("/x?q=1");
    struct Case {
        BrowserNetwork net;
        std::string status;
        std::string why;
    };
    const Case cases[] = {
        {{false, {{"127.0.0.1"}, {}, 10}}, "HTTP/1.1 403 Forbidden", "lacks capability allow_net"},
        {{true, {{"*"}, {}, 10}}, "HTTP/1.1 403 Forbidden", "address 127.0.0.1 of host '127.0.0.1' is not public"},
        {{true, {{"example.org"}, {}, 10}}, "HTTP/1.1 403 Forbidden", "is not on the allowlist"},
        {{true, {{"127.0.0.1"}, {"127.0.0.1"}, 10}}, "HTTP/1.1 403 Forbidden", "is blocked"},
        {{true, {{"127.0.0.1"}, {}, 10}}, "HTTP/1.1 200 X", "GET /x?q=1"},
    };
    for (const auto& c : cases) {
        auto g = start(c.net);
        ASSERT_TRUE(g);
        // Has to come before the request: target_failure() is then set for a refusal and stays
        // empty for the forwarded case.
        g->watch_target(url);
        const auto r = get(*g, url);
        EXPECT_EQ(status_line(r), c.status) << c.why;
        EXPECT_NE(r.find(c.why), std::string::npos) << r;
        EXPECT_EQ(g->target_failure().has_value(), c.status != "HTTP/1.1 200 X") << c.why;
    }
    // What was meant for the proxy does not travel on; the exchange is one request.
    auto g = start({true, {{"127.0.0.1"}, {}, 10}});
    const auto r = get(*g, url);
    // The body is the server's echo. get() sent Proxy-Connection: keep-alive and no Connection
    // header, so neither check can be met by the client's own bytes passing through unchanged.
    EXPECT_EQ(r.find("proxy-connection"), std::string::npos) << r;
    EXPECT_NE(r.find("connection: close"), std::string::npos) << r;
}

TEST_F(GatewayTest, TunnelsAreCheckedLikeRequests) {
    const std::string authority = "127.0.0.1:" + std::to_string(server_.port());
    // The tunnelled request goes out in the same send as the CONNECT, so bytes that arrive early
    // must be passed into an open tunnel and dropped for a refused one. Its Connection: close lets
    // exchange() reach the end of the stream.
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                "\r\n\r\nGET /inside HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto open = start({true, {{"127.0.0.1"}, {}, 10}});
    const auto through = exchange(open->port(), request);
    EXPECT_EQ(status_line(through), "HTTP/1.1 200 Connection Established");
    EXPECT_NE(through.find("GET /inside"), std::string::npos) << through;

    auto closed = start({true, {{"*"}, {}, 10}});
    // A CONNECT names only host and port, never a path, so the refusal has to be tied to this page
    // by its authority alone.
    closed->watch_target("https://" + authority + "/page");
    const auto refused = exchange(closed->port(), request);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(refused.find("GET /inside"), std::string::npos);
    ASSERT_TRUE(closed->target_failure().has_value());
    EXPECT_NE(closed->target_failure()->find("is not public"), std::string::npos);
    // The run origin has no tunnel.
    const std::string host = closed->origin().substr(7);
    EXPECT_EQ(status_line(exchange(closed->port(), "CONNECT " + host + ":443 HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 400 Bad Request");
}

}  // namespace
}  // namespace halvenor::adapters::testing
