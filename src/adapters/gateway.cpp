// One request per connection, answered with "Connection: close": the browser opens a new
// connection for the next one, which keeps every exchange a straight line (read the head, decide,
// answer or tunnel, close). Tunnels (CONNECT, and forwarded plain HTTP) copy bytes both ways until
// both sides are done.
#include "adapters/gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "http_tool/url.h"
#include "platform/uuid.h"
#include "vfs/workspace.h"

namespace halvenor::adapters {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Completion errors come back as the first tuple element instead of being thrown, so a dropped
// connection is ordinary control flow in the coroutines below.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Upper bound in bytes for what is buffered while looking for the end of a request head.
constexpr std::size_t kMaxHead = 64 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Reverses encode_url_path: "a%20b" becomes "a b". A '%' without two hex digits after it is kept
// literally, so "50%" and "%zz" come through unchanged. The decoded bytes may include '/' or NUL,
// so a caller must check the result, not the input.
std::string decode_url_path(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

namespace {

std::string_view content_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},       {".htm", "text/html"},         {".xhtml", "application/xhtml+xml"},
        {".css", "text/css"},         {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".json", "application/json"}, {".txt", "text/plain"},       {".md", "text/plain"},
        {".csv", "text/csv"},         {".xml", "application/xml"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".pdf", "application/pdf"},  {".wasm", "application/wasm"}, {".woff", "font/woff"},
        {".woff2", "font/woff2"},     {".ttf", "font/ttf"},          {".otf", "font/otf"},
    };
    // Lower-casing the path makes "PHOTO.PNG" match ".png". The leading dot in each entry keeps
    // ".html" from matching "a.xhtml".
    const std::string l = lower(path);
    for (const auto& [ext, type] : types)
        if (l.ends_with(ext)) return type;
    return "application/octet-stream";
}

// Content-Length counts the body even when head_only leaves it out, as the answer to HEAD must
// describe what GET would send.
std::string reply(int status, std::string_view reason, std::string_view type, std::string_view body,
                  bool head_only = false) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n";
    if (!head_only) out += body;
    return out;
}

std::string refusal(int status, std::string_view reason, const std::string& why) {
    return reply(status, reason, "text/plain; charset=utf-8", why + "\n");
}

struct Head {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    // Only the stored name is lower-cased, so callers must pass a lower-case name. The first match
    // wins, and a missing header looks the same as an empty one.
    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (lower(k) == name) return v;
        return {};
    }
};

// Splits the request line at its first and last space: in "CONNECT example.com:443 HTTP/1.1" these
// are at 7 and 23, which leaves the 15 characters of "example.com:443" as the target. A line with
// fewer than two spaces, an empty target, a version other than HTTP/1.x or a header without a
// colon rejects the whole head.
std::optional<Head> parse_head(std::string_view text) {
    Head h;
    auto line_end = text.find("\r\n");
    const std::string_view first = text.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    h.method = first.substr(0, sp1);
    h.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    h.version = first.substr(sp2 + 1);
    if (h.target.empty() || !h.version.starts_with("HTTP/1.")) return std::nullopt;
    std::size_t pos = line_end == std::string_view::npos ? text.size() : line_end + 2;
    while (pos < text.size()) {
        auto e = text.find("\r\n", pos);
        if (e == std::string_view::npos) e = text.size();
        const std::string_view line = text.substr(pos, e - pos);
        pos = e + 2;
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    return h;
}

// The key under which a request is compared with the watched target: an http URL without its
// fragment, or "host:port" of a tunnel.
std::string url_key(const http_tool::Url& u) {
    if (u.scheme == "https") return u.host + ":" + std::to_string(u.effective_port());
    http_tool::Url v = u;
    v.fragment.reset();
    return v.href();
}

}  // namespace

// Shared by the owner's thread and the one running io. network, host and port are filled in before
// that thread starts and only read afterwards, so they need no lock; the mutex guards target_key
// and target_failure. io is declared before the acceptor because the acceptor is built on it and
// must be destroyed first.
struct BrowserGateway::State {
    State(vfs::Vfs& v, BrowserNetwork n) : vfs(v), network(std::move(n)) {}
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    vfs::Vfs& vfs;
    BrowserNetwork network;
    std::string host;  // the run origin's name
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::string target_key;
    std::optional<std::string> target_failure;

