// Dispatcher rows: which operation a tool reaches, with which arguments, and what comes back.
#include <fstream>

#include "support/mcp_fixture.h"
#include "support/local_server.h"
#include "mcp/args.h"
#include "vfs/workspace.h"

namespace halvenor::testing {
namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own and the default
// configuration.
class DispatchTest : public McpTest {};

TEST_F(DispatchTest, UnknownToolsAreNotFound) {
    // Names are matched exactly: a different case, a trailing space or an empty name is unknown.
    for (const char* name :
         {"VFS_READ", "vfs_read ", "memory_get ", "", "WASM_RUN", "Adapters_list", "headless_custom_run "}) {
        auto r = tool(name, Json::object());
        ASSERT_FALSE(r.has_value()) << name;
        // The message repeats the name as it was sent, trailing space included.
        EXPECT_EQ(r.error().text(), std::string("not found: tool ") + name);
    }
}

TEST_F(DispatchTest, SessionArgument) {
    // A non-text session counts as absent; an empty one names a session that does not exist.
    EXPECT_TRUE(tool("memory_set", Json{{"session", 5}, {"key", "k"}}).has_value());
    auto r = tool("memory_set", Json{{"session", ""}, {"key", "k"}});
    ASSERT_FALSE(r.has_value());
    // The text ends in a space because the id that follows it is empty.
    EXPECT_EQ(r.error().text(), "not found: session ");
    // Tools that take no session ignore an unknown one.
    EXPECT_TRUE(tool("kernel_info", Json{{"session", "ghost"}}).has_value());
    // The same unknown session would make a tool that uses it fail, as the adapter test for
    // headless_custom_run shows.
    EXPECT_TRUE(tool("session_list", Json{{"session", "ghost"}}).has_value());
}

TEST_F(DispatchTest, Sessions) {
    auto made = tool("session_create", Json{{"id", "ro"}, {"read_only", true}});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    // A session created without a name is called "agent".
    EXPECT_EQ((*made)["name"], "agent");
    EXPECT_EQ((*made)["caps"]["vfs_write"], false);
    // read_only takes writing away but leaves memory allowed.
    EXPECT_EQ((*made)["caps"]["allow_memory"], true);
    auto again = tool("session_create", Json{{"id", "ro"}});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "conflict: session ro already exists");

    auto list = tool("session_list", Json::object());
    ASSERT_TRUE(list.has_value());
    // The default session from boot counts too, and the list is ordered by id.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["id"], "default");
    EXPECT_EQ((*list)[1]["id"], "ro");

    auto info = tool("kernel_info", Json::object());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["name"], "halvenor");
    EXPECT_EQ((*info)["version"], "1.0.0");
    EXPECT_TRUE((*info)["boot_ms"].is_number_unsigned());
    // kernel_info carries the very list that session_list returns, in the same order and form.
    EXPECT_EQ((*info)["sessions"], *list);

    // A session without allow_net is refused by the fetch before anything else.
    auto fetched = tool("http_fetch", Json{{"session", "ro"}, {"url", "http://127.0.0.1:1/"}});
    ASSERT_FALSE(fetched.has_value());
    // The error names the capability and not the address or a failed connection, which shows that
    // the gate was reached first.
    EXPECT_EQ(fetched.error().text(), "permission denied: session ro lacks capability allow_net");
}

