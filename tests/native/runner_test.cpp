// The native runner: name normalisation and policy texts as pure cases, then real children for
// the environment, caps, exit statuses, time-outs, descendants and the confinement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "native/runner.h"
#include "platform/confinement.h"
#include "platform/runtime.h"
#include "platform/uuid.h"

namespace halvenor::native {
namespace {

// Checks the native runner on two levels. The first tests call command_name, check_program and
// child_environment as plain functions on tables of cases, without starting a process. The
// NativeRun tests then start real children in a temporary workspace through run() and sh(), which
// block on the runtime, and look at output, statuses, elapsed time and /proc entries. The Confined
// tests add what Landlock refuses, and are skipped where the kernel has none.
TEST(CommandName, Normalises) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PING.EXE", "ping"},
        {"ping.exe", "ping"},
        {"C:\\Windows\\System32\\PING.EXE", "ping"},
        {"tools/ping", "ping"},
        {"ping.Exe", "ping.exe"},
        {"x.exe.exe", "x"},
        {"C:\\bin\\Foo.EXE", "foo"},
        {"dir/", "dir"},
        {"", ""},
        {"a/..", "a/.."},
        {"x.EXE.exe", "x"},
        {"Cat", "cat"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(command_name(in), want) << in;
}

TEST(CheckProgram, PolicyTexts) {
    const auto defaults = NativePolicy::defaults();
    auto star = defaults;
    star.allowed_commands = {"*"};
    auto deny_exe = defaults;
    // Entries of the deny list are normalised like the program: RM.EXE matches rm, and it wins
    // over the "*" in the allow list.
    deny_exe.denied_commands = {"RM.EXE"};
    deny_exe.allowed_commands = {"*"};
    struct Case {
        std::string program;
        const NativePolicy* policy;
        std::string error;  // empty: admitted
    };
    // A path is refused before the lists are asked, so "./echo" fails even under "*". The NUL case
    // gives its length of 5, since a string built from the bare literal would end at "ec" and test
    // something else.
    const std::vector<Case> cases = {
        {"echo", &defaults, ""},
        {"hostname.exe", &defaults, ""},
        {"hostname", &defaults, ""},
        {"rm", &star, "policy violation: command 'rm' is denied"},
        {"rm", &deny_exe, "policy violation: command 'rm' is denied"},
        {"ping.Exe", &defaults, "policy violation: command 'ping.exe' is not on the allowlist"},
        {"C:\\bin\\Foo.EXE", &defaults, "policy violation: command 'foo' is not on the allowlist"},
        {"/bin/echo", &defaults, "policy violation: command '/bin/echo' must be a bare name, without a path"},
        {"./echo", &star, "policy violation: command './echo' must be a bare name, without a path"},
        {std::string("ec\0ho", 5), &defaults, "invalid argument: program contains NUL"},
        {"python3", &defaults, "policy violation: command 'python3' is not on the allowlist"},
    };
    for (const auto& c : cases) {
        auto r = check_program(c.program, *c.policy);
        // An admitted program is turned into the empty string, so one comparison covers both
        // outcomes.
        EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.program;
    }
}

TEST(ChildEnvironment, RebuiltFromNothing) {
    auto keys = [](const auto& env) {
        std::vector<std::string> k;
        for (const auto& [name, value] : env) k.push_back(name);
        return k;
    };
    std::map<std::string, std::string> host = {{"PATH", "/usr/bin:relative:/bin"}, {"SECRET", "x"}};
    // host is captured by reference: assigning a new map to it below changes what the same lookup
    // returns.
    auto getenv = [&](const char* n) -> std::optional<std::string> {
        auto it = host.find(n);
        return it == host.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // SECRET must not come through, and the relative PATH entry is dropped: /usr/bin:relative:/bin
    // becomes /usr/bin:/bin. A relative entry would be looked up from the working directory, which
    // a command can write to.
    auto env = child_environment("/ws", getenv);
    EXPECT_EQ(keys(env),
              (std::vector<std::string>{"HALVENOR_WORKSPACE", "HOME", "TMP", "TEMP", "TMPDIR", "LANG", "PATH"}));
    for (const auto& [k, v] : env) {
        if (k == "LANG")
            EXPECT_EQ(v, "C");
        else if (k == "PATH")
            EXPECT_EQ(v, "/usr/bin:/bin");
        else
            EXPECT_EQ(v, "/ws") << k;
    }

    // A SystemRoot in the host's environment brings in the Windows variables. PATH is present
    // although this host has none, and PATHEXT, at index 9, has a fixed value in place of the
    // host's ".X".
    host = {{"SystemRoot", "C:\\Windows"}, {"ComSpec", "C:\\Windows\\cmd.exe"}, {"PATHEXT", ".X"}};
    env = child_environment("/ws", getenv);
    EXPECT_EQ(keys(env), (std::vector<std::string>{"HALVENOR_WORKSPACE", "HOME", "TMP", "TEMP", "TMPDIR", "LANG",
                                                   "SystemRoot", "windir", "PATH", "PATHEXT", "ComSpec"}));
    EXPECT_EQ(env[9].second, ".COM;.EXE;.BAT;.CMD");

    // The byte 0xff cannot occur in UTF-8. Such a SystemRoot counts as absent, which leaves seven
    // names as in the first case, without the Windows ones.
    host = {{"SystemRoot", "\xff"}};
    EXPECT_EQ(keys(child_environment("/ws", getenv)).size(), 7u);
}

// Fixture for real runs: a new workspace directory for each test and the default policy with its
// allow list opened.
class NativeRun : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = std::filesystem::temp_directory_path() / ("halvenor-native-" + platform::uuid_v4());
        std::filesystem::create_directories(workspace_);
        policy_ = NativePolicy::defaults();
        // The wildcard admits sh, env and the other helpers whatever the default allow list holds;
        // the default deny list still applies.
        policy_.allowed_commands = {"*"};
    }
    void TearDown() override { std::filesystem::remove_all(workspace_); }

