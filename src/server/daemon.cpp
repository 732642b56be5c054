// The socket half of the daemon: one coroutine per connection on the shared runtime. It reads the
// head, lets the router answer what the head alone decides, reads the body (at most the body
// limit), asks the router and writes the answer. Read time-outs and a connection cap bound what a
// slow or greedy client can hold.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "kernel/kernel.h"
#include "server/server.h"

namespace halvenor::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 65536;

struct Shared {
    std::shared_ptr<kernel::Kernel> kernel;
    RouterConfig router;
    ServeOptions options;
    std::atomic<std::size_t> connections{0};
};

HttpRequest to_request(const http::request<http::string_body>& m) {
    HttpRequest r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    for (const auto& f : m) {
        std::string name(f.name_string());
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        r.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    return r;
}

http::response<http::string_body> to_message(HttpResponse r, unsigned version, bool keep_alive) {
    http::response<http::string_body> m{static_cast<http::status>(r.status), version};
    for (auto& [k, v] : r.headers) m.insert(k, v);
    m.body() = std::move(r.body);
    m.keep_alive(keep_alive);
    m.prepare_payload();
    return m;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared) {
    struct Count {
        std::atomic<std::size_t>& n;
        ~Count() { --n; }
    } count{shared->connections};
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);  // a declared length is judged by the router's precheck
        stream.expires_after(first ? shared->options.header_timeout : shared->options.idle_timeout);
        first = false;
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
        (void)n;
        if (ec) {
            if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
                ec == asio::error::connection_reset) {
                break;
            }
            auto bad =
                to_message(HttpResponse{400, {{"content-type", "text/plain; charset=utf-8"}}, ec.message()}, 11, false);
            co_await http::async_write(stream, bad, kNoThrow);
            break;
        }
        stream.expires_after(shared->options.header_timeout);
        HttpRequest head = to_request(parser.get());
        const unsigned version = parser.get().version();

        if (auto early = precheck(head, shared->router)) {
            // The body was not read, so the connection cannot carry another request.
            const bool reusable = parser.is_done();
            auto msg = to_message(std::move(*early), version, reusable && parser.get().keep_alive());
            auto [wec, wn] = co_await http::async_write(stream, msg, kNoThrow);
            (void)wn;
            if (wec || !msg.keep_alive()) break;
            continue;
        }

        bool reusable = true;
        parser.body_limit(kBodyLimit);
        if (!parser.is_done()) {
            if (const std::string* expect = head.header("expect"); expect && beast::iequals(*expect, "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, version};
                co_await http::async_write(stream, cont, kNoThrow);
            }
            stream.expires_after(shared->options.body_timeout);
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kNoThrow);
            (void)bn;
            if (bec == http::error::body_limit) {
                head.body_too_long = true;
                reusable = false;
            } else if (bec == beast::error::timeout || bec == http::error::end_of_stream || bec == asio::error::eof) {
                break;
            } else if (bec) {
                head.body_error = bec.message();
                reusable = false;
            }
        }
        head.body = std::move(parser.get().body());
        const bool keep_alive = reusable && parser.get().keep_alive();

        stream.expires_never();
        HttpResponse answer = co_await handle(*shared->kernel, std::move(head), shared->router);
        auto msg = to_message(std::move(answer), version, keep_alive);
        stream.expires_after(shared->options.body_timeout);
        auto [wec, wn] = co_await http::async_write(stream, msg, kNoThrow);
        (void)wn;
        if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<Result<void>> serve_http(std::shared_ptr<kernel::Kernel> kernel, std::string bind) {
    ServeOptions options;
    if (const char* token = std::getenv("HALVENOR_TOKEN"); token && *token) options.token = token;
    co_return co_await serve_http(std::move(kernel), std::move(bind), std::move(options));
}

asio::awaitable<Result<void>> serve_http(std::shared_ptr<kernel::Kernel> kernel, std::string bind,
                                         ServeOptions options) {
    auto addr = parse_bind_address(bind);
    if (!addr) co_return fail(addr.error());
    if (!addr->loopback() && !options.token) {
        co_return fail(KernelError::invalid_argument("refusing to bind non-loopback address " + addr->text() +
                                                     " without HALVENOR_TOKEN"));
    }

    asio::ip::address ip;
    if (addr->v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(addr->bytes.begin(), addr->bytes.end(), b.begin());
        ip = asio::ip::address_v6(b);
    } else {
        asio::ip::address_v4::bytes_type b;
        std::copy(addr->bytes.begin(), addr->bytes.begin() + 4, b.begin());
        ip = asio::ip::address_v4(b);
    }
    const tcp::endpoint endpoint(ip, addr->port);

    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(KernelError::io_errno(ec.value()));

    BindAddress bound = *addr;
    bound.port = acceptor.local_endpoint(ec).port();

    auto shared = std::make_shared<Shared>();
    shared->kernel = std::move(kernel);
    shared->router.token = options.token;
    shared->router.bound_host = bound.host_text();
    shared->options = std::move(options);

    std::cerr << "halvenor serving on http://" << bound.text() << "  (MCP POST /mcp, JSON-RPC POST /rpc)\n"
              << std::flush;
    if (shared->options.on_ready) shared->options.on_ready(bound.text());

    for (;;) {
        auto [aec, socket] = co_await acceptor.async_accept(kNoThrow);
        if (aec) {
            if (aec == asio::error::operation_aborted) co_return fail(KernelError::other(aec.message()));
            // Running out of descriptors and similar passing faults: keep serving.
            if (aec == asio::error::no_descriptors || aec == asio::error::connection_aborted) {
                asio::steady_timer pause(executor, std::chrono::milliseconds(50));
                co_await pause.async_wait(kNoThrow);
                continue;
            }
            co_return fail(KernelError::other(aec.message()));
        }
        if (shared->connections.load() >= shared->options.max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++shared->connections;
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(executor, serve_connection(std::move(socket), shared), asio::detached);
    }
}

}  // namespace halvenor::server
