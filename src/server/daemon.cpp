// The socket half of the daemon: one coroutine per connection. It reads the head, lets the router
// answer what the head alone decides, reads the body (at most the body limit), asks the router and
// writes the answer. Read time-outs and a connection cap bound what a slow or greedy client holds.
//
// Each connection is one serialized actor: its socket, its timer and its coroutine share one strand,
// so a time-out that closes the socket never runs beside a read or a write of the same connection.
// At the cap, the connection idle the longest (waiting for its next request) is closed to make
// room; when none is idle, the newcomer is answered 503.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "server/server.h"

namespace halvenor::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 65536;
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kDrainLimit = 65536;  // what a refused connection may still send before it is closed
constexpr const char* kBusyText = "server busy: too many connections";

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;  // bound to the connection's strand
    // Guarded by Shared::mutex.
    bool idle = false;
    bool evicted = false;
    Clock::time_point idle_since;
};

struct Shared {
    std::shared_ptr<kernel::Kernel> kernel;
    RouterConfig router;
    ServeOptions options;

    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> admitted;  // holding a slot
    std::size_t refusing = 0;                           // connections being answered 503

    // A slot for a new connection: a free one, or the one of the longest-idle connection, which is
    // closed. False when every slot is inside a request.
    bool admit(const std::shared_ptr<Connection>& c) {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(mutex);
            if (admitted.size() >= options.max_connections) {
                auto oldest = admitted.end();
                for (auto it = admitted.begin(); it != admitted.end(); ++it)
                    if ((*it)->idle && (oldest == admitted.end() || (*it)->idle_since < (*oldest)->idle_since))
                        oldest = it;
                if (oldest == admitted.end()) return false;
                victim = std::move(*oldest);
                victim->evicted = true;
                admitted.erase(oldest);
            }
            admitted.push_back(c);
        }
        if (victim) {
            asio::post(victim->stream.get_executor(), [victim] { victim->stream.close(); });
        }
        return true;
    }

    // Marks the connection idle or busy; false once it has lost its slot.
    bool mark(Connection& c, bool idle) {
        std::lock_guard lock(mutex);
        c.idle = idle;
        if (idle) c.idle_since = Clock::now();
        return !c.evicted;
    }

    void release(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mutex);
        std::erase(admitted, c);
    }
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

HttpResponse plain(unsigned status, std::string text) {
    return HttpResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// A head the parser refused as malformed earns a 400; a time-out, a reset or an end of input
// mean the peer is gone or too slow, and nothing is written.
bool malformed(const beast::error_code& ec) {
    static const auto& http_errors = http::make_error_code(http::error::bad_method).category();
    return ec.category() == http_errors && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<Shared> shared) {
    struct Release {
        Shared& shared;
        const std::shared_ptr<Connection>& conn;
        ~Release() { shared.release(conn); }
    } release{*shared, conn};
    beast::tcp_stream& stream = conn->stream;
    const ServeOptions& options = shared->options;
    beast::flat_buffer buffer;
    // The first request's head must be complete within the header time-out of the accept.
    Clock::time_point head_deadline = Clock::now() + options.header_timeout;
    bool first = true;
    for (;;) {
        if (buffer.size() == 0) {
            // Waiting for the next request: the connection is idle and may give up its slot.
            if (!shared->mark(*conn, true)) break;
            if (first)
                stream.expires_at(head_deadline);
            else
                stream.expires_after(options.idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kNoThrow);
            buffer.commit(n);
            if (!shared->mark(*conn, false) || ec) break;
        }
        if (!first) head_deadline = Clock::now() + options.header_timeout;
        first = false;

        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);  // a declared length is judged by the router's precheck
        stream.expires_at(head_deadline);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
        (void)n;
        if (ec) {
            if (malformed(ec)) {
                stream.expires_after(options.header_timeout);
                auto bad = to_message(plain(400, ec.message()), 11, false);
                co_await http::async_write(stream, bad, kNoThrow);
            }
            break;
        }
        HttpRequest head = to_request(parser.get());
        const unsigned version = parser.get().version();

        if (auto early = precheck(head, shared->router)) {
            // The body was not read, so the connection cannot carry another request.
            const bool reusable = parser.is_done();
            auto msg = to_message(std::move(*early), version, reusable && parser.get().keep_alive());
            stream.expires_after(options.body_timeout);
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
                stream.expires_after(options.body_timeout);
                auto [cec, cn] = co_await http::async_write(stream, cont, kNoThrow);
                (void)cn;
                if (cec) break;
            }
            stream.expires_after(options.body_timeout);
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kNoThrow);
            (void)bn;
            if (bec == http::error::body_limit) {
                head.body_too_long = true;
                reusable = false;
            } else if (bec && !malformed(bec)) {
                break;  // timed out, reset or ended: nobody to answer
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
        stream.expires_after(options.body_timeout);
        auto [wec, wn] = co_await http::async_write(stream, msg, kNoThrow);
        (void)wn;
        if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
}

// Over the cap: a 503 and an orderly close. What the peer already sent is read and dropped first,
// so that closing does not reset the connection before the answer is read.
asio::awaitable<void> refuse_connection(std::shared_ptr<Connection> conn, std::shared_ptr<Shared> shared) {
    beast::tcp_stream& stream = conn->stream;
    auto msg = to_message(plain(503, kBusyText), 11, false);
    stream.expires_after(shared->options.header_timeout);
    auto [ec, n] = co_await http::async_write(stream, msg, kNoThrow);
    (void)n;
    if (!ec) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        char sink[4096];
        for (std::size_t drained = 0; drained < kDrainLimit;) {
            auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
            if (rec) break;
            drained += got;
        }
    }
    stream.close();
    std::lock_guard lock(shared->mutex);
    --shared->refusing;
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
        // Each connection gets a strand of its own on one of the runtime's serving lanes: its socket,
        // its timer and its coroutine run there.
        auto [aec, socket] = co_await acceptor.async_accept(
            asio::make_strand(platform::serving_lane(asio::query(executor, asio::execution::context))), kNoThrow);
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
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Connection>(std::move(socket));
        const auto strand = conn->stream.get_executor();
        if (shared->admit(conn)) {
            asio::co_spawn(strand, serve_connection(std::move(conn), shared), asio::detached);
            continue;
        }
        {
            std::lock_guard lock(shared->mutex);
            if (shared->refusing >= shared->options.max_connections) continue;  // dropped: closed as it goes
            ++shared->refusing;
        }
        asio::co_spawn(strand, refuse_connection(std::move(conn), shared), asio::detached);
    }
}

}  // namespace halvenor::server