    // Keeps the first failure of the watched target; later ones, and failures of other requests
    // such as a page's images, are ignored. An empty key means that nothing is being watched.
    void record(const std::string& key, const std::string& why) {
        std::lock_guard lock(mutex);
        if (!target_key.empty() && key == target_key && !target_failure) target_failure = why;
    }
};

namespace {

using State = BrowserGateway::State;

// A write error is dropped here: handle has nobody left to tell, and a tunnel that follows meets
// the broken connection itself.
asio::awaitable<void> send(tcp::socket& s, const std::string& bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), tuple_awaitable);
}

asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tuple_awaitable);
        // Bytes that were read are passed on before the error is looked at, so nothing received is
        // lost at the end of a stream.
        if (n > 0) {
            auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), tuple_awaitable);
            if (wec) break;
        }
        if (ec) break;
    }
    boost::system::error_code ignored;
    // Closes only the sending side, which passes the end of stream on while the opposite copy can
    // still deliver its data. A client that has finished its request thus still gets the whole
    // answer.
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The answer for a workspace file at the run origin.
std::string serve_workspace(State* st, const Head& head, const std::string& path, const std::string& key) {
    if (head.method != "GET" && head.method != "HEAD")
        return refusal(405, "Method Not Allowed", "the run origin serves GET and HEAD only");
    // Decoding comes before the slashes are stripped and NUL is looked for, so "%2F" and "%00" are
    // handled like the bytes they stand for. "/" becomes "index.html" and "/docs/" becomes
    // "docs/index.html".
    std::string rel = decode_url_path(path);
    while (rel.starts_with('/')) rel.erase(0, 1);
    if (rel.empty() || rel.ends_with('/')) rel += "index.html";
    if (rel.find('\0') != std::string::npos) return refusal(400, "Bad Request", "path holds NUL");
    // Confined by the workspace at the moment of the read.
    auto bytes = st->vfs.read_file_capped(rel);
    if (!bytes) {
        const auto& e = bytes.error();
        // Recorded so that the owner can learn through target_failure that the page itself could
        // not be read, when the browser would merely show the refusal text.
        st->record(key, e.text());
        const bool escape = e.kind() == ErrorKind::PathEscape || e.kind() == ErrorKind::PermissionDenied;
        return escape ? refusal(403, "Forbidden", e.text()) : refusal(404, "Not Found", e.text());
    }
    return reply(200, "OK", content_type(rel), *bytes, head.method == "HEAD");
}

// Resolves the URL's host, checks every address and connects to one of them.
asio::awaitable<Result<tcp::socket>> connect_checked(State* st, const http_tool::Url& url) {
    const auto& net = st->network;
    if (!net.allow_net) co_return fail(KernelError::permission_denied("the session lacks capability allow_net"));
    if (auto ok = http_tool::check_host(url.host, net.policy); !ok) co_return fail(ok.error());
    const bool ip = url.host_kind == http_tool::HostKind::Ipv4 || url.host_kind == http_tool::HostKind::Ipv6;
    const std::string name = ip ? url.ip_text() : url.host;
    const std::string port = std::to_string(url.effective_port());
    tcp::resolver resolver(st->io);
    auto [rec, results] = co_await resolver.async_resolve(name, port, tuple_awaitable);
    if (rec || results.empty()) co_return fail(KernelError::other("could not resolve " + url.host));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& r : results) {
        const std::string a = r.endpoint().address().to_string();
        // A single disallowed address refuses the host, even if its others are fine. The
        // connection below uses this checked list without resolving again, so a DNS answer that
        // changes in between has no effect.
        if (!http_tool::address_allowed(a, url.host, net.policy))
            co_return fail(KernelError::policy_violation("address " + a + " of host '" + url.host +
                                                         "' is not public and the host is not allowed by name"));
        endpoints.push_back(r.endpoint());
    }
    tcp::socket upstream(st->io);
    auto [cec, ep] = co_await asio::async_connect(upstream, endpoints, tuple_awaitable);
    if (cec) co_return fail(KernelError::other("could not connect to " + url.host + ": " + cec.message()));
    co_return std::move(upstream);
}