TEST_F(DispatchTest, Tasks) {
    // With no arguments at all, the name, the payload and the session come from defaults, and the
    // result is a runnable echo task.
    auto echo = tool("task_submit", Json::object());
    ASSERT_TRUE(echo.has_value()) << echo.error().text();
    EXPECT_EQ((*echo)["name"], "task");
    EXPECT_EQ((*echo)["payload"], Json({{"kind", "echo"}}));
    EXPECT_EQ((*echo)["session_id"], "default");
    // An explicit null payload is kept and not replaced by the echo default. The priority keeps
    // its low 32 bits: 4294967298 is 2^32 + 2, so 2 is stored.
    auto null_payload = tool("task_submit", Json{{"payload", nullptr}, {"priority", 4294967298u}, {"name", "n"}});
    ASSERT_TRUE(null_payload.has_value());
    EXPECT_TRUE((*null_payload)["payload"].is_null());
    EXPECT_EQ((*null_payload)["priority"], 2);

    // A negative timeout does not fail the call, and the wait still lasts until the task has
    // succeeded.
    auto waited = tool("task_wait", Json{{"id", (*echo)["id"]}, {"timeout_ms", -5}});
    ASSERT_TRUE(waited.has_value()) << waited.error().text();
    EXPECT_EQ((*waited)["status"], "succeeded");
    // Asks again by id, to see that the finished state is stored and not just reported by the
    // wait.
    auto status = tool("task_status", Json{{"id", (*echo)["id"]}});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["status"], "succeeded");

    auto missing = tool("task_status", Json{{"id", "nope"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "not found: task nope");
    auto no_id = tool("task_cancel", Json::object());
    ASSERT_FALSE(no_id.has_value());
    EXPECT_EQ(no_id.error().text(), "invalid argument: missing id");
    // An unknown dependency is refused at submission. The refused task must leave no record, or
    // the count of 3 below would be 4.
    auto bad_dep = tool("task_submit", Json{{"deps", {"zzz"}}});
    ASSERT_FALSE(bad_dep.has_value());
    EXPECT_EQ(bad_dep.error().text(), "not found: dependency zzz");

    // task_list without a session lists every session's tasks.
    ASSERT_TRUE(tool("session_create", Json{{"id", "other"}}).has_value());
    ASSERT_TRUE(
        tool("task_submit", Json{{"session", "other"}, {"payload", {{"kind", "sleep"}, {"ms", 1}}}}).has_value());
    // The echo task, the one with the null payload and the sleep in the other session make three.
    EXPECT_EQ(tool("task_list", Json::object())->size(), 3u);
    EXPECT_EQ(tool("task_list", Json{{"session", "other"}})->size(), 1u);
    // The task was submitted long before and may have ended by now, so just the success of the
    // call is checked, not the status.
    auto cancelled = tool("task_cancel", Json{{"id", (*null_payload)["id"]}});
    ASSERT_TRUE(cancelled.has_value());
}

TEST_F(DispatchTest, Memory) {
    // Mixes usable and unusable arguments: the tag 3 is dropped from the list, and a ttl of 1.5 is
    // no integer, so the entry gets no expiry.
    auto set = tool("memory_set", Json{{"key", "k"}, {"value", {1, 2}}, {"tags", {"t", 3}}, {"ttl_ms", 1.5}});
    ASSERT_TRUE(set.has_value()) << set.error().text();
    EXPECT_EQ((*set)["namespace"], "default");
    EXPECT_EQ((*set)["tags"], Json({"t"}));
    EXPECT_TRUE((*set)["expires_ms"].is_null());
    // The same key in another namespace is a separate entry, which the searches below count.
    ASSERT_TRUE(tool("memory_set", Json{{"namespace", "n2"}, {"key", "k"}}).has_value());

    auto got = tool("memory_get", Json{{"key", "k"}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["value"], Json({1, 2}));
    // Without a namespace, search looks everywhere; get looks in "default" only.
    EXPECT_EQ(tool("memory_search", Json::object())->size(), 2u);
    EXPECT_EQ(tool("memory_search", Json{{"namespace", "n2"}})->size(), 1u);
    // The entry in n2 was stored without tags, so the filter leaves one.
    EXPECT_EQ(tool("memory_search", Json{{"tag", "t"}})->size(), 1u);

    // Deleting reports whether an entry was there; a second delete of the same key succeeds with
    // false and is not an error.
    EXPECT_EQ(*tool("memory_delete", Json{{"key", "k"}}), Json({{"deleted", true}}));
    EXPECT_EQ(*tool("memory_delete", Json{{"key", "k"}}), Json({{"deleted", false}}));

    // A missing payload is published as null, and the source is the id of the session that
    // published.
    auto ev = tool("memory_publish", Json{{"topic", "t1"}});
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["topic"], "t1");
    EXPECT_TRUE((*ev)["payload"].is_null());
    EXPECT_EQ((*ev)["source"], "default");
    auto no_topic = tool("memory_publish", Json{{"topic", 1}});
    ASSERT_FALSE(no_topic.has_value());
    EXPECT_EQ(no_topic.error().text(), "invalid argument: missing topic");
}

TEST_F(DispatchTest, WorkspaceFiles) {
    // The answer repeats the path as it was given, with its "./", while the file is the same one
    // that the append and the read reach as a.txt.
    auto wrote = tool("vfs_write", Json{{"path", "./a.txt"}, {"content", "one\n"}});
    ASSERT_TRUE(wrote.has_value()) << wrote.error().text();
    EXPECT_EQ(*wrote, Json({{"ok", true}, {"path", "./a.txt"}}));
    EXPECT_EQ(*tool("vfs_append", Json{{"path", "a.txt"}, {"content", "two\n"}}),
              Json({{"ok", true}, {"path", "a.txt"}}));
    EXPECT_EQ(*tool("vfs_read", Json{{"path", "a.txt"}}), Json({{"content", "one\ntwo\n"}, {"path", "a.txt"}}));

    // A number is not taken as content, so the call fails as if the member were absent.
    auto no_content = tool("vfs_write", Json{{"path", "b"}, {"content", 5}});
    ASSERT_FALSE(no_content.has_value());
    EXPECT_EQ(no_content.error().text(), "invalid argument: missing content");
    // With both arguments missing, the error names path, because it is read before content.
    auto both_missing = tool("vfs_write", Json::object());
    EXPECT_EQ(both_missing.error().text(), "invalid argument: missing path");
    auto numeric_path = tool("vfs_read", Json{{"path", 3}});
    EXPECT_EQ(numeric_path.error().text(), "invalid argument: missing path");

    // Bytes that are not UTF-8 come back with U+FFFD.
    std::ofstream(kernel_->session("default")->vfs->root() / "bin", std::ios::binary) << "a\xFF"
                                                                                         "b";
    // The file was written straight into the workspace, around the tools, to get an invalid byte
    // in. The literals are split before b because b is a hex digit and would be read as part of
    // the escape.
    EXPECT_EQ((*tool("vfs_read", Json{{"path", "bin"}}))["content"],
              "a\xEF\xBF\xBD"
              "b");

    // A path that is not text counts as absent, so the workspace root is listed.
    auto list = tool("vfs_list", Json{{"path", 1}});
    ASSERT_TRUE(list.has_value()) << list.error().text();
    // The two entries are a.txt and bin, and the order puts a.txt first.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["path"], "a.txt");
    EXPECT_TRUE((*list)[0]["hash"].is_string());
    EXPECT_EQ(*tool("vfs_glob", Json{{"pattern", "*.txt"}}), Json({"a.txt"}));
    EXPECT_EQ(tool("vfs_search", Json{{"query", "two"}})->size(), 1u);
    // Two lines of three letters and a line break each make 8 bytes, which also confirms that the
    // append added to the file and did not replace it.
    EXPECT_EQ((*tool("vfs_stat", Json{{"path", "a.txt"}}))["size"], 8);
    ASSERT_TRUE(tool("vfs_write", Json{{"path", "c.txt"}, {"content", "one\n"}}).has_value());
    auto diff = tool("vfs_diff", Json{{"left", "a.txt"}, {"right", "c.txt"}});
    ASSERT_TRUE(diff.has_value()) << diff.error().text();
    EXPECT_TRUE((*diff)["diff"].is_string());
    EXPECT_EQ(*tool("vfs_delete", Json{{"path", "c.txt"}}), Json({{"ok", true}}));

    // A read-only session is refused by the operation's own gate.
    ASSERT_TRUE(tool("session_create", Json{{"id", "ro"}, {"read_only", true}}).has_value());
    // The empty content is a valid argument here, so the refusal can come only from the missing
    // capability.
    auto denied = tool("vfs_write", Json{{"session", "ro"}, {"path", "x"}, {"content", ""}});
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().text(), "permission denied: session ro lacks capability vfs_write");
}

