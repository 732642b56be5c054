// The daemon's pure half: bind-address parsing, the security and CORS layers, the body limit and
// the routes. Layer order, outermost first: local-caller checks (Host, Origin, token), CORS
// (preflight answered here), body limit, routes.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "kernel/kernel.h"
#include "mcp/mcp.h"
#include "platform/offload.h"
#include "platform/utf8.h"
#include "server/server.h"

namespace halvenor::server {

namespace {

constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kBadBind = "invalid bind address: invalid socket address syntax";

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

HttpResponse text_response(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", kTextType);
    r.body = std::move(body);
    return r;
}

HttpResponse json_response(unsigned status, const Json& value) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("content-type", kJsonType);
    r.body = json_compact(value);
    return r;
}

HttpResponse empty_response(unsigned status) {
    HttpResponse r;
    r.status = status;
    return r;
}

// Takes 1 to 5 digits and nothing else: from_chars reads no sign into an unsigned, and p must
// reach the end, so "80x" fails. Five digits cannot overflow v, so "65536" parses and the range
// test refuses it. Port 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Strict dotted decimal: four parts of 1 to 3 digits, no leading zeros, each at most 255.
bool parse_ipv4_strict(std::string_view s, unsigned char* out) {
    for (int i = 0; i < 4; ++i) {
        auto dot = s.find('.');
        // The fourth part is the whole remainder, so for "1.2.3.4.5" it is "4.5" and the digit
        // test refuses the dot. On failure out may already hold earlier parts.
        std::string_view part = i < 3 ? s.substr(0, dot) : s;
        if (i < 3 && dot == std::string_view::npos) return false;
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        unsigned v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return false;
        out[i] = static_cast<unsigned char>(v);
        if (i < 3) s.remove_prefix(dot + 1);
    }
    return true;
}

// Splits "host[:port]" of a Host header; the host keeps IPv6 brackets.
std::string host_of(std::string_view value) {
    value = trim(value);
    // Colons inside an IPv6 literal separate no port: "[::1]:8080" is cut after the bracket to
    // "[::1]". Without a closing bracket the whole text is kept, and loopback_host refuses it.
    if (!value.empty() && value.front() == '[') {
        auto close = value.find(']');
        return lower(value.substr(0, close == std::string_view::npos ? value.size() : close + 1));
    }
    auto colon = value.find(':');
    return lower(value.substr(0, colon));
}

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    unsigned char b[4];
    return parse_ipv4_strict(host, b) && b[0] == 127;
}

bool allowed_origin(std::string_view origin) {
    const std::string o = lower(trim(origin));
    for (std::string_view base : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
        if (o.size() < base.size() || o.compare(0, base.size(), base) != 0) continue;
        std::string_view rest = std::string_view(o).substr(base.size());
        if (rest.empty()) return true;
        if (rest.front() == ':' && parse_port(rest.substr(1))) return true;
    }
    return false;
}

// Compares all bytes whatever the first difference, so timing tells nothing about the token.
bool same_secret(std::string_view a, std::string_view b) {
    // Differing lengths set a bit that the |= below never clears. Without it the zero padding
    // would make a value equal to the same value followed by NUL bytes.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// Cuts query and fragment: "/health?x=1" gives "/health". precheck and routes both use it, so the
// token exemption and the route choice see the same path.
std::string path_of(std::string_view target) {
    auto q = target.find_first_of("?#");
    return std::string(target.substr(0, q));
}

bool is_json_content_type(const std::string* value) {
    if (!value) return false;
    std::string v = lower(*value);
    auto semi = v.find(';');
    std::string_view mime = trim(std::string_view(v).substr(0, semi));
    auto slash = mime.find('/');
    if (slash == std::string_view::npos) return false;
    const auto type = mime.substr(0, slash), sub = mime.substr(slash + 1);
    if (type != "application") return false;
    // Structured suffixes count too: "application/problem+json; charset=utf-8" passes. The length
    // test wants something before the suffix, so "application/+json" is refused.
    return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json");
}

// Every reply varies with these, refusals included, so that no cache serves one caller's answer to another.
void add_vary(HttpResponse& r) {
    r.headers.emplace_back("vary", "origin, access-control-request-method, access-control-request-headers");
}

// Echoes the origin as the caller wrote it, not the folded copy that allowed_origin compares.
// Without an Origin just the Vary header is added. Headers are appended, not replaced, so call it
// once for each response.
void add_cors(HttpResponse& r, const HttpRequest& req) {
    if (const std::string* origin = req.header("origin"); origin && allowed_origin(*origin)) {
        r.headers.emplace_back("access-control-allow-origin", *origin);
        r.headers.emplace_back("access-control-expose-headers", "*");
    }
    add_vary(r);
}

HttpResponse forbidden(std::string text) {
    HttpResponse r = text_response(403, std::move(text));
    add_vary(r);
    return r;
}

// Finds the repeats that header() hides by returning the first match. The comparison is exact and
// relies on names being stored in lower case.
std::size_t header_count(const HttpRequest& req, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(req.headers.begin(), req.headers.end(), [name](const auto& h) { return h.first == name; }));
}