// The && waits for both directions. handle keeps the two sockets alive meanwhile, since copy holds
// only references to them.
asio::awaitable<void> tunnel(tcp::socket& a, tcp::socket& b) { co_await (copy(a, b) && copy(b, a)); }

// Either a reply for the browser, or a checked connection to tunnel to (after `greeting`, when
// there is one, and `forward` sent upstream).
struct Decision {
    std::string reply;
    std::optional<tcp::socket> upstream;
    std::string greeting;
    std::string forward;
};

asio::awaitable<Decision> decide(State* st, const std::string& head_text, const std::string& rest) {
    Decision d;
    auto head = parse_head(head_text);
    if (!head) {
        d.reply = refusal(400, "Bad Request", "malformed request");
        co_return d;
    }
    const bool tunnel = head->method == "CONNECT";
    // Origin form reaches the run origin only when it names it (a direct visitor must know the name).
    const bool origin_form = head->target.starts_with('/');
    const std::string absolute = tunnel        ? "https://" + head->target + "/"
                                 : origin_form ? "http://" + head->header("host") + head->target
                                               : head->target;
    auto url = http_tool::parse_url(absolute);
    if (!url || url->scheme != (tunnel ? "https" : "http")) {
        d.reply = refusal(400, "Bad Request", "only http URLs and tunnels go through this proxy");
        co_return d;
    }
    const std::string key = url_key(*url);
    // Comes before connect_checked, so workspace files are served without allow_net and the run's
    // name is not looked up in DNS. Tunnels and URLs with a port are refused for this host.
    if (url->host == st->host) {
        d.reply = tunnel || url->port ? refusal(400, "Bad Request", "the run origin is plain http")
                                      : serve_workspace(st, *head, url->path, key);
        co_return d;
    }
    if (origin_form) {
        d.reply = refusal(400, "Bad Request", "unknown origin");
        co_return d;
    }
    auto upstream = co_await connect_checked(st, *url);
    if (!upstream) {
        const std::string why = upstream.error().text();
        st->record(key, why);
        d.reply = refusal(403, "Forbidden", why);
        co_return d;
    }
    d.upstream.emplace(std::move(*upstream));
    if (tunnel) {
        d.greeting = "HTTP/1.1 200 Connection Established\r\n\r\n";
        // A client may send its first tunnel bytes together with the CONNECT head; they have
        // already been read from the socket and would be lost if not forwarded.
        d.forward = rest;
        co_return d;
    }
    // The request again in origin form, without what was meant for the proxy, one exchange only.
    d.forward = head->method + " " + url->path + (url->query ? "?" + *url->query : "") + " " + head->version + "\r\n";
    for (const auto& [k, v] : head->headers) {
        const std::string l = lower(k);
        if (l == "proxy-connection" || l == "proxy-authorization" || l == "connection" || l == "keep-alive") continue;
        d.forward += k + ": " + v + "\r\n";
    }
    // The upstream is asked to close after its answer, which ends the copy towards the browser.
    // The part of the body already read follows the blank line, and the tunnel carries the
    // remainder.
    d.forward += "Connection: close\r\n\r\n" + rest;
    co_return d;
}

// Owns the client socket, so each co_return closes the connection. A head that outgrows kMaxHead
// or is cut off before its blank line ends here without a reply.
asio::awaitable<void> handle(State* st, tcp::socket client) {
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(buf, kMaxHead), "\r\n\r\n",
                                                   tuple_awaitable);
    if (ec) co_return;
    const std::string head_text = buf.substr(0, n);
    const std::string rest = buf.substr(n);  // bytes past the head: a body, or a tunnel's start
    Decision d = co_await decide(st, head_text, rest);
    if (!d.upstream) {
        co_await send(client, d.reply);
        co_return;
    }
    // The greeting must go out before the tunnel starts, as a client waits for it before it begins
    // TLS. The tunnel carries raw bytes only and adds nothing itself.
    if (!d.greeting.empty()) co_await send(client, d.greeting);
    if (!d.forward.empty()) co_await send(*d.upstream, d.forward);
    co_await tunnel(client, *d.upstream);
}

