#pragma once
// The kernel's one HTTP client, built at boot. It holds the settings every request gets and a
// libcurl share handle (DNS cache, TLS sessions, connection pool) used by every request.
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/error.h"

namespace halvenor::http_tool {

struct ClientSettings {
    std::string user_agent = "halvenor/1.0";
    std::uint64_t timeout_ms = 10000;  // per request; 0 is raised to 1
    std::uint64_t max_redirects = 5;
};

class HttpClient {
public:
    static Result<std::shared_ptr<HttpClient>> build(ClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const ClientSettings& settings() const { return settings_; }
    // A new libcurl easy handle (as void*, to keep curl.h out of this header) with the client's
    // settings applied: user agent, time-out, gzip decoding, proxies from the environment, TLS
    // verified against the system's store. The caller owns it and releases it with curl_easy_cleanup.
    void* new_request() const;

private:
    HttpClient(ClientSettings settings, void* share);
    ClientSettings settings_;
    void* share_;  // CURLSH*
    struct Locks;
    std::unique_ptr<Locks> locks_;
};

}  // namespace halvenor::http_tool