TEST_F(DispatchTest, Snapshots) {
    // Writes v1 before the snapshot and v2 after it, so that the diff has one change to find and
    // the rollback something to restore.
    ASSERT_TRUE(tool("vfs_write", Json{{"path", "f"}, {"content", "v1"}}).has_value());
    auto snap = tool("snapshot_create", Json{{"name", "first"}});
    ASSERT_TRUE(snap.has_value()) << snap.error().text();
    EXPECT_EQ((*snap)["name"], "first");
    EXPECT_EQ((*snap)["file_count"], 1);
    ASSERT_TRUE(tool("vfs_write", Json{{"path", "f"}, {"content", "v2"}}).has_value());

    // With no right side given, the snapshot is compared with the files as they are now; the one
    // changed entry is f.
    auto diff = tool("snapshot_diff", Json{{"left", (*snap)["id"]}});
    ASSERT_TRUE(diff.has_value()) << diff.error().text();
    ASSERT_EQ(diff->size(), 1u);
    EXPECT_EQ((*diff)[0]["kind"], "changed");
    EXPECT_EQ(tool("snapshot_diff", Json::object()).error().text(), "invalid argument: missing left");

    ASSERT_TRUE(tool("session_create", Json{{"id", "other"}}).has_value());
    // Snapshots are listed per session: the one made in default does not show in the other.
    EXPECT_EQ(tool("snapshot_list", Json::object())->size(), 1u);
    EXPECT_EQ(tool("snapshot_list", Json{{"session", "other"}})->size(), 0u);

    // The snapshot is named here instead of giving its id, and the returned id confirms that the
    // name led to the same one.
    auto back = tool("snapshot_rollback", Json{{"id", "first"}});
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ((*back)["id"], (*snap)["id"]);
    // Read back through the tool, since the returned record alone would not show that the file was
    // restored.
    EXPECT_EQ((*tool("vfs_read", Json{{"path", "f"}}))["content"], "v1");
}