// The text as it may appear in a reply: well-formed UTF-8 stays, control characters and bytes that
// start no character become \xNN, so a reply never carries the caller's raw invalid bytes.
std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // One byte is consumed per escape, so valid text right after a bad byte is kept: the byte
        // 0xff followed by "a" becomes the five characters \xffa.
        const std::size_t n = platform::utf8_sequence_len(text, i);
        if (n > 0 && b >= 0x20 && b != 0x7f) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
        ++i;
    }
    return out;
}

enum class Route { Health, Rpc, Info, Adapters };

struct RouteEntry {
    std::string_view path;
    std::string_view method;
    Route route;
};

// Each path has one entry and one method, so a single value fills the allow header of a 405.
// precheck also names /health for the token exemption, so renaming it here alone would put it
// behind the token.
constexpr RouteEntry kRoutes[] = {
    {"/health", "GET", Route::Health},
    {"/mcp", "POST", Route::Rpc},
    {"/rpc", "POST", Route::Rpc},
    {"/v1/info", "GET", Route::Info},
    {"/v1/adapters", "GET", Route::Adapters},
};

// The first failing check decides the status. req is a reference and must stay alive across the
// await; handle keeps the request in its own frame.
boost::asio::awaitable<HttpResponse> json_route(kernel::Kernel& kernel, const HttpRequest& req) {
    if (!is_json_content_type(req.header("content-type")))
        co_return text_response(415, "Expected request with `Content-Type: application/json`");
    // kJsonLimit is below kBodyLimit, so a body of 3000000 bytes passes precheck and is refused
    // here. The flag is tested as well because the size of a cut body does not show how much was
    // sent.
    if (req.body_too_long || req.body.size() > kJsonLimit)
        co_return text_response(413, "Failed to buffer the request body: length limit exceeded");
    if (req.body_error)
        co_return text_response(400, "Failed to buffer the request body: " + printable(*req.body_error));
    auto message = mcp::parse_message(req.body);
    if (!message)
        co_return text_response(400, "Failed to parse the request body as JSON: " + printable(message.error().text()));
    co_return co_await rpc_http_body(kernel, std::move(*message));
}

boost::asio::awaitable<HttpResponse> routes(kernel::Kernel& kernel, const HttpRequest& req) {
    const std::string path = path_of(req.target);
    const RouteEntry* found = nullptr;
    for (const auto& r : kRoutes)
        if (r.path == path) found = &r;
    if (!found) co_return empty_response(404);
    // A known path with the wrong method is 405, an unknown path 404. Matching is exact, so
    // "/health/" is unknown and HEAD is not taken for GET.
    if (req.method != found->method) {
        HttpResponse r = empty_response(405);
        r.headers.emplace_back("allow", std::string(found->method));
        co_return r;
    }
    switch (found->route) {
        case Route::Health:
            co_return json_response(200, health());
        case Route::Rpc:
            co_return co_await json_route(kernel, req);
        case Route::Info:
            co_return json_response(200, info(kernel));
        case Route::Adapters:
            co_return json_response(200, co_await adapters(kernel));
    }
    co_return empty_response(404);
}

}  // namespace

// Returns the first match, or null. The pointer leads into headers and goes stale when that vector
// changes.
const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

std::string BindAddress::host_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (v6) {
        ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
        return "[" + std::string(buf) + "]";
    }
    ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::string BindAddress::text() const { return host_text() + ":" + std::to_string(port); }

bool BindAddress::loopback() const {
    if (!v6) return bytes[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(bytes.begin(), bytes.end(), one);
}

Result<BindAddress> parse_bind_address(std::string_view text) {
    BindAddress a;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // A colon must follow the bracket directly. In "[::1]:8080" close is 4, the host is the 3
        // characters from index 1 and the port starts at index 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail(KernelError::invalid_argument(kBadBind));
        const std::string host(text.substr(1, close - 1));
        // A zone, as in fe80::1%eth0, is refused, as BindAddress has no field to keep it.
        if (host.find('%') != std::string::npos || ::inet_pton(AF_INET6, host.c_str(), a.bytes.data()) != 1)
            return fail(KernelError::invalid_argument(kBadBind));
        a.v6 = true;
        port = text.substr(close + 2);
    } else {
        // Bare IPv6 is refused: "::1:80" splits at the last colon, and "::1" is no dotted decimal.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || !parse_ipv4_strict(text.substr(0, colon), a.bytes.data()))
            return fail(KernelError::invalid_argument(kBadBind));
        port = text.substr(colon + 1);
    }
    auto p = parse_port(port);
    if (!p) return fail(KernelError::invalid_argument(kBadBind));
    a.port = *p;
    return a;
}

