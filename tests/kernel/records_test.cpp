/*
 * Pins the JSON that the core records render to and the values a fresh KernelConfig holds. Records
 * are built by hand and rendered through to_direct, which keeps the order in which fields are
 * declared, or to_value, whose keys come out sorted. The results are compared as key lists or as
 * whole strings, so a field that is added, renamed or moved makes a test fail. No kernel is booted
 * here, and the tests share no state.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace halvenor {
namespace {

// Returns the keys in iteration order, which is what the order tests compare. Json iterates sorted
// by key, OrderedJson by insertion, and the two overloads let one call work on either rendering.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}
std::vector<std::string> keys(const OrderedJson& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(Records, DirectFormKeepsDeclarationOrderValueTreeSorts) {
    TaskRecord task;
    task.id = "t";
    task.priority = -3;
    // The payload is written z first on purpose. It is a plain Json, so its own keys are sorted on
    // parsing and come out a, then z, even inside the direct form.
    task.payload = Json::parse(R"({"z":1,"a":2})");
    EXPECT_EQ(keys(task.to_direct()),
              (std::vector<std::string>{"id", "session_id", "name", "priority", "deps", "payload", "status", "result",
                                        "error", "created_ms", "started_ms", "finished_ms"}));
    EXPECT_EQ(keys(task.to_value()),
              (std::vector<std::string>{"created_ms", "deps", "error", "finished_ms", "id", "name", "payload",
                                        "priority", "result", "session_id", "started_ms", "status"}));
    // A pending task: every optional null, negative priority kept, payload keys sorted in both forms.
    EXPECT_EQ(json_compact(task.to_direct()),
              R"({"id":"t","session_id":"","name":"","priority":-3,"deps":[],"payload":{"a":2,"z":1},)"
              R"("status":"pending","result":null,"error":null,"created_ms":0,"started_ms":null,"finished_ms":null})");
}

TEST(Records, SessionInfoValueTreeOrder) {
    // Sorting reaches into the nested caps object as well: the value tree starts it with
    // allow_adapters, the direct form with vfs_read.
    SessionInfo info{"s", "n", SessionPolicy::all(), "/w"};
    EXPECT_EQ(
        json_compact(info.to_value()),
        R"({"caps":{"allow_adapters":true,"allow_exec":true,"allow_memory":true,"allow_net":true,)"
        R"("allow_snapshot":true,"allow_wasm":true,"vfs_read":true,"vfs_write":true},"id":"s","name":"n","workspace":"/w"})");
    EXPECT_EQ(
        json_compact(info.to_direct()),
        R"({"id":"s","name":"n","caps":{"vfs_read":true,"vfs_write":true,"allow_net":true,"allow_exec":true,)"
        R"("allow_wasm":true,"allow_snapshot":true,"allow_memory":true,"allow_adapters":true},"workspace":"/w"})");
}

TEST(Records, PrettyLayout) {
    // The hash is left unset, and the layout must print it as null instead of dropping the line.
    FileStat dir{"a", true, false, 0, 7, std::nullopt};
    EXPECT_EQ(dir.write_pretty(),
              "{\n  \"path\": \"a\",\n  \"is_dir\": true,\n  \"is_file\": false,\n  \"size\": 0,\n"
              "  \"modified_ms\": 7,\n  \"hash\": null\n}");
    // An empty list stays on one line; the line breaks appear once there is an entry to indent.
    EXPECT_EQ(records::write_diff_list_pretty({}), "[]");
    EXPECT_EQ(records::write_diff_list_pretty({{"f", "added", "1 bytes"}}),
              "[\n  {\n    \"path\": \"f\",\n    \"kind\": \"added\",\n    \"detail\": \"1 bytes\"\n  }\n]");
    // An empty list must give an empty array; a default-constructed Json would be null and compare
    // unequal.
    EXPECT_EQ(records::diff_entries_to_value({}), Json::array());
}

TEST(Records, StringEscapesAndInvalidUtf8) {
    DiffEntry e{"q\"\\\b\f\n\r\t\x01\x1f", "k", "caf\xc3\xa9 \xff"};
    EXPECT_EQ(
        json_compact(e.to_direct()),
        "{\"path\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\",\"kind\":\"k\",\"detail\":\"caf\xc3\xa9 \xef\xbf\xbd\"}");
}

TEST(Records, EventAndMemoryEntryNullsStayPresent) {
    Event ev{"memory.n", Json{{"op", "delete"}}, 5, std::nullopt};
    EXPECT_EQ(json_compact(ev.to_value()),
              R"({"payload":{"op":"delete"},"source":null,"timestamp_ms":5,"topic":"memory.n"})");
    // The empty braces are the tags, which must print as [] while the unset expiry prints as null.
    MemoryEntry m{"n", "k", 1, {}, 5, 5, std::nullopt};
    EXPECT_EQ(json_compact(m.to_direct()),
              R"({"namespace":"n","key":"k","value":1,"tags":[],"created_ms":5,"updated_ms":5,"expires_ms":null})");
    EXPECT_EQ(keys(m.to_value()), (std::vector<std::string>{"created_ms", "expires_ms", "key", "namespace", "tags",
                                                            "updated_ms", "value"}));
}

TEST(Config, Defaults) {
    auto c = KernelConfig::make("/d");
    EXPECT_EQ(c.data_dir, "/d");
    EXPECT_EQ(c.listen, "127.0.0.1:7420");
    EXPECT_EQ(c.default_session, "default");
    EXPECT_EQ(c.scheduler_workers, 4u);
    EXPECT_FALSE(c.memory_only);
    // Stops the test here on a wrong count, because front(), [1] and back() below need a list that
    // holds entries.
    ASSERT_EQ(c.native.allowed_commands.size(), 19u);
    EXPECT_EQ(c.native.allowed_commands.front(), "echo");
    EXPECT_EQ(c.native.allowed_commands[1], "hostname");
    EXPECT_EQ(c.native.allowed_commands.back(), "hostname.exe");
    EXPECT_EQ(c.native.denied_commands,
              (std::vector<std::string>{"rm", "del", "format", "shutdown", "reboot", "mkfs", "dd", "sudo", "su"}));
    EXPECT_EQ(c.native.timeout_ms, 5000u);
    EXPECT_EQ(c.native.max_stdout_bytes, 262144u);
    EXPECT_EQ(c.network.allowed_domains, std::vector<std::string>{"*"});
    EXPECT_TRUE(c.network.blocked_domains.empty());
    EXPECT_EQ(c.network.timeout_ms, 10000u);
    EXPECT_EQ(c.network.max_body_bytes, 2097152u);
    EXPECT_EQ(c.network.max_redirects, 5u);
    EXPECT_EQ(c.adapters.max_stderr_bytes, 524288u);
    EXPECT_EQ(c.adapters.max_import_bytes, 16777216u);
    EXPECT_EQ(c.wasm.fuel, 50000000u);
    EXPECT_EQ(c.wasm.max_memory_bytes, 16777216u);
}

}  // namespace
}  // namespace halvenor
