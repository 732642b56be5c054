#include "http_tool/client.h"

#include <curl/curl.h>

#include <mutex>

namespace halvenor::http_tool {

// libcurl's share interface asks the application to lock each shared data kind.
struct HttpClient::Locks {
    std::mutex by_kind[CURL_LOCK_DATA_LAST];
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<std::mutex*>(user)[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<std::mutex*>(user)[data].unlock(); }

bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

}  // namespace

HttpClient::HttpClient(ClientSettings settings, void* share)
    : settings_(std::move(settings)), share_(share), locks_(std::make_unique<Locks>()) {}

HttpClient::~HttpClient() {
    if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

Result<std::shared_ptr<HttpClient>> HttpClient::build(ClientSettings settings) {
    if (settings.timeout_ms == 0) settings.timeout_ms = 1;
    if (!global_init()) return fail(KernelError::http({"builder error: libcurl could not be initialised", {}}));
    CURLSH* share = curl_share_init();
    if (!share) return fail(KernelError::http({"builder error: could not create the connection pool", {}}));
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings), share));
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, client->locks_->by_kind);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return client;
}

void* HttpClient::new_request() const {
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout_ms));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(settings_.max_redirects));
    // libcurl reads http_proxy, https_proxy, all_proxy and no_proxy from the environment itself.
    return easy;
}

}  // namespace halvenor::http_tool
