// GET /v1/adapters answers the discovery report, with the custom adapters of adapters.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "platform/uuid.h"
#include "server/server.h"

namespace halvenor::server {
namespace {

namespace fs = std::filesystem;

// Opens a memory-only kernel on a temporary directory holding one custom adapter, then passes
// requests straight to handle, with no socket involved. The GET must list two built-in adapters
// followed by the custom one, and the same request sent as POST must get 405.
TEST(AdaptersRoute, AnswersTheDiscoveryReport) {
    const fs::path dir = fs::temp_directory_path() / ("halvenor-server-test-" + platform::uuid_v4());
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // kernel opens.
    std::ofstream(dir / "adapters.json") << R"({"custom": [{"name": "x", "binary": "/nonexistent/x"}]})";
    platform::Runtime rt(2);
    auto cfg = KernelConfig::make(dir);
    cfg.memory_only = true;
    cfg.scheduler_workers = 1;
    auto k = rt.block_on(kernel::Kernel::open(cfg));
    ASSERT_TRUE(k.has_value()) << k.error().text();

    HttpRequest req;
    req.method = "GET";
    req.target = "/v1/adapters";
    req.headers = {{"host", "127.0.0.1:7420"}};
    auto r = rt.block_on(handle(**k, req, RouterConfig{}));
    EXPECT_EQ(r.status, 200u);
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    auto body = Json::parse(r.body);
    ASSERT_EQ(body.size(), 1u);
    ASSERT_EQ(body["adapters"].size(), 3u);
    EXPECT_EQ(body["adapters"][0]["id"], "browser");
    EXPECT_EQ(body["adapters"][1]["id"], "blender");
    // The configured binary does not exist, so the entry is still listed, but with available false
    // and binary null.
    EXPECT_EQ(json_compact(body["adapters"][2]),
              R"({"available":false,"binary":null,"id":"custom:x","name":"Custom x","tools":["headless_custom_run"]})");

    req.method = "POST";
    EXPECT_EQ(rt.block_on(handle(**k, req, RouterConfig{})).status, 405u);
    rt.stop();
    // The kernel is released before its directory is deleted.
    k->reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace halvenor::server
