// The grammar, the matcher and the extraction, driven through Cli::parse_from with no process.
#include <gtest/gtest.h>

#include <functional>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "cli/grammar.h"
#include "cli/help.h"

namespace halvenor::cli {
namespace {

// Puts a program path first, because parse_from takes a whole argv. The expected texts below print
// its last component, halvenor, so a change here breaks them.
std::vector<std::string> argv_of(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/local/bin/halvenor");
    return words;
}

// For words that should parse. A ParseExit is recorded as a non-fatal failure with its status and
// text, and a default Cli comes back, so the caller's checks still run and may fail as well.
Cli parsed(const std::vector<std::string>& words) {
    auto r = Cli::parse_from(argv_of(words));
    if (auto* exit = std::get_if<ParseExit>(&r)) {
        ADD_FAILURE() << "parse ended with status " << exit->status << ":\n" << exit->err;
        return {};
    }
    return std::get<Cli>(std::move(r));
}

// The counterpart of parsed, for words that should end in help, version or an error. Here success
// is the failure, and it yields a default ParseExit.
ParseExit ended(const std::vector<std::string>& words) {
    auto r = Cli::parse_from(argv_of(words));
    if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
    ADD_FAILURE() << "parse succeeded";
    return {};
}

template <class T, class V>
const T& as(const V& v) {
    // The function returns a reference, so the fallback has to outlive the call. With it a wrong
    // alternative fails the test without a null dereference.
    static const T empty{};
    // The reference handed back points into v, so v must stay alive while it is used. Nested
    // commands take two calls, the inner one for the group and the outer one for the subcommand.
    auto* p = std::get_if<T>(&v.value);
    EXPECT_NE(p, nullptr);
    return p ? *p : empty;
}

// The session option is placed before vfs, after it, after the positional and in the = form; all
// four have to give the same record.
TEST(CliParse, GlobalOptionsAtAnyDepth) {
    for (auto words : std::vector<std::vector<std::string>>{
             {"--session", "s1", "vfs", "read", "a.txt"},
             {"vfs", "--session", "s1", "read", "a.txt"},
             {"vfs", "read", "a.txt", "--session", "s1"},
             {"vfs", "read", "a.txt", "--session=s1"},
         }) {
        Cli cli = parsed(words);
        EXPECT_EQ(cli.session, "s1");
        EXPECT_EQ(as<VfsCommand::Read>(as<Command::Vfs>(cli.command).command).path, "a.txt");
    }
    // Without options the session is the text default, while home and the list path stay unset.
    Cli plain = parsed({"vfs", "list"});
    EXPECT_EQ(plain.session, "default");
    EXPECT_FALSE(plain.memory_only);
    EXPECT_FALSE(plain.home);
    EXPECT_FALSE(as<VfsCommand::List>(as<Command::Vfs>(plain.command).command).path);

    Cli g = parsed({"--home", "/tmp/h", "snapshot", "list", "--memory-only"});
    EXPECT_EQ(g.home, std::filesystem::path("/tmp/h"));
    EXPECT_TRUE(g.memory_only);
    // A later level's value wins over an earlier one's.
    EXPECT_EQ(parsed({"--session", "a", "vfs", "--session", "b", "list"}).session, "b");
}

TEST(CliParse, RecordsOfEachSubcommand) {
    struct Case {
        std::vector<std::string> words;
        std::function<void(const Cli&)> check;
    };
    // Values are kept as given: the bind text is not checked as an address, and the --wat path may
    // hold a byte that is not UTF-8, which --session refuses in the error table further down. The
    // mcp row compares no fields; its whole check is the alternative test inside as.
    const std::vector<Case> cases = {
        {{"mcp"}, [](const Cli& c) { as<Command::Mcp>(c.command); }},
        {{"serve"}, [](const Cli& c) { EXPECT_EQ(as<Command::Serve>(c.command).bind, "127.0.0.1:7420"); }},
        {{"serve", "--bind", "not an address"},
         [](const Cli& c) { EXPECT_EQ(as<Command::Serve>(c.command).bind, "not an address"); }},
        {{"vfs", "write", "a.txt", "hello"},
         [](const Cli& c) {
             auto& w = as<VfsCommand::Write>(as<Command::Vfs>(c.command).command);
             EXPECT_EQ(w.path, "a.txt");
             EXPECT_EQ(w.content, "hello");
         }},
        {{"vfs", "write", "--", "-a", "-b"},
         [](const Cli& c) {
             // After -- a word that starts with a hyphen is a plain positional. Without the
             // separator it is refused, as the -x row of the error table shows.
             auto& w = as<VfsCommand::Write>(as<Command::Vfs>(c.command).command);
             EXPECT_EQ(w.path, "-a");
             EXPECT_EQ(w.content, "-b");
         }},
        {{"vfs", "search", "needle"},
         [](const Cli& c) {
             auto& s = as<VfsCommand::Search>(as<Command::Vfs>(c.command).command);
             EXPECT_EQ(s.query, "needle");
             EXPECT_FALSE(s.pattern);
         }},
        {{"vfs", "search", "", "*.txt"},
         [](const Cli& c) {
             auto& s = as<VfsCommand::Search>(as<Command::Vfs>(c.command).command);
             EXPECT_EQ(s.query, "");
             EXPECT_EQ(s.pattern, "*.txt");
         }},
        {{"vfs", "diff", "l", "r"},
         [](const Cli& c) {
             auto& d = as<VfsCommand::Diff>(as<Command::Vfs>(c.command).command);
             EXPECT_EQ(d.left, "l");
             EXPECT_EQ(d.right, "r");
         }},
        {{"snapshot", "create"},
         [](const Cli& c) {
             EXPECT_FALSE(as<SnapshotCommand::Create>(as<Command::Snapshot>(c.command).command).name);
         }},
        {{"snapshot", "create", "first"},
         [](const Cli& c) {
             EXPECT_EQ(as<SnapshotCommand::Create>(as<Command::Snapshot>(c.command).command).name, "first");
         }},
        {{"snapshot", "diff", "a"},
         [](const Cli& c) {
             auto& d = as<SnapshotCommand::Diff>(as<Command::Snapshot>(c.command).command);
             EXPECT_EQ(d.left, "a");
             EXPECT_FALSE(d.right);
         }},
        {{"snapshot", "diff", "a", "b"},
         [](const Cli& c) {
             EXPECT_EQ(as<SnapshotCommand::Diff>(as<Command::Snapshot>(c.command).command).right, "b");
         }},
        {{"snapshot", "rollback", "snap-1"},
         [](const Cli& c) {
             EXPECT_EQ(as<SnapshotCommand::Rollback>(as<Command::Snapshot>(c.command).command).id, "snap-1");
         }},
        {{"run"},
         [](const Cli& c) {
             auto& r = as<Command::Run>(c.command);
             // Each operand is an optional tested for presence, not for its value: a fuel of 0
             // would count as set and fail this line.
             EXPECT_FALSE(r.wasm || r.wat || r.func || r.fuel || r.timeout_ms);
             EXPECT_TRUE(r.cmd.empty());
         }},
        {{"run", "--wasm", "m.wasm", "--fuel", "0", "--timeout-ms", "18446744073709551615"},
         [](const Cli& c) {
             auto& r = as<Command::Run>(c.command);
             EXPECT_EQ(r.wasm, std::filesystem::path("m.wasm"));
             EXPECT_EQ(r.fuel, 0u);
             // This is 2^64 - 1, the largest 64-bit unsigned value. One more,
             // 18446744073709551616, is the too large row of the error table, so the two rows pin
             // the limit from both sides.
             EXPECT_EQ(r.timeout_ms, 18446744073709551615ull);
             EXPECT_TRUE(r.cmd.empty());
         }},
        {{"run", "--fuel", "+7", "--", "echo", "-n", "--session", "x"},
         [](const Cli& c) {
             auto& r = as<Command::Run>(c.command);
             // A leading plus is accepted, so +7 gives 7. With -1 the hyphen keeps the word from
             // being taken as a value at all, and the error table expects a missing value.
             EXPECT_EQ(r.fuel, 7u);
             // Everything after -- belongs to the child command, even words that look like this
             // program's own options. So --session x lands in cmd, and the session checked next is
             // still default.
             EXPECT_EQ(r.cmd, (std::vector<std::string>{"echo", "-n", "--session", "x"}));
             EXPECT_EQ(c.session, "default");
         }},
        {{"run", "--wat", "\xff.wat"},
         [](const Cli& c) { EXPECT_EQ(as<Command::Run>(c.command).wat, std::filesystem::path("\xff.wat")); }},
        {{"demo"}, [](const Cli& c) { EXPECT_FALSE(as<Command::Demo>(c.command).interactive); }},
        {{"demo", "--interactive"}, [](const Cli& c) { EXPECT_TRUE(as<Command::Demo>(c.command).interactive); }},
        {{"adapters", "list", "--session", "s"},
         [](const Cli& c) {
             // Called for its check that the list alternative is held; the returned record is not
             // used.
             as<AdaptersCommand::List>(as<Command::Adapters>(c.command).command);
             EXPECT_EQ(c.session, "s");
         }},
        {{"adapters", "run", "tool_x", "--url", "http://x", "--snapshot", "--", "a", "-b"},
         [](const Cli& c) {
             auto& r = as<AdaptersCommand::Run>(as<Command::Adapters>(c.command).command);
             EXPECT_EQ(r.tool, "tool_x");
             EXPECT_EQ(r.url, "http://x");
             // The flag takes no value, so the -- right after it still acts as the separator, and
             // a and -b go to extra.
             EXPECT_TRUE(r.snapshot);
             EXPECT_FALSE(r.timeout_ms);
             EXPECT_FALSE(r.json);
             EXPECT_EQ(r.extra, (std::vector<std::string>{"a", "-b"}));
         }},
        {{"adapters", "run", "t", "--timeout-ms", "0", "--html-path", "p.html", "--json", "{}"},
         [](const Cli& c) {
             auto& r = as<AdaptersCommand::Run>(as<Command::Adapters>(c.command).command);
             EXPECT_EQ(r.timeout_ms, 0u);
             EXPECT_EQ(r.html_path, "p.html");
             EXPECT_EQ(r.json, "{}");
             EXPECT_FALSE(r.snapshot);
             EXPECT_TRUE(r.extra.empty());
         }},
        {{"bench"},
         [](const Cli& c) {
             EXPECT_FALSE(as<Command::Bench>(c.command).json);
             EXPECT_FALSE(as<Command::Bench>(c.command).quick);
         }},
        {{"bench", "--json", "--quick"},
         [](const Cli& c) {
             EXPECT_TRUE(as<Command::Bench>(c.command).json);
             EXPECT_TRUE(as<Command::Bench>(c.command).quick);
         }},
    };
    for (const auto& c : cases) {
        // Adds the row's words to failure messages, since the checks themselves do not name their
        // row.
        SCOPED_TRACE(::testing::PrintToString(c.words));
        // The temporary Cli lives until the end of this full expression, so the references that as
        // returns inside check stay valid.
        c.check(parsed(c.words));
    }
}

// Tails shared by the expected errors; the leading newline makes the blank line after the message.
// They are plain char pointers, so joining one to a literal needs a std::string on one side.
const char* kRunUsage = "\nUsage: halvenor run [OPTIONS] [-- <CMD>...]\n\nFor more information, try '--help'.\n";
const char* kVfsWriteUsage =
    "\nUsage: halvenor vfs write [OPTIONS] <PATH> <CONTENT>\n\nFor more information, try '--help'.\n";
// Expected for errors met before a subcommand is entered, and for an unknown name given to help.
const char* kRootUsage = "\nUsage: halvenor [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n";

TEST(CliParse, UsageErrorReports) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    // The usage line names the level where parsing stopped: --zzz before mcp shows the root's, mcp
    // --home shows that of mcp. A near miss such as --hme gets a tip, --zzz gets none. The tip to
    // use -- appears for ls after run and for -x after vfs write, but not for a surplus third
    // positional. Missing positionals are reported together, one to a line. --version works at the
    // root but is refused after mcp.
    const std::vector<Case> cases = {
        {{"frobnicate"}, std::string("error: unrecognized subcommand 'frobnicate'\n") + kRootUsage},
        {{"snap"},
         std::string("error: unrecognized subcommand 'snap'\n  tip: a similar subcommand exists: 'snapshot'\n") +
             kRootUsage},
        {{"--verbose", "mcp"},
         std::string("error: unexpected argument '--verbose' found\n  tip: a similar argument exists: '--version'\n") +
             kRootUsage},
        {{"--zzz", "mcp"}, std::string("error: unexpected argument '--zzz' found\n") + kRootUsage},
        {{"--hme", "x", "mcp"},
         std::string("error: unexpected argument '--hme' found\n  tip: a similar argument exists: '--home'\n") +
             kRootUsage},
        {{"--memory-only", "--memory-only", "mcp"},
         std::string("error: the argument '--memory-only' cannot be used multiple times\n") + kRootUsage},
        {{"--memory-only=yes", "mcp"},
         std::string("error: unexpected value 'yes' for '--memory-only' found; no more were expected\n") + kRootUsage},
        {{"mcp", "--home"},
         "error: a value is required for '--home <HOME>' but none was supplied\n\nUsage: halvenor mcp [OPTIONS]\n\n"
         "For more information, try '--help'.\n"},
        {{"run", "--fuel", "abc"},
         std::string("error: invalid value 'abc' for '--fuel <FUEL>': invalid digit found in string\n") + kRunUsage},
        {{"run", "--timeout-ms", "18446744073709551616"},
         std::string("error: invalid value '18446744073709551616' for '--timeout-ms <TIMEOUT_MS>': number too large "
                     "to fit in target type\n") +
             kRunUsage},
        {{"run", "--fuel="},
         std::string("error: invalid value '' for '--fuel <FUEL>': cannot parse integer from empty string\n") +
             kRunUsage},
        {{"run", "--fuel", "-1"},
         std::string("error: a value is required for '--fuel <FUEL>' but none was supplied\n") + kRunUsage},
        {{"run", "ls"},
         std::string("error: unexpected argument 'ls' found\n  tip: to pass 'ls' as a value, use '-- ls'\n") +
             kRunUsage},
        {{"vfs", "write", "a.txt"},
         std::string("error: the following required arguments were not provided:\n  <CONTENT>\n") + kVfsWriteUsage},
        {{"vfs", "write"},
         std::string("error: the following required arguments were not provided:\n  <PATH>\n  <CONTENT>\n") +
             kVfsWriteUsage},
        {{"vfs", "write", "a", "b", "c"}, std::string("error: unexpected argument 'c' found\n") + kVfsWriteUsage},
        {{"vfs", "write", "-x", "b"},
         std::string("error: unexpected argument '-x' found\n  tip: to pass '-x' as a value, use '-- -x'\n") +
             kVfsWriteUsage},
        {{"vfs", "write", "a", "\xc3\x28"},
         std::string("error: invalid UTF-8 was detected in one or more arguments\n") + kVfsWriteUsage},
        {{"--session", "\xff", "mcp"},
         std::string("error: invalid UTF-8 was detected in one or more arguments\n") + kRootUsage},
        {{"--session", "s"},
         "error: 'halvenor' requires a subcommand but one was not provided\n  [subcommands: mcp, serve, vfs, snapshot, "
         "run, demo, adapters, bench, help]\n" +
             std::string(kRootUsage)},
        {{"snapshot", "--session", "s"},
         "error: 'halvenor snapshot' requires a subcommand but one was not provided\n  [subcommands: create, list, "
         "diff, rollback, help]\n\nUsage: halvenor snapshot [OPTIONS] <COMMAND>\n\nFor more information, try "
         "'--help'.\n"},
        {{"snapshot", "diff", "a", "b", "c"},
         "error: unexpected argument 'c' found\n\nUsage: halvenor snapshot diff [OPTIONS] <LEFT> [RIGHT]\n\nFor more "
         "information, try '--help'.\n"},
        {{"mcp", "--version"},
         "error: unexpected argument '--version' found\n\nUsage: halvenor mcp [OPTIONS]\n\nFor "
         "more information, try '--help'.\n"},
        {{"adapters", "run"},
         "error: the following required arguments were not provided:\n  <TOOL>\n\nUsage: halvenor adapters run "
         "[OPTIONS] <TOOL> [-- <EXTRA>...]\n\nFor more information, try '--help'.\n"},
        {{"help", "nope"}, std::string("error: unrecognized subcommand 'nope'\n") + kRootUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        ParseExit e = ended(c.words);
        // Usage errors end with status 2 and leave the output stream empty. The whole error text
        // is compared, so a change in wording or blank lines shows up here.
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err, c.err);
    }
}

TEST(CliParse, HelpAndVersion) {
    // Version and requested help are not errors: they go to out with status 0.
    EXPECT_EQ(ended({"--version"}).out, "halvenor 1.0.0\n");
    EXPECT_EQ(ended({"-V"}).out, "halvenor 1.0.0\n");
    EXPECT_EQ(ended({"-V"}).status, 0);

    const CommandDef root = command_tree();
    const CommandDef* vfs = root.find_subcommand("vfs");
    // help_text takes the chain of definitions from the root down. Comparing with its result shows
    // that the spellings below agree; the wording itself is pinned by the literal for read further
    // down.
    const std::string vfs_help = help_text({&root, vfs}, "halvenor");
    for (auto words : std::vector<std::vector<std::string>>{
             {"help", "vfs"}, {"vfs", "--help"}, {"vfs", "-h"}, {"--session", "x", "vfs", "--help"}}) {
        ParseExit e = ended(words);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, vfs_help);
        EXPECT_EQ(e.err, "");
    }
    // A bare group prints the same page, but to err and with status 2. Once an option follows the
    // group, as in snapshot --session s above, the short error about a missing subcommand comes
    // instead.
    ParseExit bare = ended({"vfs"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err, vfs_help);

    const std::string read_help = help_text({&root, vfs, vfs->find_subcommand("read")}, "halvenor");
    // The global options are listed at the leaf command as well, while --version is not.
    EXPECT_EQ(read_help,
              "Usage: halvenor vfs read [OPTIONS] <PATH>\n\nArguments:\n  <PATH>\n\nOptions:\n"
              "      --home <HOME>        Data directory (default: $HALVENOR_HOME or ./.halvenor)\n"
              "      --memory-only        Keep state in memory only\n"
              "      --session <SESSION>  Default session id [default: default]\n"
              "  -h, --help               Print help\n");
    EXPECT_EQ(ended({"help", "vfs", "read"}).out, read_help);
    EXPECT_EQ(ended({"vfs", "help", "read"}).out, read_help);
    // A help flag wins even after the required positional has been filled.
    EXPECT_EQ(ended({"vfs", "read", "x", "--help"}).out, read_help);
    EXPECT_EQ(ended({"help", "help"}).out,
              "Print this message or the help of the given subcommand(s)\n\nUsage: halvenor help [COMMAND]...\n\n"
              "Arguments:\n  [COMMAND]...  Print help for the subcommand(s)\n");

    // The program name comes from the path the process was started by.
    auto r = Cli::parse_from({"./bin/hv", "--help"});
    EXPECT_NE(std::get<ParseExit>(r).out.find("Usage: hv [OPTIONS] <COMMAND>"), std::string::npos);
    // The last component .. is no usable program name, so the fixed name halvenor takes its place.
    r = Cli::parse_from({"..", "--help"});
    EXPECT_NE(std::get<ParseExit>(r).out.find("Usage: halvenor [OPTIONS] <COMMAND>"), std::string::npos);
}

// The words are prefixes of real names: snapshot, --memory-only and read. None may be completed,
// even where just one name would fit.
TEST(CliParse, NoPrefixMatching) {
    EXPECT_EQ(ended({"snap", "list"}).status, 2);
    EXPECT_EQ(ended({"--mem", "mcp"}).status, 2);
    EXPECT_EQ(ended({"vfs", "rea", "x"}).status, 2);
}

// Calls the extraction directly with matches built by hand, in states that parse_from reports
// earlier and in other words. The usage is the root's even though the gap is at vfs or read.
TEST(CliExtract, DisagreementIsReportedAgainstTheRoot) {
    // The program name comes first, then the levels from the outside in, each with a name and its
    // values. Here vfs is the deepest level, so no subcommand follows it.
    Matches m{"halvenor", {{"halvenor", {{"session", {"default"}}}}, {"vfs", {}}}};
    auto r = extract(m);
    // Fatal, because std::get below would throw if extract had returned a record.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    EXPECT_EQ(std::get<ParseExit>(r).err,
              std::string("error: a subcommand is required but one was not provided\n") + kRootUsage);