    // policy_ is read at the time of the call, so a test can change a limit between two runs, as
    // OutputCaps does.
    Result<NativeRunResult> run(std::string program, std::vector<std::string> args,
                                std::optional<std::uint64_t> timeout_ms = std::nullopt) {
        return rt_.block_on(native::run({std::move(program), std::move(args), workspace_, policy_, timeout_ms}));
    }
    Result<NativeRunResult> sh(const std::string& script, std::optional<std::uint64_t> timeout_ms = std::nullopt) {
        return run("sh", {"-c", script}, timeout_ms);
    }

    platform::Runtime rt_{2};
    std::filesystem::path workspace_;
    NativePolicy policy_;
};

TEST_F(NativeRun, NormalRunInTheWorkspace) {
    auto r = run("echo", {"hello", "two words"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->program, "echo");
    EXPECT_EQ(r->args, (std::vector<std::string>{"hello", "two words"}));
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->stdout_text, "hello two words\n");
    EXPECT_EQ(r->stderr_text, "");
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->truncated);
    // The keys come out in alphabetical order and without spaces, so the whole text can be
    // compared.
    EXPECT_EQ(
        r->to_value().dump(),
        R"({"args":["hello","two words"],"program":"echo","status":0,"stderr":"","stdout":"hello two words\n","timed_out":false,"truncated":false})");

    auto pwd = run("pwd", {});
    ASSERT_TRUE(pwd);
    EXPECT_EQ(pwd->stdout_text, std::filesystem::canonical(workspace_).string() + "\n");

    auto in = run("cat", {});  // standard input is the null device
    ASSERT_TRUE(in);
    EXPECT_EQ(in->stdout_text, "");
    EXPECT_EQ(in->status, 0);
}

