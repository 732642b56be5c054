// The adapter rows of the dispatcher: adapters_list and a run tool reach the kernel, with a custom
// adapter from the data directory's adapters.json.
#include <sys/stat.h>

#include <fstream>

#include "support/mcp_fixture.h"

namespace halvenor::testing {
namespace {

// Puts a small shell script and an adapters.json that names it into the data directory, so the
// custom adapter can be listed and run without any host tool beyond a shell.
class AdapterToolsTest : public McpTest {
  protected:
    void configure(KernelConfig&) override {
        // The output streams below create files but not directories, so the data directory has to
        // exist first.
        std::filesystem::create_directories(dir_.path());
        tool_ = dir_.path() / "tool.sh";
        {
            // The inner scope closes the stream before the script is used. Until then its text may
            // sit in a buffer, and Linux refuses to execute a file that is open for writing.
            std::ofstream out(tool_);
            // One run shows both channels: the first argument goes to stdout, and out.txt is
            // written in the directory given by HALVENOR_ADAPTER_CWD.
            out << "#!/bin/sh\necho \"$1\"\nprintf made > \"$HALVENOR_ADAPTER_CWD/out.txt\"\n";
        }
        ::chmod(tool_.c_str(), 0755);
        // The stream is a temporary, so the file is flushed and closed when this statement ends.
        std::ofstream(dir_.path() / "adapters.json") << Json{{"custom", {{{"name", "t"}, {"binary", tool_.string()}}}}}.dump();
    }
    std::filesystem::path tool_;
};

TEST_F(AdapterToolsTest, ListAndRun) {
    auto list = tool("adapters_list", Json{{"session", "ghost"}});  // takes no session
    ASSERT_TRUE(list.has_value()) << list.error().text();
    ASSERT_EQ(list->size(), 3u);
    // The built-in adapters come first and the custom one follows, its id formed as "custom:" plus
    // its configured name.
    EXPECT_EQ((*list)[0]["id"], "browser");
    EXPECT_EQ((*list)[1]["id"], "blender");
    EXPECT_EQ(json_compact((*list)[2]), R"({"available":true,"binary":")" + tool_.string() +
                                            R"(","id":"custom:t","name":"Custom t","tools":["headless_custom_run"]})");

    auto r = tool("headless_custom_run", Json{{"name", "t"}, {"args", {"hi"}}, {"outputs", {"out.txt"}}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    (*r).erase("duration_ms");
    // duration_ms varies from run to run, so it is removed before the whole text is compared.
    EXPECT_EQ(json_compact(*r),
              R"({"adapter":"custom:t","args":["hi"],"binary":")" + tool_.string() +
                  R"(","outputs":["out.txt"],"snapshot_id":null,"status":0,"stderr":"","stdout":"hi\n",)"
                  R"("tool":"headless_custom_run"})");

    // The adapter name is valid here, so the error comes from the session, which adapters_list
    // ignored above.
    auto unknown = tool("headless_custom_run", Json{{"session", "ghost"}, {"name", "t"}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), "not found: session ghost");
    // Over JSON-RPC a failed run is a tool result with isError.
    const std::string text = reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                                   R"("headless_custom_run","arguments":{"name":"nope"}}})");
    EXPECT_NE(text.find(R"("isError":true)"), std::string::npos) << text;
    EXPECT_NE(text.find("not found: custom adapter nope"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvenor::testing
