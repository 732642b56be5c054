/*
 * Fills a table of function pointers from a libcurl opened at run time. load_curl_api opens the
 * library, passes each wanted name through look_up, and returns the table by value only when all
 * of them were found. Either failure becomes a message that starts with "builder error".
 */
#include "http_tool/detail/curl_api.h"

#include <dlfcn.h>

namespace halvenor::http_tool::detail {

namespace {

template <class Fn>
bool look_up(void* lib, const char* name, Fn& out, std::string& missing) {
    out = reinterpret_cast<Fn>(::dlsym(lib, name));
    // Only the first missing name is kept, so the lookups can run in a row and be checked once at
    // the end.
    if (!out && missing.empty()) missing = name;
    return out != nullptr;
}

}  // namespace

std::expected<CurlApi, std::string> load_curl_api(const char* library) {
    ::dlerror();
    // RTLD_NOW binds the library's own undefined functions here, so one that can't be bound fails
    // this call and not a later request.
    void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        return std::unexpected(std::string("builder error: libcurl could not be loaded: ") + (why ? why : library));
    }
    CurlApi api{};
    std::string missing;
    look_up(lib, "curl_global_init", api.global_init, missing);
    look_up(lib, "curl_easy_init", api.easy_init, missing);
    look_up(lib, "curl_easy_setopt", api.easy_setopt, missing);
    look_up(lib, "curl_easy_perform", api.easy_perform, missing);
    look_up(lib, "curl_easy_getinfo", api.easy_getinfo, missing);
    look_up(lib, "curl_easy_strerror", api.easy_strerror, missing);
    look_up(lib, "curl_easy_cleanup", api.easy_cleanup, missing);
    look_up(lib, "curl_slist_append", api.slist_append, missing);
    look_up(lib, "curl_slist_free_all", api.slist_free_all, missing);
    look_up(lib, "curl_share_init", api.share_init, missing);
    look_up(lib, "curl_share_setopt", api.share_setopt, missing);
    look_up(lib, "curl_share_cleanup", api.share_cleanup, missing);
    if (!missing.empty()) {
        ::dlclose(lib);
        return std::unexpected("builder error: libcurl could not be loaded: " + std::string(library) +
                               " has no function " + missing);
    }
    return api;
}

}  // namespace halvenor::http_tool::detail