TEST_F(NativeRun, SeesOnlyTheRebuiltEnvironment) {
    // Set in the test's own process, which is the parent of the command; it would show up below if
    // the child inherited the environment.
    setenv("HALVENOR_TEST_LEAK", "leaked", 1);
    auto r = run("env", {});
    ASSERT_TRUE(r) << r.error().text();
    const std::string ws = workspace_.string();
    std::string expected =
        "HALVENOR_WORKSPACE=" + ws + "\nHOME=" + ws + "\nTMP=" + ws + "\nTEMP=" + ws + "\nTMPDIR=" + ws + "\nLANG=C\n";
    // env prints the variables in the order they were handed over, so the first six lines must
    // match child_environment's order exactly.
    EXPECT_EQ(r->stdout_text.substr(0, expected.size()), expected);
    EXPECT_EQ(r->stdout_text.find("HALVENOR_TEST_LEAK"), std::string::npos);
    EXPECT_NE(r->stdout_text.find("\nPATH=/"), std::string::npos);
}

TEST_F(NativeRun, StatusesAndSpawnFailures) {
    EXPECT_EQ(sh("exit 3")->status, 3);
    EXPECT_EQ(run("false", {})->status, 1);
    // The shell kills itself, so there is no exit code: the status is 128 plus the signal number,
    // here 137.
    EXPECT_EQ(sh("kill -9 $$")->status, 128 + 9);
    auto err = sh("echo out; echo err >&2; exit 2");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->stdout_text, "out\n");
    EXPECT_EQ(err->stderr_text, "err\n");

    // The wildcard lets the name through the policy, so the failure comes from starting the
    // program. It is reported as an error, not as a status such as a shell's 127.
    auto missing = run("halvenor-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Other);
    EXPECT_EQ(missing.error().text(), "failed to spawn 'halvenor-no-such-program': program not found");

    // A program written into the workspace is not on the child's PATH and cannot be named by path.
    EXPECT_EQ(run("./x", {}).error().kind(), ErrorKind::PolicyViolation);
}

TEST_F(NativeRun, OutputCaps) {
    // Of 300000 bytes the first 262144 are kept and 37856 are dropped; truncated tells the caller.
    auto over = sh("head -c 300000 /dev/zero; echo done >&2");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->stdout_text.size(), 262144u);
    EXPECT_TRUE(over->truncated);
    EXPECT_EQ(over->stderr_text, "done\n");  // the command ran to completion

    // Output of exactly the cap's size has lost nothing, so truncated stays false.
    auto exact = sh("head -c 262144 /dev/zero");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->stdout_text.size(), 262144u);
    EXPECT_FALSE(exact->truncated);

    // The cap counts raw bytes, before the text is made valid UTF-8. The script prints five bytes,
    // 61 62 63 C3 A9; the first four are kept, and the lone C3 becomes U+FFFD. That takes three
    // bytes, so the text ends up with six, more than the cap.
    policy_.max_stdout_bytes = 4;
    auto cut = sh("printf 'abc\\303\\251'");  // "abcé": the cut splits é
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->stdout_text, "abc\xEF\xBF\xBD");
    EXPECT_TRUE(cut->truncated);
}

TEST_F(NativeRun, TimeoutsKillTheGroup) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run("sleep", {"30"}, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timeout after 1 ms");

    // A grandchild in the same group holds both pipes: the kill reaches it too.
    auto tree = sh("sleep 30 & sleep 30", 200);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().kind(), ErrorKind::Timeout);
    // The clock covers both runs. Five seconds is far below the 30 s of the sleeps, so neither run
    // can have waited for a sleep to end or for its pipe to close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(NativeRun, DeadlinesBeyondTheClockMeanNone) {
    // These are 2^63, 2^64-1 and 2^63-1 ms. Added to a clock that counts nanoseconds in a signed
    // 64-bit number they would overflow, and a wrapped deadline could lie in the past and end the
    // command at once.
    for (std::uint64_t t : {std::uint64_t{1} << 63, UINT64_MAX, std::uint64_t{INT64_MAX}}) {
        auto r = run("true", {}, t);
        ASSERT_TRUE(r) << t << ": " << r.error().text();
        EXPECT_EQ(r->status, 0);
    }
}

