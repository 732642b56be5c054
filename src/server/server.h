#pragma once
// The HTTP daemon. The router is a plain function from a request value to a response value and
// knows nothing of sockets; the socket layer (daemon.cpp, the only file that sees Beast) reads a
// request, asks the router, writes the answer.
//
// Safety: without a token the daemon answers only local callers: a Host that is not a loopback
// name or address (nor the bound address) and an Origin that is not a loopback origin get 403, and
// CORS echoes an allowed origin, never "*". With HALVENOR_TOKEN set every route but /health needs
// "Authorization: Bearer <token>" (401 otherwise), and only then may a non-loopback address be bound.
#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"

namespace halvenor::kernel {
class Kernel;
}
namespace halvenor::mcp {
struct Message;
}

namespace halvenor::server {

inline constexpr std::uint64_t kBodyLimit = 8388608;  // any request body
inline constexpr std::uint64_t kJsonLimit = 2097152;  // a JSON body of /mcp and /rpc

struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool body_too_long = false;             // the body went past the limit and was cut
    std::optional<std::string> body_error;  // the body could not be read

    const std::string* header(std::string_view lower_name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    const std::string* header(std::string_view lower_name) const;
};

struct RouterConfig {
    std::optional<std::string> token;
    std::string bound_host;  // the bound address as a Host would name it ("127.0.0.1", "[::1]")
};

struct BindAddress {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};  // network order; the first 4 for IPv4
    std::uint16_t port = 0;

    std::string host_text() const;  // "127.0.0.1" or "[::1]"
    std::string text() const;       // host_text() ":" port
    bool loopback() const;
};

// An IPv4 address and port, or a bracketed IPv6 address and port; no host names.
// Failure: InvalidArgument "invalid bind address: invalid socket address syntax".
Result<BindAddress> parse_bind_address(std::string_view text);

// What can be answered from the request head alone (security, preflight, declared length), or
// nothing when the body should be read and the request routed.
std::optional<HttpResponse> precheck(const HttpRequest& head, const RouterConfig& config);
// The whole pipeline for a request whose body has been read: precheck, routes, CORS headers.
boost::asio::awaitable<HttpResponse> handle(kernel::Kernel& kernel, HttpRequest request, const RouterConfig& config);

Json health();
Json info(kernel::Kernel& kernel);
// {"adapters": the discovery report}.
boost::asio::awaitable<Json> adapters(kernel::Kernel& kernel);
// 200 with the reply, or 202 with "{}".
boost::asio::awaitable<HttpResponse> rpc_http_body(kernel::Kernel& kernel, mcp::Message message);

struct ServeOptions {
    std::optional<std::string> token;  // from HALVENOR_TOKEN when serve_http is called without options
    std::size_t max_connections = 128;
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds body_timeout{30000};
    std::chrono::milliseconds idle_timeout{60000};
    // Called with the bound address once the listener is ready (after the banner).
    std::function<void(const std::string&)> on_ready;
};

// Runs until the process ends; returns only on failure.
boost::asio::awaitable<Result<void>> serve_http(std::shared_ptr<kernel::Kernel> kernel, std::string bind);
boost::asio::awaitable<Result<void>> serve_http(std::shared_ptr<kernel::Kernel> kernel, std::string bind,
                                                ServeOptions options);

}  // namespace halvenor::server