TEST_F(DispatchTest, WasmModuleSources) {
    ASSERT_TRUE(tool("vfs_write", Json{{"path", "m.wat"}, {"content", "(module)"}}).has_value());
    // module_or_error holds the expected module bytes or the expected error text, and "!" stands
    // for any failure.
    struct Case {
        Json args;
        std::string module_or_error;
    };
    // The sources are tried in the order wat, wasm_hex, path. In the first row the bad hex goes
    // unnoticed because wat is present; in the second, wat is no text and is passed over, and
    // 0061736D decodes to a zero byte and "asm". The length of 4 keeps that zero in the expected
    // string.
    const Case cases[] = {
        {Json{{"wat", "(module)"}, {"wasm_hex", "zz"}}, "(module)"},
        {Json{{"wat", 5}, {"wasm_hex", "0061736D"}}, std::string("\0asm", 4)},
        {Json{{"wasm_hex", "abc"}}, "invalid argument: Odd number of digits"},
        {Json{{"path", "m.wat"}}, "(module)"},
        {Json{{"path", "missing.wat"}}, "!"},
        {Json::object(), "invalid argument: wasm_run requires wat, wasm_hex, or path"},
    };
    for (const auto& c : cases) {
        // Calls the reader directly, so the choice of source is checked without running a module.
        auto r = mcp::wasm_module_from_args(*kernel_, "default", mcp::Args(c.args));
        if (c.module_or_error == "!") {
            EXPECT_FALSE(r.has_value()) << c.args;
        } else if (r) {
            // A row that expects an error fails here if the call succeeds, because the module
            // bytes do not equal the message.
            EXPECT_EQ(*r, c.module_or_error) << c.args;
        } else {
            EXPECT_EQ(r.error().text(), c.module_or_error) << c.args;
        }
    }
}