TEST_F(NativeRun, AbandonedRunEndsTheCommand) {
    const auto pidfile = workspace_ / "pid";
    using namespace boost::asio::experimental::awaitable_operators;
    // exec replaces the shell by sleep under the same process id, so the number in the pid file is
    // that of the process to be ended. The limit of 30000 ms is far off and plays no part here.
    RunSpec spec{"sh", {"-c", "echo $$ > pid; exec sleep 30"}, workspace_, policy_, 30000};
    // The coroutine reads spec from the lambda object, not from its own frame, so the lambda is
    // kept in a local that outlives block_on.
    auto race = [spec]() -> boost::asio::awaitable<void> {
        // 300 ms leaves the shell time to write its pid. When the timer wins, the || operator
        // cancels the run and waits for it to finish, so the command's clean-up is over when
        // block_on returns.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
        (void)co_await (native::run(spec) || t.async_wait(boost::asio::use_awaitable));
    };
    rt_.block_on(race());
    std::string pid;
    std::ifstream(pidfile) >> pid;
    // With an empty pid the path below would be /proc/ itself, which exists, and the check would
    // fail for the wrong reason.
    ASSERT_FALSE(pid.empty());
    // Reaped, not merely killed: no /proc entry is left, not even a zombie.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
}

TEST_F(NativeRun, DescendantHoldingThePipeGetsOnlyTheGrace) {
    // The shell exits at once; a descendant that left the group keeps stdout open for 3 s.
    const auto start = std::chrono::steady_clock::now();
    auto r = sh("echo before; setsid sleep 3 & exit 0", 10000);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->stdout_text, "before\n");
    // Two seconds is less than the 3 s for which the descendant would hold stdout, so the run
    // cannot have waited for end of file.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(NativeRun, WaitingDoesNotHoldARuntimeThread) {
    // A runtime of its own with a single thread: rt_ has two, and two runs could overlap there
    // even if each blocked its thread.
    platform::Runtime one(1);
    using namespace boost::asio::experimental::awaitable_operators;
    RunSpec spec;
    spec.program = "sleep";
    spec.args = {"0.5"};
    spec.workspace = workspace_;
    spec.policy = policy_;
    auto task = [spec]() -> boost::asio::awaitable<bool> {
        // Both runs share that one thread. If waiting for a child blocked it, the second sleep
        // would start only after the first had ended.
        auto both = co_await (native::run(spec) && native::run(spec));
        co_return std::get<0>(both).has_value() && std::get<1>(both).has_value();
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(one.block_on(task()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));  // one after the other: 1 s
}

// The same fixture for tests that need Landlock. The check comes before NativeRun::SetUp, so a
// skipped test makes no workspace.
class Confined : public NativeRun {
  protected:
    void SetUp() override {
        if (platform::landlock_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock here";
        NativeRun::SetUp();
    }
};

TEST_F(Confined, WorkspaceReadWriteOnly) {
    // Everything a command does to its own workspace works.
    auto r = sh("echo x > f && mkdir -p d/e && mv f d/e/g && cat d/e/g && ln -s d/e/g l && cat l && rm -r d l && ls -A");
    ASSERT_TRUE(r) << r.error().text();
    // One x comes from the moved file and one through the symbolic link. The final ls -A adds
    // nothing, which shows that rm -r removed both.
    EXPECT_EQ(r->stdout_text, "x\nx\n");
    EXPECT_EQ(r->stderr_text, "");

    struct Case {
        std::string script;
        std::string what;
    };
    const std::string parent = workspace_.parent_path().string();
    // Each script has to end with a non-zero status, while sh itself starts normally. The copied
    // binary shows that a writable place is not one to execute from, and kill -0 sends no signal
    // but only asks whether one may be sent.
    const std::vector<Case> refused = {
        {"echo x > " + parent + "/halvenor-outside", "a file beside the workspace"},
        {"ls " + parent, "the directory above"},
        {"ls /tmp", "the shared temporary directory"},
        {"echo x > /etc/halvenor-test", "writing below /etc"},
        {"cp /bin/true ./t && ./t", "running a binary it wrote"},
        {"cat /proc/1/status", "another program's process"},
        {"kill -0 " + std::to_string(::getpid()), "signalling halvenor"},
    };
    for (const auto& c : refused) {
        auto out = sh(c.script);
        ASSERT_TRUE(out) << c.what;
        EXPECT_NE(out->status, 0) << c.what << ": " << out->stdout_text;
    }
    // A status alone would not rule out that the file was created before the script failed.
    EXPECT_FALSE(std::filesystem::exists(parent + "/halvenor-outside"));

    // The system's trees and the command's own process stay readable.
    auto own = sh("head -c 4 /etc/passwd && grep -c ^Name: /proc/self/status");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 0) << own->stderr_text;
    // head prints the four bytes "root" without a newline, and grep's count of 1 follows directly.
    EXPECT_EQ(own->stdout_text, "root1\n");
}

