// The wasm_run and native_run rows: module sources, the members each row reads, the results'
// JSON forms, and the kernel's errors passed through unchanged.
#include <fstream>

#include "support/mcp_fixture.h"
#include "vfs/workspace.h"

namespace halvenor::testing {
namespace {

class ExecToolsTest : public McpTest {};

const char* kAdd = R"((module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add)))";

TEST_F(ExecToolsTest, WasmRunModuleSources) {
    // (module (func (export "run") (result i32) i32.const 3)) as a binary, in hexadecimal.
    const std::string hex =
        "0061736D010000000105016000017f030201000707010372756e00000a06"
        "01040041030b";
    auto root = kernel_->session("default")->vfs->root();
    std::ofstream(root / "m.wat") << R"((module (func (export "run") (result i32) i32.const 4)))";
    std::ofstream(root / "bad.wat") << "(module (fun))";
    const std::string syntax_error = ":1:10: error: unexpected token \"fun\", expected a module field.\n"
                                     "(module (fun))\n         ^^^";
    struct Case {
        Json args;
        std::string want;  // result text, or the error text
    };
    const std::vector<Case> cases = {
        {{{"wat", kAdd}, {"func", "add"}, {"func_args", {2, 3}}}, "I32(5)"},
        {{{"wasm_hex", hex}}, "I32(3)"},
        {{{"wat", 5}, {"wasm_hex", hex}}, "I32(3)"},  // a wat of the wrong type is passed over
        {{{"wat", kAdd}, {"wasm_hex", "zz"}, {"func", "add"}, {"func_args", {1, 1}}}, "I32(2)"},
        {{{"path", "m.wat"}}, "I32(4)"},
        {{{"path", "bad.wat"}}, "bad.wat" + syntax_error},  // the error names the user's file
        {{{"wat", "(module (fun))"}, {"path", "m.wat"}}, "module.wat" + syntax_error},  // inline text has none
        {{{"wasm_hex", "abc"}}, "invalid argument: Odd number of digits"},
        {Json::object(), "invalid argument: wasm_run requires wat, wasm_hex, or path"},
        {{{"wat", kAdd}, {"func", "add"}}, "invalid argument: export add expects 2 params"},
        {{{"wat", "(module (func (export \"run\") (loop $l (br $l))))"}, {"fuel", 0u}}, "fuel exhausted"},
        {{{"wat", "(module (func (export \"run\") (loop $l (br $l))))"}, {"timeout_ms", 0u}, {"fuel", 1u << 30}},
         "timeout after 1 ms"},
        {{{"session", "ghost"}, {"wat", kAdd}}, "not found: session ghost"},
    };
    for (const auto& c : cases) {
        auto r = tool("wasm_run", c.args);
        const std::string got =
            r ? (*r)["result"].is_string() ? (*r)["result"].get<std::string>() : "<null>" : r.error().text();
        EXPECT_EQ(got, c.want) << c.args.dump();
    }
}

TEST_F(ExecToolsTest, WasmRunResultObject) {
    const std::string echo_stdin = R"((module
        (import "wasi_snapshot_preview1" "fd_read" (func $read (param i32 i32 i32 i32) (result i32)))
        (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
        (memory (export "memory") 1)
        (func (export "_start")
            (i32.store (i32.const 0) (i32.const 64)) (i32.store (i32.const 4) (i32.const 100))
            (drop (call $read (i32.const 0) (i32.const 0) (i32.const 1) (i32.const 8)))
            (i32.store (i32.const 4) (i32.load (i32.const 8)))
            (drop (call $write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8))))))";
    auto r = tool("wasm_run", Json{{"wat", echo_stdin}, {"stdin", "héllo"}});
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> keys;
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"duration_ms", "exit_code", "fuel_consumed", "result", "stderr", "stdout"}));
    EXPECT_EQ((*r)["stdout"], "héllo");
    EXPECT_EQ((*r)["exit_code"], 0);
    EXPECT_TRUE((*r)["result"].is_null());

    auto trap = tool("wasm_run", Json{{"wat", "(module (func (export \"run\") unreachable))"}});
    ASSERT_TRUE(trap);
    EXPECT_EQ((*trap)["exit_code"], 1);
    EXPECT_EQ((*trap)["stderr"], "unreachable executed");
}

TEST_F(ExecToolsTest, NativeRun) {
    auto r = tool("native_run", Json{{"program", "echo"}, {"args", {"a", 1, "b"}}, {"stdin", "ignored"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(
        r->dump(),
        R"({"args":["a","b"],"program":"echo","status":0,"stderr":"","stdout":"a b\n","timed_out":false,"truncated":false})");
    EXPECT_EQ(tool("native_run", Json{{"args", {"x"}}}).error().text(), "invalid argument: missing program");
    EXPECT_EQ(tool("native_run", Json{{"program", "rm"}}).error().text(), "policy violation: command 'rm' is denied");
    EXPECT_EQ(tool("native_run", Json{{"program", "sleep"}, {"args", {"5"}}, {"timeout_ms", 0u}}).error().text(),
              "timeout after 1 ms");
    EXPECT_EQ(tool("native_run", Json{{"program", "false"}})->at("status"), 1);
}

}  // namespace
}  // namespace halvenor::testing
