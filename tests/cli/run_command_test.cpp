// halvenor run: --wat, --wasm and -- CMD through the built program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_binary.h"

namespace halvenor::cli::testing {
namespace {

namespace fs = std::filesystem;

class RunCommand : public ::testing::Test {
  protected:
    // Puts the test's own data directory in front as a root option, so runs within one test share
    // state and separate tests do not.
    RunResult hv(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home.path()});
        return run_halvenor(args);
    }
    // The temporary stream closes at the end of its statement, so the content is written out
    // before the path is handed to a child.
    std::string file(const std::string& name, const std::string& content) {
        const auto p = fs::path(scratch.path()) / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    TempDir home;
    TempDir scratch;
};

// run prints through one address and length pair at memory 0: address 64 and length 4 for out,
// then just the address changes to 80 and the length is reused. The final parenthesis closes the
// raw string, not the module.
const char* kHello = R"((module
    (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
    (memory (export "memory") 1)
    (data (i32.const 64) "out\n") (data (i32.const 80) "err\n")
    (func (export "run") (result i32)
        (i32.store (i32.const 0) (i32.const 64)) (i32.store (i32.const 4) (i32.const 4))
        (drop (call $w (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))
        (i32.store (i32.const 0) (i32.const 80))
        (drop (call $w (i32.const 2) (i32.const 0) (i32.const 1) (i32.const 8)))
        i32.const 7)
    (func (export "add") (result i32) i32.const 11)
    (func (export "bad") unreachable)
    (func (export "spin") (loop $l (br $l)))))";

TEST_F(RunCommand, WebAssemblyText) {
    const auto wat = file("m.wat", kHello);
    // Without --func the export named run is called, and its result is printed after the guest's
    // own output.
    auto r = hv({"run", "--wat", wat});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "out\nI32(7)\n");
    EXPECT_EQ(r.err, "err\n");

    EXPECT_EQ(hv({"run", "--wat", wat, "--func", "add"}).out, "I32(11)\n");

    // A guest failure still ends with status 0; the error follows its standard error.
    auto bad = hv({"run", "--wat", wat, "--func", "bad"});
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.err, "unreachable executed");

    // spin never returns, so a limit has to end it. Unlike the trap above, running out of fuel
    // gives status 1. A time limit of 0 is reported as 1 ms.
    auto spin = hv({"run", "--wat", wat, "--func", "spin", "--fuel", "1000"});
    EXPECT_EQ(spin.status, 1);
    EXPECT_EQ(spin.err, "halvenor: fuel exhausted\n");
    auto late = hv({"run", "--wat", wat, "--func", "spin", "--timeout-ms", "0"});
    EXPECT_EQ(late.err, "halvenor: timeout after 1 ms\n");

    // A syntax error points into the user's own file.
    const auto broken = file("broken.wat", "(module\n  (fun))");
    auto syntax = hv({"run", "--wat", broken});
    EXPECT_EQ(syntax.status, 1);
    // The second line has two spaces, the parenthesis in column 3 and fun from column 4, hence 2:4
    // and three carets.
    EXPECT_EQ(syntax.err, "halvenor: " + broken + ":2:4: error: unexpected token \"fun\", expected a module field.\n"
                          "  (fun))\n   ^^^\n");
}

TEST_F(RunCommand, BinaryTakesPrecedence) {
    // (module (func (export "run") (result i32) i32.const 3))
    const std::string binary(
        "\x00\x61\x73\x6d\x01\x00\x00\x00\x01\x05\x01\x60\x00\x01\x7f\x03\x02\x01\x00\x07\x07\x01"
        "\x03run\x00\x00\x0a\x06\x01\x04\x00\x41\x03\x0b",
        36);
    // The explicit length of 36 above is needed: the data starts with a zero byte, where a plain C
    // string would already end.
    const auto wasm = file("m.wasm", binary);
    // Neither the absent text file nor false, which would end with 1, may have a say in the
    // result.
    auto r = hv({"run", "--wasm", wasm, "--wat", "/no/such.wat", "--", "false"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "I32(3)\n");

    auto missing = hv({"run", "--wasm", (fs::path(scratch.path()) / "none.wasm").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "halvenor: No such file or directory (os error 2)\n");
}

TEST_F(RunCommand, NativeCommands) {
    auto echo = hv({"run", "--", "echo", "-n", "hi there"});
    EXPECT_EQ(echo.status, 0);
    EXPECT_EQ(echo.out, "hi there");

    // The child's own status is passed through: 2 from ls here, 1 from false below.
    auto failing = hv({"run", "--", "ls", "no-such-entry"});
    EXPECT_EQ(failing.status, 2);
    EXPECT_NE(failing.err.find("no-such-entry"), std::string::npos);

    EXPECT_EQ(hv({"run", "--", "false"}).status, 1);
    EXPECT_EQ(hv({"run", "--", "rm", "x"}).err, "halvenor: policy violation: command 'rm' is denied\n");
    EXPECT_EQ(hv({"run", "--timeout-ms", "0", "--", "sleep", "5"}).err, "halvenor: timeout after 1 ms\n");
}

TEST_F(RunCommand, NothingToRunStillOpensTheKernel) {
    auto r = hv({"run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "halvenor: invalid argument: run requires --wasm/--wat or a command after --\n");
    // The workspace exists although nothing ran, so the session is set up before the missing
    // command is reported. No --session was given, hence default.
    EXPECT_TRUE(fs::is_directory(fs::path(home.path()) / "sessions" / "default" / "workspace"));
}

}  // namespace
}  // namespace halvenor::cli::testing
