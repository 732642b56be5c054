#pragma once
// The kernel's one HTTP client, built at boot. It holds the settings every request gets and a
// libcurl share handle (DNS cache, TLS sessions, connection pool) used by every request.
//
// Building it decides the settings and loads nothing: libcurl is loaded, initialised and given its
// share handle at the first request. When that fails, the first and every later request fails
// with the same Http stage text.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/version.h"

namespace halvenor::http_tool {

namespace detail {
struct CurlApi;
}

struct ClientSettings {
    std::string user_agent = kUserAgent;
    std::uint64_t timeout_ms = 10000;  // per request; 0 is raised to 1
    std::uint64_t max_redirects = 5;
};

class HttpClient {
  public:
    static Result<std::shared_ptr<HttpClient>> build(ClientSettings settings);
    // The same with the library named explicitly; tests use it to see a library that fails to load.
    static Result<std::shared_ptr<HttpClient>> build(ClientSettings settings, std::string library);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const ClientSettings& settings() const { return settings_; }
    // A new libcurl easy handle (as void*, to keep curl.h out of this header) with the client's
    // settings applied: user agent, time-out, gzip decoding, proxies from the environment, TLS
    // verified against the system's store. The caller owns it and releases it with curl().easy_cleanup.
    // The error is the stage text of an Http error.
    std::expected<void*, std::string> new_request() const;
    // libcurl's functions; valid once new_request has succeeded.
    const detail::CurlApi& curl() const { return *api_; }

  private:
    HttpClient(ClientSettings settings, std::string library);
    void start() const;

    ClientSettings settings_;
    std::string library_;
    struct Locks;
    std::unique_ptr<Locks> locks_;
    // Set once, by start() under started_.
    mutable std::once_flag started_;
    mutable std::expected<void, std::string> ready_;
    mutable std::unique_ptr<detail::CurlApi> api_;
    mutable void* share_ = nullptr;  // CURLSH*
};

}  // namespace halvenor::http_tool