TEST_F(DispatchTest, FetchArgumentsAreReadInOrder) {
    // The url is demanded even though another argument is present and valid.
    auto no_url = tool("http_fetch", Json{{"method", "GET"}});
    ASSERT_FALSE(no_url.has_value());
    EXPECT_EQ(no_url.error().text(), "invalid argument: missing url");
    // The scheme is refused by policy, so nothing is opened or fetched.
    auto scheme = tool("http_fetch", Json{{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(scheme.has_value());
    EXPECT_EQ(scheme.error().text(), "policy violation: scheme 'file' is not allowed");
}

}  // namespace
}  // namespace halvenor::testing

namespace halvenor::testing {
namespace {

// The fetch row end to end: tool arguments, the kernel's gate and policy copy, the local server.
class FetchToolTest : public McpTest {
  protected:
    // Allows one host and keeps bodies to 4 bytes, so a single short reply is enough to show both
    // the allowlist and the cut.
    void configure(KernelConfig& cfg) override {
        cfg.network.allowed_domains = {"127.0.0.1"};
        cfg.network.max_body_bytes = 4;
    }
};

TEST_F(FetchToolTest, ThroughTheKernel) {
    // The reply starts with the method the server received, which lets the test see what was sent
    // from inside the body.
    LocalServer server(
        [](const SeenRequest& r) { return http_response(200, r.method + " <b>x</b>", "X-Reply: yes\r\n"); });
    // The method is given in lower case and must reach the server as PUT.
    auto r =
        tool("http_fetch", Json{{"url", server.url("/")}, {"method", "put"}, {"body", "b"}, {"extract_text", false}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ((*r)["status"], 200);
    // The full reply is "PUT <b>x</b>", 12 bytes, and the limit of 4 leaves "PUT " with its space.
    // The byte count below is that of the kept part, and truncated tells that there was more.
    EXPECT_EQ((*r)["body"], "PUT ");
    EXPECT_EQ((*r)["bytes"], 4);
    EXPECT_EQ((*r)["truncated"], true);
    // Extraction was turned off, so text is present but null.
    EXPECT_TRUE((*r)["text"].is_null());
    // Header names come back in lower case: the server sent X-Reply.
    EXPECT_EQ((*r)["headers"]["x-reply"], "yes");

    auto other = tool("http_fetch", Json{{"url", "http://localhost:" + std::to_string(server.port()) + "/"}});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().text(), "policy violation: domain 'localhost' is not on the allowlist");
}

// The blocked list of the kernel's policy wins over its allowed list.
class FetchToolBlockedTest : public McpTest {
  protected:
    // The same host is on both lists, so the result depends purely on which list wins.
    void configure(KernelConfig& cfg) override {
        cfg.network.allowed_domains = {"127.0.0.1"};
        cfg.network.blocked_domains = {"127.0.0.1"};
    }
};

TEST_F(FetchToolBlockedTest, BlockedDomainIsRefused) {
    // A live server is used so that a fetch that got through would succeed and trip the assertion
    // below, instead of failing for lack of a connection.
    LocalServer server([](const SeenRequest&) { return http_response(200, "never", ""); });
    auto blocked = tool("http_fetch", Json{{"url", server.url("/")}});
    ASSERT_FALSE(blocked.has_value());
    // The wording separates this from the allowlist refusal, so the test also shows which rule
    // stopped the request.
    EXPECT_EQ(blocked.error().text(), "policy violation: domain '127.0.0.1' is blocked");
}

}  // namespace
}  // namespace halvenor::testing
