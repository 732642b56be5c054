/*
 * Pins the tool catalogue that tool_list returns: which tools there are, in what order, and how
 * their input schemas look. Every test fetches the list into a local, then reads entries by index
 * or through find_tool. A few entries are compared as whole text, the others by the details in
 * which tools differ, such as whether a session or a required list is present. Adding a tool means
 * changing the count and the name table together.
 */
#include <gtest/gtest.h>

#include <set>

#include "mcp/mcp.h"

namespace halvenor::mcp {
namespace {

// A linear search that returns a pointer into the given list, so the list must outlive it; the
// tests keep theirs in a local for that reason. An unknown name gives null, and the callers
// dereference without a check, so the names they pass must be in the catalogue.
const Json* find_tool(const Json& list, const std::string& name) {
    for (const auto& t : list)
        if (t["name"] == name) return &t;
    return nullptr;
}

TEST(Catalogue, OrderAndCount) {
    const Json list = tool_list();
    // Stops on a wrong length before the loop below indexes the list, since reading a const array
    // past its end is undefined.
    ASSERT_EQ(list.size(), 36u);
    const std::vector<std::string> names = {"session_create",
                                            "session_list",
                                            "vfs_read",
                                            "vfs_write",
                                            "vfs_append",
                                            "vfs_delete",
                                            "vfs_list",
                                            "vfs_glob",
                                            "vfs_search",
                                            "vfs_stat",
                                            "vfs_diff",
                                            "snapshot_create",
                                            "snapshot_list",
                                            "snapshot_diff",
                                            "snapshot_rollback",
                                            "wasm_run",
                                            "native_run",
                                            "http_fetch",
                                            "task_submit",
                                            "task_status",
                                            "task_list",
                                            "task_cancel",
                                            "task_wait",
                                            "memory_set",
                                            "memory_get",
                                            "memory_delete",
                                            "memory_search",
                                            "memory_publish",
                                            "kernel_info",
                                            "adapters_list",
                                            "headless_browser_dump_dom",
                                            "headless_browser_screenshot",
                                            "headless_browser_pdf",
                                            "headless_blender_render",
                                            "headless_blender_python",
                                            "headless_custom_run"};
    // Compared place by place, so two swapped tools fail even though the set of names is the same.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(list[i]["name"], names[i]) << i;
}

TEST(Catalogue, EntriesAsWritten) {
    const Json list = tool_list();
    // Json sorts keys at each level, so the expected text has description, inputSchema, name in
    // that order. The raw string needs the j delimiter because the text itself contains a
    // parenthesis followed by a quote, in "(default: default)".
    EXPECT_EQ(
        json_compact(*find_tool(list, "vfs_read")),
        R"j({"description":"Read a file from the session workspace","inputSchema":{"properties":{"path":{"type":"string"},"session":{"description":"Session id (default: default)","type":"string"}},"required":["path"],"type":"object"},"name":"vfs_read"})j");
    EXPECT_EQ(
        json_compact(*find_tool(list, "kernel_info")),
        R"j({"description":"Return kernel boot info and sessions","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"kernel_info"})j");
    // Unlike kernel_info, which carries an empty required list, this entry has no such member at
    // all. Comparing the whole text keeps the two apart.
    EXPECT_EQ(
        json_compact(*find_tool(list, "adapters_list")),
        R"j({"description":"Discover installed headless host tools (browser, Blender, custom CLIs)","inputSchema":{"properties":{},"type":"object"},"name":"adapters_list"})j");
    // The session property has a type but no description here, in contrast to vfs_read above.
    EXPECT_EQ(
        json_compact((*find_tool(list, "headless_blender_render"))["inputSchema"]),
        R"j({"properties":{"frame":{"type":"integer"},"output":{"type":"string"},"scene":{"type":"string"},"session":{"type":"string"},"snapshot":{"type":"boolean"}},"required":["scene"],"type":"object"})j");
}

TEST(Catalogue, SchemaDetails) {
    const Json list = tool_list();
    // These tools must not offer a session argument in their schema; the next loop lists some that
    // must.
    for (const char* name :
         {"session_create", "task_status", "task_cancel", "task_wait", "session_list", "kernel_info"})
        EXPECT_FALSE((*find_tool(list, name))["inputSchema"]["properties"].contains("session")) << name;
    for (const char* name : {"vfs_list", "snapshot_list", "memory_search", "task_list"})
        EXPECT_TRUE((*find_tool(list, name))["inputSchema"]["properties"].contains("session")) << name;
    // An empty schema object places no limit on the value, so any JSON may be sent.
    EXPECT_EQ((*find_tool(list, "memory_set"))["inputSchema"]["properties"]["value"], Json::object());
    EXPECT_EQ((*find_tool(list, "memory_publish"))["inputSchema"]["properties"]["payload"], Json::object());
    // A tool with nothing mandatory still states an empty list.
    EXPECT_EQ((*find_tool(list, "vfs_list"))["inputSchema"]["required"], Json::array());
    EXPECT_EQ((*find_tool(list, "snapshot_diff"))["inputSchema"]["required"], Json({"left"}));
    EXPECT_EQ((*find_tool(list, "vfs_write"))["inputSchema"]["required"], Json({"path", "content"}));
    for (const auto& t : list) {
        // The rfind from position 0 is a prefix test. It leaves out the six headless tools and
        // adapters_list, whose schemas may lack the member, so 29 of the 36 entries are checked.
        if (t["name"].get<std::string>().rfind("headless_", 0) == 0 || t["name"] == "adapters_list") continue;
        EXPECT_TRUE(t["inputSchema"].contains("required")) << t["name"];
    }
    // Confirms the exception made in the loop; headless_blender_render shows that a headless tool
    // can still have a required list.
    EXPECT_FALSE((*find_tool(list, "headless_browser_pdf"))["inputSchema"].contains("required"));
}

}  // namespace
}  // namespace halvenor::mcp
