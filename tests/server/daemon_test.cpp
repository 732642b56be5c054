// The daemon over real sockets on loopback: routes, keep-alive, limits, time-outs, the cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <map>

#include "support/mcp_fixture.h"
#include "server/server.h"

namespace halvenor::testing {
namespace {

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Reads one response (head and Content-Length body); "" when the peer closed first. Bytes of
// later pipelined responses stay in the connection's buffer.
std::map<int, std::string> g_pending;
std::string read_response(int fd, int timeout_ms = 5000) {
    std::string& data = g_pending[fd];
    char buf[65536];
    for (;;) {
        const auto head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t len = 0;
            auto cl = data.find("Content-Length: ");
            if (cl != std::string::npos && cl < head_end) len = std::stoul(data.substr(cl + 16));
            if (data.size() >= head_end + 4 + len) {
                std::string one = data.substr(0, head_end + 4 + len);
                data.erase(0, head_end + 4 + len);
                return one;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::exchange(data, {});
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::exchange(data, {});
        data.append(buf, static_cast<std::size_t>(n));
    }
}

std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& extra = "") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!body.empty() || method == "POST")
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

class DaemonTest : public McpTest {
  protected:
    int start(server::ServeOptions options = {}, const std::string& bind = "127.0.0.1:0") {
        auto ready = std::make_shared<std::promise<std::string>>();
        options.on_ready = [ready](const std::string& address) { ready->set_value(address); };
        auto done = result_;
        boost::asio::co_spawn(rt_.context(), server::serve_http(kernel_, bind, std::move(options)),
                              [done](std::exception_ptr, Result<void> r) { done->set_value(std::move(r)); });
        auto address = ready->get_future();
        if (address.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return -1;
        const std::string a = address.get();
        return std::stoi(a.substr(a.rfind(':') + 1));
    }
    Result<void> start_failure(server::ServeOptions options, const std::string& bind) {
        auto done = std::make_shared<std::promise<Result<void>>>();
        boost::asio::co_spawn(rt_.context(), server::serve_http(kernel_, bind, std::move(options)),
                              [done](std::exception_ptr, Result<void> r) { done->set_value(std::move(r)); });
        return done->get_future().get();
    }
    std::shared_ptr<std::promise<Result<void>>> result_ = std::make_shared<std::promise<Result<void>>>();
};

TEST_F(DaemonTest, RoutesOverOneKeptAliveConnection) {
    const int port = start();
    ASSERT_GT(port, 0);
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, request("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})") +
                     request("POST", "/rpc", R"({"jsonrpc":"2.0","method":"notifications/initialized"})") +
                     request("GET", "/health"));
    const std::string a = read_response(fd), b = read_response(fd), c = read_response(fd);
    ::close(fd);
    EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(a.find("\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}"), std::string::npos) << a;
    EXPECT_EQ(b.substr(0, 12), "HTTP/1.1 202");
    EXPECT_EQ(b.substr(b.size() - 6), "\r\n\r\n{}");
    EXPECT_NE(c.find(R"({"ok":true,"service":"halvenor"})"), std::string::npos) << c;
}

TEST_F(DaemonTest, ToolsOverHttp) {
    const int port = start();
    const int fd = connect_to(port);
    send_all(
        fd,
        request(
            "POST", "/mcp",
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vfs_write","arguments":{"path":"x.txt","content":"hi"}}})"));
    const std::string r = read_response(fd);
    ::close(fd);
    EXPECT_NE(r.find(R"("isError":false)"), std::string::npos) << r;
}

TEST_F(DaemonTest, Limits) {
    const int port = start();
    {
        // A declared length above the limit is answered before any body is sent.
        const int fd = connect_to(port);
        send_all(fd,
                 "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                 "Content-Length: 9000000\r\n\r\n");
        const std::string r = read_response(fd);
        ::close(fd);
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 413") << r;
        EXPECT_EQ(r.substr(r.size() - 21), "length limit exceeded");
    }
    {
        const int fd = connect_to(port);
        send_all(fd, request("POST", "/mcp", "[" + std::string(3000000, ' ') + "]"));
        const std::string r = read_response(fd);
        ::close(fd);
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 413") << r.substr(0, 200);
        EXPECT_NE(r.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
    }
    {
        const int fd = connect_to(port);
        send_all(fd, request("POST", "/mcp", "{", "Origin: http://evil.example\r\n"));
        const std::string r = read_response(fd);
        ::close(fd);
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 403");
    }
}

TEST_F(DaemonTest, TimeoutsAndConnectionCap) {
    server::ServeOptions options;
    options.max_connections = 2;
    options.header_timeout = std::chrono::milliseconds(1500);
    const int port = start(options);
    const std::string partial = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    // Two kept-alive connections fill the cap once their first request is answered.
    const int older = connect_to(port), newer = connect_to(port);
    for (int fd : {older, newer}) {
        send_all(fd, request("GET", "/health"));
        EXPECT_EQ(read_response(fd).substr(0, 15), "HTTP/1.1 200 OK");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A third caller is served; the connection idle the longest makes room for it.
    const int third = connect_to(port);
    send_all(third, partial);
    EXPECT_EQ(read_response(older, 2000), "");
    send_all(newer, partial);  // both remaining connections are now inside a request
    // Time for the daemon to read it: still idle, `newer` would make room for the next caller.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // With every slot busy, one more is answered 503, not reset.
    const int over = connect_to(port);
    send_all(over, request("GET", "/health"));
    const std::string busy = read_response(over, 2000);
    EXPECT_EQ(busy.substr(0, 12), "HTTP/1.1 503") << busy;
    EXPECT_NE(busy.find("Connection: close"), std::string::npos) << busy;

    // A request left unfinished is dropped at the header time-out, and its slot serves again.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_response(newer, 5000), "");
    EXPECT_EQ(read_response(third, 5000), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    for (int fd : {older, newer, third, over}) ::close(fd);
    // A timed-out connection's socket closes before its handler gives the slot back, so a caller
    // that comes at once may still be answered 503; the slot serves again right after.
    std::string served;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);;) {
        const int next = connect_to(port);
        send_all(next, request("GET", "/health"));
        served = read_response(next);
        ::close(next);
        if (served.rfind("HTTP/1.1 503", 0) != 0 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(served.substr(0, 15), "HTTP/1.1 200 OK");
}

// Hundreds of connections that stall in the head, drip bytes, send garbage or vanish with a reset,
// all reaching their time-outs together, while one client keeps being served. The daemon runs on
// a runtime of many threads, where two handlers of one connection could otherwise meet.
TEST_F(DaemonTest, SurvivesAdversarialConnections) {
    platform::Runtime net(8);
    server::ServeOptions options;
    options.max_connections = 2000;
    options.header_timeout = std::chrono::milliseconds(200);
    options.body_timeout = std::chrono::milliseconds(200);
    auto ready = std::make_shared<std::promise<std::string>>();
    options.on_ready = [ready](const std::string& address) { ready->set_value(address); };
    boost::asio::co_spawn(net.context(), server::serve_http(kernel_, "127.0.0.1:0", std::move(options)),
                          boost::asio::detached);
    auto address = ready->get_future();
    ASSERT_EQ(address.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::string a = address.get();
    const int port = std::stoi(a.substr(a.rfind(':') + 1));

    const std::string kinds[] = {
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n",                                       // half-open head
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{",  // short body
        "\x16\x03\x01\x02\x00garbage\r\n\r\n",                                                // not HTTP
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",                                   // read nothing of the reply
    };
    std::vector<int> open;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_to(port);
            ASSERT_GE(fd, 0) << "round " << round << " connection " << i;
            send_all(fd, kinds[i % 4]);
            if (i % 5 == 0) {
                // Abruptly closed: a reset instead of an orderly end.
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(fd);
            } else {
                open.push_back(fd);
            }
        }
        // Meanwhile an ordinary client is answered.
        const int fd = connect_to(port);
        send_all(fd, request("GET", "/health"));
        EXPECT_EQ(read_response(fd).substr(0, 15), "HTTP/1.1 200 OK") << "round " << round;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the time-outs
    }
    for (int fd : open) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = connect_to(port);
    send_all(fd, request("GET", "/health"));
    EXPECT_EQ(read_response(fd).substr(0, 15), "HTTP/1.1 200 OK");
    ::close(fd);
    net.stop();
}

TEST_F(DaemonTest, StartFailures) {
    auto bad = start_failure({}, "localhost:7420");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "invalid argument: invalid bind address: invalid socket address syntax");

    auto open = start_failure({}, "0.0.0.0:0");
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(open.error().text().find("token"), std::string::npos);  // no secret and no token value in the text

    const int port = start();
    auto taken = start_failure({}, "127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind(), ErrorKind::Io);
    EXPECT_EQ(taken.error().text(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace halvenor::testing
