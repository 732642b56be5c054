#pragma once
// The libcurl functions the client and the fetch call, looked up in the library at run time.
// libcurl brings some thirty libraries (TLS, Kerberos, LDAP, ...) whose constructors would run at
// every start of the program; it is loaded only when the first request needs it. Only curl.h's
// types and constants are used at compile time.
#include <curl/curl.h>

#include <climits>
#include <cstdint>
#include <expected>
#include <string>

namespace halvenor::http_tool::detail {

struct CurlApi {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    void (*easy_cleanup)(CURL*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH*);
};

// The library every client loads.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// A time-out for CURLOPT_TIMEOUT_MS: one beyond what a long holds means none (0 to libcurl).
inline long curl_timeout_ms(std::uint64_t ms) {
    return ms > static_cast<std::uint64_t>(LONG_MAX) ? 0L : static_cast<long>(ms);
}

// Opens the library and looks up every function of CurlApi. The library stays loaded for the
// life of the process. The error is the stage text of an Http error.
std::expected<CurlApi, std::string> load_curl_api(const char* library);

}  // namespace halvenor::http_tool::detail