TEST_F(NativeRun, WithoutLandlockCommandsRunAndHalvenorSaysSoOnce) {
    const auto outside = workspace_.parent_path() / ("halvenor-unconfined-" + platform::uuid_v4());
    std::ofstream(outside) << "reachable";
    // Makes the runner act as on a kernel without Landlock, wherever the test runs.
    platform::set_landlock_abi_for_testing(0);
    ::testing::internal::CaptureStderr();
    auto first = run("cat", {outside.string()});
    auto second = run("cat", {outside.string()});
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Put back before the assertions: a failing ASSERT leaves the test at once, and the setting
    // would stay in force for the tests after it.
    platform::set_landlock_abi_for_testing(-1);
    std::filesystem::remove(outside);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->stdout_text, "reachable");
    // Two unconfined runs lie within the capture, yet the text equals a single notice.
    EXPECT_EQ(said, platform::kUnconfinedNotice);
}

// Every descendant ends with its run, a setsid one too, whether the command exits or times out;
// a descendant of a run still going is left alone when another run ends.
TEST_F(NativeRun, DescendantsEndWithTheirRun) {
    // The descendant leaves the process group, writes its pid to g and becomes sleep under that
    // pid. The loop holds the main shell back until g has content, so the run cannot end before
    // there is a pid to check.
    const std::string leave = "setsid sh -c 'echo $$ > g; exec sleep 30' & while [ ! -s g ]; do :; done; ";
    for (const auto& [script, timeout] : std::vector<std::pair<std::string, std::uint64_t>>{
             {leave + "exit 0", 20000}, {leave + "exec sleep 30", 1000}}) {
        // Without this the second script would find the first one's g, skip its wait and leave the
        // test looking at a process already gone.
        std::filesystem::remove(workspace_ / "g");
        (void)sh(script, timeout);
        std::string pid;
        std::ifstream(workspace_ / "g") >> pid;
        ASSERT_FALSE(pid.empty()) << script;
        EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << script;  // killed and reaped
    }

    using namespace boost::asio::experimental::awaitable_operators;
    // The descendant's pid goes to file a; after 0.8 s kill -0 asks whether it still exists. brief
    // ends after about 0.2 s, well inside that time, so a clean-up reaching beyond its own run
    // would suppress "alive".
    RunSpec lasting{"sh",
                    {"-c", "(setsid sleep 30 & echo $! > a); sleep 0.8; kill -0 $(cat a) && echo alive"},
                    workspace_,
                    policy_,
                    20000};
    RunSpec brief{"sleep", {"0.2"}, workspace_, policy_, 20000};
    // The lambda captures by reference and is a temporary. It lives to the end of the full
    // expression, and block_on returns within that.
    auto both = rt_.block_on([&]() -> boost::asio::awaitable<Result<NativeRunResult>> {
        auto r = co_await (native::run(lasting) && native::run(brief));
        co_return std::get<0>(r);
    }());
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(both->stdout_text, "alive\n");
}

}  // namespace
}  // namespace halvenor::native
