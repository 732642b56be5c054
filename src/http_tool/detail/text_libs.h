#pragma once
// The HTML parser and the IDNA converter, looked up at run time like libcurl: only a fetch uses
// them, and loading them (with libunistring) at every start cost a one-shot command about a
// millisecond. Only their headers' types and constants are used at compile time.
#include <gumbo.h>

#include <string>

namespace halvenor::http_tool::detail {

struct GumboApi {
    GumboOutput* (*parse_with_options)(const GumboOptions*, const char*, size_t);
    void (*destroy_output)(const GumboOptions*, GumboOutput*);
    GumboAttribute* (*get_attribute)(const GumboVector*, const char*);
    const GumboOptions* default_options;
};

struct Idn2Api {
    int (*to_ascii_8z)(const char*, char**, int);
    void (*free)(void*);
};

// Each library is opened once, at the first call, and stays loaded. Null when it cannot be, with
// the reason in *why.
const GumboApi* gumbo_api(std::string* why);
const Idn2Api* idn2_api(std::string* why);

}  // namespace halvenor::http_tool::detail
