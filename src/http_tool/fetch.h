#pragma once
// The fetch tool's core, below the kernel: the caller (Kernel::http_fetch) has looked the session
// up, tested allow_net and copied the policy; everything after that happens here. Redirects are
// followed here, not by libcurl, so that every hop passes the same checks (scheme, host patterns,
// addresses) and the connection goes to the address that was checked.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"

namespace halvenor::http_tool {

class HttpClient;

struct FetchPolicy {
    std::vector<std::string> allowed_domains;
    std::vector<std::string> blocked_domains;
    std::uint64_t max_body_bytes = 2097152;
};

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    std::unordered_map<std::string, std::string> headers;
    std::optional<std::string> body;
    bool extract_text = true;
};

struct HttpFetchResult {
    std::uint16_t status = 0;
    std::unordered_map<std::string, std::string> headers;
    std::string body;
    std::optional<std::string> text;
    bool truncated = false;
    std::uint64_t bytes = 0;

    Json to_value() const;
};

boost::asio::awaitable<Result<HttpFetchResult>> fetch(std::shared_ptr<HttpClient> client, FetchPolicy policy,
                                                      FetchRequest request);
// The same, blocking the calling thread; fetch runs it on the blocking pool.
Result<HttpFetchResult> fetch_blocking(const HttpClient& client, const FetchPolicy& policy,
                                       const FetchRequest& request);

// Host patterns: "*" (any host), "*.S" (S and every name below it), or an exact host. Patterns are
// trimmed and lower-cased first.
bool domain_matches(std::string_view host, std::string_view pattern);
// The policy's host checks: blocked first, then allowed (an empty allowed list allows every host).
Result<void> check_host(const std::string& host, const FetchPolicy& policy);
// Whether an address (text form, IPv6 without brackets) may be reached for this host: public
// addresses always; loopback, private, link-local, unique-local, unspecified and multicast ones only
// when an allowed pattern names the host or the address exactly.
bool address_allowed(const std::string& address, const std::string& host, const FetchPolicy& policy);
bool is_public_address(const std::string& address);

// An RFC 9110 token (methods, header names).
bool is_token(std::string_view s);

// HTML to plain text at width 100, with *em*, *dt*, **strong** and `code`; text without both '<'
// and '>' comes back unchanged.
std::string html_to_text(std::string_view html);
std::string strip_tags(std::string_view text);

}  // namespace halvenor::http_tool
