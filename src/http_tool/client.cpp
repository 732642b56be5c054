#include "http_tool/client.h"

#include "http_tool/detail/curl_api.h"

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

// Loading and curl_global_init happen once per process and library.
std::expected<detail::CurlApi, std::string> load_and_init(const char* library) {
    auto api = detail::load_curl_api(library);
    if (api && api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return std::unexpected(std::string("builder error: libcurl could not be initialised"));
    return api;
}

std::expected<detail::CurlApi, std::string> api_for(const std::string& library) {
    if (library == detail::kCurlLibrary) {
        static const auto shared = load_and_init(detail::kCurlLibrary);
        return shared;
    }
    return load_and_init(library.c_str());
}

}  // namespace

HttpClient::HttpClient(ClientSettings settings, std::string library)
    : settings_(std::move(settings)), library_(std::move(library)), locks_(std::make_unique<Locks>()) {}

HttpClient::~HttpClient() {
    if (share_) api_->share_cleanup(static_cast<CURLSH*>(share_));
}

Result<std::shared_ptr<HttpClient>> HttpClient::build(ClientSettings settings) {
    return build(std::move(settings), detail::kCurlLibrary);
}

Result<std::shared_ptr<HttpClient>> HttpClient::build(ClientSettings settings, std::string library) {
    if (settings.timeout_ms == 0) settings.timeout_ms = 1;
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(library)));
}

void HttpClient::start() const {
    auto api = api_for(library_);
    if (!api) {
        ready_ = std::unexpected(std::move(api.error()));
        return;
    }
    api_ = std::make_unique<detail::CurlApi>(*api);
    CURLSH* share = api_->share_init();
    if (!share) {
        ready_ = std::unexpected(std::string("builder error: could not create the connection pool"));
        return;
    }
    api_->share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
    api_->share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    api_->share_setopt(share, CURLSHOPT_USERDATA, locks_->by_kind);
    api_->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api_->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    api_->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    share_ = share;
}

std::expected<void*, std::string> HttpClient::new_request() const {
    std::call_once(started_, [this] { start(); });
    if (!ready_) return std::unexpected(ready_.error());
    const auto& api = *api_;
    CURL* easy = api.easy_init();
    if (!easy) return std::unexpected(std::string("builder error: could not create a request"));
    api.easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
    api.easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, detail::curl_timeout_ms(settings_.timeout_ms));
    api.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(settings_.max_redirects));
    // libcurl reads http_proxy, https_proxy, all_proxy and no_proxy from the environment itself.
    return easy;
}

}  // namespace halvenor::http_tool
