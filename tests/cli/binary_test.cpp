// The program as a whole process: what it writes on each stream and the status it ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_binary.h"

namespace halvenor::cli::testing {
namespace {

namespace fs = std::filesystem;

// The descriptions start two spaces after the longest command name, here the eight letters of
// snapshot and adapters. A longer command would shift every row of this block, and a new global
// option has to be added to the group texts below as well.
const char* kRootHelp =
    "Lightweight headless OS for AI agents\n"
    "\n"
    "Usage: halvenor [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  mcp       Run as a stdio MCP server\n"
    "  serve     Run the headless daemon with REST/JSON-RPC + MCP HTTP\n"
    "  vfs       Inspect or mutate a session workspace\n"
    "  snapshot  Manage snapshots\n"
    "  run       Run a Wasm module or policy-gated native command\n"
    "  demo      Self-contained demo and micro-benchmark\n"
    "  adapters  Discover or run headless host adapters\n"
    "  bench     Run the reproducible head-to-head benchmark suite\n"
    "  help      Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --home <HOME>        Data directory (default: $HALVENOR_HOME or ./.halvenor)\n"
    "      --memory-only        Keep state in memory only\n"
    "      --session <SESSION>  Default session id [default: default]\n"
    "  -h, --help               Print help\n"
    "  -V, --version            Print version\n";

// Commands without a description end right after the name, with no padding. The version option is
// missing here because it exists at the root alone; "vfs --version" is an error in the table
// further down.
const char* kVfsHelp =
    "Inspect or mutate a session workspace\n"
    "\n"
    "Usage: halvenor vfs [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  read\n"
    "  write\n"
    "  append\n"
    "  delete\n"
    "  list\n"
    "  glob\n"
    "  search\n"
    "  stat\n"
    "  diff\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --home <HOME>        Data directory (default: $HALVENOR_HOME or ./.halvenor)\n"
    "      --memory-only        Keep state in memory only\n"
    "      --session <SESSION>  Default session id [default: default]\n"
    "  -h, --help               Print help\n";

// The help row is padded to the width of rollback, so its description starts further right than in
// the vfs text.
const char* kSnapshotHelp =
    "Manage snapshots\n"
    "\n"
    "Usage: halvenor snapshot [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  create\n"
    "  list\n"
    "  diff\n"
    "  rollback\n"
    "  help      Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --home <HOME>        Data directory (default: $HALVENOR_HOME or ./.halvenor)\n"
    "      --memory-only        Keep state in memory only\n"
    "      --session <SESSION>  Default session id [default: default]\n"
    "  -h, --help               Print help\n";

// Unlike those of the vfs and snapshot groups, these commands carry descriptions, and with names
// of at most four letters the column sits closest to the left.
const char* kAdaptersHelp =
    "Discover or run headless host adapters\n"
    "\n"
    "Usage: halvenor adapters [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  list  List discovered headless tools on this host\n"
    "  run   Run a headless adapter tool\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --home <HOME>        Data directory (default: $HALVENOR_HOME or ./.halvenor)\n"
    "      --memory-only        Keep state in memory only\n"
    "      --session <SESSION>  Default session id [default: default]\n"
    "  -h, --help               Print help\n";

// Runs the program inside the given directory. The default data directory is relative to the
// current one, so a stray .halvenor would land there, where the tests look for it.
RunOptions in(const TempDir& dir) {
    RunOptions o;
    o.cwd = dir.path();
    return o;
}

// Compares the status and both streams in full. The checks are not fatal, so one failing case
// still reports the three of them and the loop goes on.
void expect_run(const RunResult& r, int status, const std::string& out, const std::string& err) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}

TEST(Binary, HelpVersionAndBareGroups) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // Help that was asked for goes to stdout with status 0. A missing command prints the same text
    // to stderr with status 2, so a script can tell the two apart. A global option ahead of a bare
    // group, as in "--memory-only vfs", still counts as bare.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "halvenor 1.0.0\n", ""},
        {{"-V"}, 0, "halvenor 1.0.0\n", ""},
        {{"--help"}, 0, kRootHelp, ""},
        {{"help"}, 0, kRootHelp, ""},
        {{}, 2, "", kRootHelp},
        {{"vfs"}, 2, "", kVfsHelp},
        {{"--memory-only", "vfs"}, 2, "", kVfsHelp},
        {{"help", "vfs"}, 0, kVfsHelp, ""},
        {{"snapshot"}, 2, "", kSnapshotHelp},
        {{"snapshot", "help"}, 0, kSnapshotHelp, ""},
        {{"adapters"}, 2, "", kAdaptersHelp},
        {{"adapters", "-h"}, 0, kAdaptersHelp, ""},
    };
    TempDir cwd;
    // The cases share one directory, so anything left behind by an earlier case is still there for
    // the check after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        expect_run(run_halvenor(c.args, in(cwd)), c.status, c.out, c.err);
    }
    // Neither help nor a usage error leaves a data directory behind.
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST(Binary, UsageErrorFamilies) {
    TempDir cwd;
    // Starts with a newline, which makes the blank line between the message and the usage.
    const std::string root_usage = "\nUsage: halvenor [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n";
    // Holds no status or stdout, because all rows expect status 2 and an empty stdout.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The usage line is that of the innermost command reached when parsing stopped: "--nope mcp"
    // fails before mcp is read and shows the root, while "vfs list --home" shows list. An option
    // after a bare group, as in "vfs --session s", gives the error about a missing subcommand, not
    // the group's help. In "vfs diff a" the first operand fills LEFT, so RIGHT alone is reported;
    // in "snapshot rollback a b" the a is the ID and b is left over.
    const std::vector<Case> cases = {
        {{"nope"}, "error: unrecognized subcommand 'nope'\n" + root_usage},
        {{"--nope", "mcp"}, "error: unexpected argument '--nope' found\n" + root_usage},
        {{"--memory-only", "--memory-only", "vfs", "list"},
         "error: the argument '--memory-only' cannot be used multiple times\n" + root_usage},
        {{"vfs", "--session", "s"},
         "error: 'halvenor vfs' requires a subcommand but one was not provided\n  [subcommands: read, write, append, "
         "delete, list, glob, search, stat, diff, help]\n\nUsage: halvenor vfs [OPTIONS] <COMMAND>\n\nFor more "
         "information, try '--help'.\n"},
        {{"vfs", "diff", "a"},
         "error: the following required arguments were not provided:\n  <RIGHT>\n\nUsage: halvenor vfs diff [OPTIONS] "
         "<LEFT> <RIGHT>\n\nFor more information, try '--help'.\n"},
        {{"snapshot", "rollback", "a", "b"},
         "error: unexpected argument 'b' found\n\nUsage: halvenor snapshot rollback [OPTIONS] <ID>\n\nFor more "
         "information, try '--help'.\n"},
        {{"vfs", "list", "--home"},
         "error: a value is required for '--home <HOME>' but none was supplied\n\nUsage: halvenor vfs list [OPTIONS] "
         "[PATH]\n\nFor more information, try '--help'.\n"},
        {{"run", "--timeout-ms", "1.5"},
         "error: invalid value '1.5' for '--timeout-ms <TIMEOUT_MS>': invalid digit found in string\n\nUsage: "
         "halvenor run [OPTIONS] [-- <CMD>...]\n\nFor more information, try '--help'.\n"},
        {{"vfs", "read", "\xff"},
         "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: halvenor vfs read [OPTIONS] "
         "<PATH>\n\nFor more information, try '--help'.\n"},
        {{"vfs", "--version"},
         "error: unexpected argument '--version' found\n\nUsage: halvenor vfs [OPTIONS] <COMMAND>\n\nFor more "
         "information, try '--help'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        expect_run(run_halvenor(c.args, in(cwd)), 2, "", c.err);
    }
    // Some of these lines name real commands such as "vfs list", so this shows that arguments are
    // rejected before the data directory is created.
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

}  // namespace
}  // namespace halvenor::cli::testing
