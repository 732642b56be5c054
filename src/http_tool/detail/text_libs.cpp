/*
 * Opens two shared libraries on demand and hands out tables of pointers into them. gumbo_api and
 * idn2_api each run load through a function-local static and pass it a lambda that names the
 * symbols to find. They return a pointer to the stored table, or null with the reason.
 */
#include "http_tool/detail/text_libs.h"

#include <dlfcn.h>

#include <expected>

namespace halvenor::http_tool::detail {

namespace {

// Opens `library` and fills `api` with `look_up`; the error names what is missing.
template <class Api, class LookUp>
std::expected<Api, std::string> load(const char* library, LookUp look_up) {
    ::dlerror();
    void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        return std::unexpected(std::string(library) + " could not be loaded: " + (why ? why : "dlopen failed"));
    }
    Api api{};
    std::string missing;
    const auto find = [&](const char* name) {
        void* p = ::dlsym(lib, name);
        if (!p && missing.empty()) missing = name;
        return p;
    };
    // A missing symbol doesn't stop the lambda: find returns null and notes the first missing
    // name, and the half-filled table is dropped below.
    look_up(api, find);
    if (!missing.empty()) {
        ::dlclose(lib);
        return std::unexpected(std::string(library) + " has no symbol " + missing);
    }
    return api;
}

template <class Fn>
void as(Fn& out, void* p) {
    out = reinterpret_cast<Fn>(p);
}

}  // namespace

const GumboApi* gumbo_api(std::string* why) {
    // The static is initialised once, even with several threads calling, so a failed load is
    // remembered too and not tried again.
    static const auto api = load<GumboApi>("libgumbo.so.1", [](GumboApi& a, auto find) {
        as(a.parse_with_options, find("gumbo_parse_with_options"));
        as(a.destroy_output, find("gumbo_destroy_output"));
        as(a.get_attribute, find("gumbo_get_attribute"));
        a.default_options = static_cast<const GumboOptions*>(find("kGumboDefaultOptions"));
    });
    if (!api && why) *why = api.error();
    return api ? &*api : nullptr;
}

const Idn2Api* idn2_api(std::string* why) {
    static const auto api = load<Idn2Api>("libidn2.so.0", [](Idn2Api& a, auto find) {
        as(a.to_ascii_8z, find("idn2_to_ascii_8z"));
        as(a.free, find("idn2_free"));
    });
    if (!api && why) *why = api.error();
    return api ? &*api : nullptr;
}

}  // namespace halvenor::http_tool::detail