asio::awaitable<void> accept_loop(State* st) {
    for (;;) {
        auto [ec, socket] = co_await st->acceptor.async_accept(tuple_awaitable);
        if (ec) {
            // Ends the loop once the acceptor is cancelled or closed; an error on a single
            // connection only moves on to the next.
            if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
            continue;
        }
        // Each connection runs as its own coroutine on the one io thread, so a long tunnel does
        // not hold up further accepts. The raw State pointer stays valid because the destructor
        // joins that thread before State goes away.
        asio::co_spawn(st->io, handle(st, std::move(socket)), asio::detached);
    }
}

}  // namespace

// '%', '?' and '#' are not in the kept set, so a file name holding them cannot be cut off as a
// query or fragment: "a b?.html" becomes "a%20b%3F.html". '/' is kept as the separator.
std::string encode_url_path(std::string_view path) {
    static constexpr std::string_view keep = "-._~!$&'()*+,;=:@/";
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        // Unsigned, because a byte above 127 in a signed char would give a negative index into
        // digits. The byte 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            keep.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out += {'%', digits[c >> 4], digits[c & 15]};
        }
    }
    return out;
}

BrowserGateway::BrowserGateway(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<BrowserGateway>> BrowserGateway::start(vfs::Vfs& vfs, BrowserNetwork network) {
    auto st = std::make_unique<State>(vfs, std::move(network));
    std::string token;
    for (char c : platform::uuid_v4())
        if (c != '-') token.push_back(c);
    // A fresh random name for each gateway, under the reserved ".invalid" domain, which does not
    // exist in public DNS. Requests reach it only through this proxy.
    st->host = "run-" + token + ".halvenor.invalid";
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    st->acceptor.open(loopback.protocol(), ec);
    if (!ec) st->acceptor.bind(loopback, ec);  // bound, not listening: nothing of the host connects
    if (ec) return fail(KernelError::io_errno(ec.value()));
    // Binding to port 0 lets the kernel choose, so the number is known only after the bind. It is
    // reserved from here on, and port() can be put into the browser's flags before serve is
    // called.
    st->port = st->acceptor.local_endpoint().port();
    return std::unique_ptr<BrowserGateway>(new BrowserGateway(std::move(st)));
}

// Takes ownership of a listener of 0 or more: it is closed on a repeated call or a failed assign,
// and otherwise belongs to the acceptor. It must be an IPv4 socket that already listens, as listen
// is called only for the gateway's own socket. A negative value selects that socket.
void BrowserGateway::serve(int listener) {
    State* raw = state_.get();
    if (raw->thread.joinable()) {
        if (listener >= 0) ::close(listener);
        return;
    }
    boost::system::error_code ec;
    if (listener >= 0) {
        // assign fails on an open acceptor, so the socket bound in start is closed first. port()
        // keeps reporting the number chosen there.
        raw->acceptor.close(ec);
        raw->acceptor.assign(tcp::v4(), listener, ec);
        if (ec) ::close(listener);
    } else {
        raw->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    // Queued before the thread starts, since io.run() returns at once when it has no work.
    asio::co_spawn(raw->io, accept_loop(raw), asio::detached);
    raw->thread = std::thread([raw] { raw->io.run(); });
}

BrowserGateway::~BrowserGateway() {
    // Stopping makes run() return without waiting for open tunnels, which are dropped. The join
    // must finish before state_ is destroyed, as the coroutines hold raw pointers into it.
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t BrowserGateway::port() const { return state_->port; }

std::string BrowserGateway::origin() const { return "http://" + state_->host; }

std::string BrowserGateway::workspace_url(std::string_view relative_path) const {
    return origin() + "/" + encode_url_path(relative_path);
}

// Call this before the browser loads the page: it clears an earlier failure, and a request that
// failed before the key was set is not remembered.
void BrowserGateway::watch_target(const std::string& url) {
    auto parsed = http_tool::parse_url(url);
    std::lock_guard lock(state_->mutex);
    state_->target_key = parsed ? url_key(*parsed) : url;
    state_->target_failure.reset();
}

// Returns a copy taken under the lock, since the io thread may record a failure at the same
// moment. Empty means that no failure of the watched target has been recorded so far.
std::optional<std::string> BrowserGateway::target_failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->target_failure;
}

}  // namespace halvenor::adapters