// The order matters. Host and Origin come first, so a foreign page gets 403 even for a preflight.
// The preflight comes before the token because browsers send it without Authorization. The
// declared length comes last, so a missing token gives 401 even when the body is too large.
std::optional<HttpResponse> precheck(const HttpRequest& req, const RouterConfig& config) {
    const std::string path = path_of(req.target);
    // A second Host or Origin could carry what the first one hides, so two of either are refused.
    const std::string* host = req.header("host");
    if (header_count(req, "host") > 1) return forbidden("forbidden: host not allowed");
    // With a token set the Host value is not compared, so the daemon can be reached under names it
    // does not know.
    if (!config.token) {
        const std::string h = host ? host_of(*host) : std::string();
        if (!loopback_host(h) && h != config.bound_host) return forbidden("forbidden: host not allowed");
    }
    const std::string* origin = req.header("origin");
    if (header_count(req, "origin") > 1 || (origin && !allowed_origin(*origin)))
        return forbidden("forbidden: origin not allowed");

    // An OPTIONS request that lacks either header is no preflight; once past the remaining checks
    // it ends in routes as 405 or 404.
    const bool preflight = req.method == "OPTIONS" && origin && req.header("access-control-request-method");
    if (preflight) {
        HttpResponse r = empty_response(200);
        r.headers.emplace_back("access-control-allow-methods", "*");
        r.headers.emplace_back("access-control-allow-headers", "*");
        add_cors(r, req);
        return r;
    }

    if (config.token && path != "/health") {
        const std::string* auth = req.header("authorization");
        std::string_view presented = auth ? trim(*auth) : std::string_view();
        // The prefix is 7 characters; a bare "Bearer " is trimmed to 6 and fails the length test.
        // The scheme may be in any case, but the token must match exactly: "bearer  abc" presents
        // "abc".
        const bool bearer = presented.size() > 7 && lower(presented.substr(0, 7)) == "bearer ";
        if (!bearer || !same_secret(trim(presented.substr(7)), *config.token)) {
            HttpResponse r = text_response(401, "unauthorized");
            r.headers.emplace_back("www-authenticate", "Bearer");
            // An allowed page needs the CORS headers here too, or the browser hides the 401 from
            // it.
            add_cors(r, req);
            return r;
        }
    }

    if (const std::string* length = req.header("content-length")) {
        std::uint64_t n = 0;
        const std::string_view v = trim(*length);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The limit itself is allowed: 8388608 passes, 8388609 gets 413.
        if (ec == std::errc() && p == v.data() + v.size() && n > kBodyLimit) {
            HttpResponse r = text_response(413, "length limit exceeded");
            add_cors(r, req);
            return r;
        }
    }
    return std::nullopt;
}

// The request is taken by value, so it lives in the coroutine frame and the references held by
// routes and json_route stay valid while they are suspended. kernel and config are references and
// must outlive the coroutine.
boost::asio::awaitable<HttpResponse> handle(kernel::Kernel& kernel, HttpRequest req, const RouterConfig& config) {
    // Answers from precheck already carry their Vary and CORS headers; running add_cors on them
    // would send these twice.
    if (auto early = precheck(req, config)) co_return std::move(*early);
    HttpResponse r = co_await routes(kernel, req);
    add_cors(r, req);
    co_return r;
}

Json health() { return Json{{"ok", true}, {"service", "halvenor"}}; }

Json info(kernel::Kernel& kernel) { return mcp::kernel_info(kernel); }

boost::asio::awaitable<Json> adapters(kernel::Kernel& kernel) {
    // The discovery report probes the file system: it runs on the blocking pool.
    kernel::Kernel* const kp = &kernel;
    // The lambda carries just a pointer, so the kernel must outlive the offloaded call.
    auto list = co_await platform::offload([kp] { return kp->adapters_list(); });
    co_return Json{{"adapters", records::adapter_infos_to_value(list)}};
}

boost::asio::awaitable<HttpResponse> rpc_http_body(kernel::Kernel& kernel, mcp::Message message) {
    auto reply = co_await mcp::handle_message_text(kernel, std::move(message));
    // Without a reply there is nothing to send back, hence 202. A present reply is already JSON
    // text, so it becomes the body as it is, with the default status 200.
    if (!reply) co_return json_response(202, Json::object());
    HttpResponse r;
    r.headers.emplace_back("content-type", kJsonType);
    r.body = std::move(*reply);
    co_return r;
}

}  // namespace halvenor::server