    m.levels.push_back({"read", {}});
    EXPECT_EQ(std::get<ParseExit>(extract(m)).err,
              std::string("error: the following required argument was not provided: path\n") + kRootUsage);
    // The same level now has an unknown name, and that is reported rather than the path it still
    // lacks.
    m.levels.back().name = "frob";
    EXPECT_EQ(std::get<ParseExit>(extract(m)).err,
              std::string("error: the subcommand 'frob' wasn't recognized\n") + kRootUsage);
}

// An explicit home comes first, then the environment text, then .halvenor under the current
// directory. Environment text that is not valid UTF-8 counts as absent, and a relative path is
// returned as it is, not joined to the current directory.
TEST(DataDir, Precedence) {
    const auto cwd = std::filesystem::current_path();
    EXPECT_EQ(data_dir(std::filesystem::path("/h"), "/env"), std::filesystem::path("/h"));
    EXPECT_EQ(data_dir(std::nullopt, "/env"), std::filesystem::path("/env"));
    EXPECT_EQ(data_dir(std::nullopt, "rel/dir"), std::filesystem::path("rel/dir"));
    EXPECT_EQ(data_dir(std::nullopt, ""), cwd);
    EXPECT_EQ(data_dir(std::nullopt, "/bad\xff"), cwd / ".halvenor");
    EXPECT_EQ(data_dir(std::nullopt, nullptr), cwd / ".halvenor");
}

}  // namespace
}  // namespace halvenor::cli
