// The client's lazy libcurl: building it loads nothing; a library that cannot be loaded fails the
// first request (and every later one) with an Http error, never the build.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "http_tool/client.h"
#include "http_tool/detail/curl_api.h"
#include "http_tool/fetch.h"

namespace halvenor::testing {
namespace {

TEST(CurlLoader, RefusesMissingLibrariesAndMissingFunctions) {
    auto absent = http_tool::detail::load_curl_api("libhalvenor-absent.so.0");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().rfind("builder error: libcurl could not be loaded: libhalvenor-absent.so.0", 0), 0u)
        << absent.error();

    auto not_curl = http_tool::detail::load_curl_api("libz.so.1");
    ASSERT_FALSE(not_curl.has_value());
    EXPECT_EQ(not_curl.error(),
              "builder error: libcurl could not be loaded: libz.so.1 has no function curl_global_init");

    auto curl = http_tool::detail::load_curl_api(http_tool::detail::kCurlLibrary);
    ASSERT_TRUE(curl.has_value()) << curl.error();
}

TEST(CurlLoader, BuildingTheClientLoadsNothing) {
    // Checked in a freshly started copy of this test program, which has not loaded libcurl yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto client = http_tool::HttpClient::build({});
            const bool loaded = ::dlopen(http_tool::detail::kCurlLibrary, RTLD_LAZY | RTLD_NOLOAD) != nullptr;
            std::_Exit(client.has_value() && !loaded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CurlLoader, FailureToLoadIsTheFirstRequestsHttpError) {
    auto client = http_tool::HttpClient::build({.timeout_ms = 0}, "libhalvenor-absent.so.0");
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ((*client)->settings().timeout_ms, 1u);  // settings are still decided at build

    http_tool::FetchPolicy policy;
    policy.allowed_domains = {"127.0.0.1"};
    http_tool::FetchRequest req;
    req.url = "http://127.0.0.1:9/x";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = http_tool::fetch_blocking(**client, policy, req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Http);
        const std::string text = r.error().text();
        EXPECT_EQ(text.rfind("builder error: libcurl could not be loaded: libhalvenor-absent.so.0", 0), 0u) << text;
        EXPECT_NE(text.find("for url (http://127.0.0.1:9/x)"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace halvenor::testing
