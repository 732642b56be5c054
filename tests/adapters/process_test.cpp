// The adapter process runner with stand-in programs: caps, exit and time-out errors, the
// completion watches, the environment, the process group's end, and the confinement (with a
// stand-in and with the real Blender).
#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <set>
#include <sstream>

#include "adapters/process.h"
#include "platform/confinement.h"
#include "platform/uuid.h"
#include "support/adapter_fixture.h"

namespace halvenor::adapters::testing {
namespace {

// Whether the process is gone (or a zombie nobody has reaped yet).
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

pid_t read_pid(const fs::path& p) {
    for (int i = 0; i < 200 && read_file(p).empty(); ++i) ::usleep(10000);
    return static_cast<pid_t>(std::stol(read_file(p)));
}

class ProcessTest : public ::testing::Test {
  protected:
    Result<ProcessOutput> run(const std::string& body, std::uint64_t timeout_ms = 20000,
                              std::optional<CompletionWatch> watch = std::nullopt, std::uint64_t out_cap = 2097152) {
        const auto prog = write_program(bin_.path() / ("p" + std::to_string(++n_)), body);
        AdapterCommand c{prog.string(), {}, run_dir_.path(), timeout_ms, out_cap, 524288, 0, {}};
        return rt_.block_on(run_adapter_process(c, std::move(watch)));
    }
    std::string error_of(const Result<ProcessOutput>& r) { return r ? std::string("(success)") : r.error().text(); }

    TempDir bin_, run_dir_;
    platform::Runtime rt_{2};
    int n_ = 0;
};

TEST_F(ProcessTest, OutputAndExitStatus) {
    auto big = run("head -c 3145728 /dev/zero\necho err >&2\n");
    ASSERT_TRUE(big.has_value()) << error_of(big);
    EXPECT_EQ(big->stdout_text.size(), 2097152u);  // the rest was read and dropped
    EXPECT_EQ(big->stderr_text, "err\n");
    EXPECT_EQ(big->status, 0);

    EXPECT_EQ(error_of(run("echo out\nprintf 'it broke' >&2\nexit 3\n")), "adapter exited with status 3: it broke");
    EXPECT_EQ(error_of(run("kill -9 $$\n")), "adapter exited with status 137: ");
    // With nothing on standard error the diagnosis is the tail of standard output.
    EXPECT_EQ(error_of(run("echo 'Error: Cannot read file \"s.blend\"'\nexit 1\n")),
              "adapter exited with status 1: Error: Cannot read file \"s.blend\"\n");
    EXPECT_EQ(error_of(run("printf ' \\n' >&2\necho early\nexit 2\n")), "adapter exited with status 2: early\n");
    EXPECT_EQ(error_of(run("printf '\\377ok'; exit 0\n")), "(success)");
    EXPECT_EQ(run("printf '\\377ok'\n")->stdout_text, "\xEF\xBF\xBDok");  // invalid UTF-8 replaced

    AdapterCommand missing{"/nonexistent/prog", {}, run_dir_.path(), 1000, 10, 10, 0, {}};
    auto r = rt_.block_on(execute(missing));
    EXPECT_EQ(error_of(r), "failed to spawn '/nonexistent/prog': No such file or directory (os error 2)");
}

TEST_F(ProcessTest, TimeoutKillsTheWholeGroup) {
    const auto pids = run_dir_.path() / "pids";
    auto r = run("sleep 30 &\necho $! > " + pids.string() + "\nsleep 30\n", 300);
    EXPECT_EQ(error_of(r), "timeout after 300 ms");
    EXPECT_TRUE(process_gone(read_pid(pids)));  // the grandchild went with its group
    EXPECT_EQ(error_of(run("sleep 5\n", 0)), "timeout after 0 ms");
}

TEST_F(ProcessTest, ADescendantHoldingThePipesCannotHoldTheRun) {
    const auto pids = run_dir_.path() / "pids";
    auto r = run("sleep 30 &\necho $! > " + pids.string() + "\necho done\n");
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->stdout_text, "done\n");
    ::kill(read_pid(pids), SIGKILL);
}

TEST_F(ProcessTest, DomDumpCompletesEarly) {
    // The browser keeps running; the closing tag in capitals ends the run successfully.
    auto r = run("echo '<HTML><body>x</body></HTML>'\nexec sleep 30\n", 20000, DomDump{});
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->stdout_text, "<HTML><body>x</body></HTML>\n");
    // A tag past the output cap is never seen: the run goes on to its deadline.
    EXPECT_EQ(error_of(run("echo '0123456789</html>'\nexec sleep 30\n", 600, DomDump{}, 10)), "timeout after 600 ms");
}

TEST_F(ProcessTest, OutputFilesComplete) {
    const auto out = run_dir_.path() / "shot.png";
    // Written, then left alone while the program keeps running: two ticks see the same size.
    auto r = run("printf ab > " + out.string() + "\nexec sleep 30\n", 20000,
                 OutputFiles{{run_dir_.path() / "other.png", out}});
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(read_file(out), "ab");
    // A file of size 0 never completes the run. A file of its own: the first one's two bytes, seen
    // twice before a slow shell has emptied it, would end the run early.
    const auto empty = run_dir_.path() / "empty.png";
    EXPECT_EQ(error_of(run(": > " + empty.string() + "\nexec sleep 30\n", 600, OutputFiles{{empty}})),
              "timeout after 600 ms");
}

TEST(ExitDiagnosis, TailOfStandardOutputFromALineStart) {
    const std::string lines = std::string(kErrorTailBytes, 'x') + "\nlast line\n";
    EXPECT_EQ(diagnosis("", lines), "last line\n");
    EXPECT_EQ(diagnosis("err", lines), "err");
    // One long line: cut, but never inside a character.
    const std::string wide = "\xC3\xA9" + std::string(kErrorTailBytes - 1, 'y');
    EXPECT_EQ(diagnosis("", wide), std::string(kErrorTailBytes - 1, 'y'));
}

TEST(CompletionChecks, OutputFilesNeedTwoEqualNonZeroSizes) {
    TempDir t;
    const auto f = t.path() / "f";
    OutputFiles watch{{t.path() / "missing", f}};
    std::vector<std::optional<std::uint64_t>> seen;
    EXPECT_FALSE(output_files_done(watch, seen));
    write_file(f, "");
    EXPECT_FALSE(output_files_done(watch, seen));
    EXPECT_FALSE(output_files_done(watch, seen));  // zero twice
    write_file(f, "ab");
    EXPECT_FALSE(output_files_done(watch, seen));  // grew
    EXPECT_TRUE(output_files_done(watch, seen));   // same size again
    fs::remove(f);
    fs::create_directory(f);
    EXPECT_FALSE(output_files_done(watch, seen));
    EXPECT_FALSE(seen[1].has_value());

    EXPECT_TRUE(dom_dump_done("<p></HtMl>"));
    EXPECT_FALSE(dom_dump_done("</htm"));
    EXPECT_FALSE(dom_dump_done(""));
}

TEST_F(ProcessTest, Environment) {
    ::setenv("HALVENOR_TEST_SECRET", "x", 1);
    auto r = run("env\ncat\necho end\n");  // stdin is empty: cat ends at once
    ::unsetenv("HALVENOR_TEST_SECRET");
    ASSERT_TRUE(r.has_value()) << error_of(r);
    std::map<std::string, std::string> env;
    std::istringstream lines(r->stdout_text);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    const std::string dir = run_dir_.path().string();
    for (const char* k : {"HOME", "TMP", "TEMP", "TMPDIR", "HALVENOR_ADAPTER_CWD"}) EXPECT_EQ(env[k], dir) << k;
    EXPECT_EQ(env["LANG"], "C");
    const std::set<std::string> allowed = {"HOME", "TMP", "TEMP", "TMPDIR", "LANG", "HALVENOR_ADAPTER_CWD", "PATH",
                                           "SystemRoot", "windir", "PATHEXT", "ComSpec", "LOCALAPPDATA", "PROGRAMFILES",
                                           "ProgramFiles", "USERPROFILE",
                                           // set by the shell itself
                                           "PWD", "OLDPWD", "SHLVL", "_"};
    for (const auto& [k, v] : env) EXPECT_TRUE(allowed.count(k)) << k;
    EXPECT_EQ(env["PWD"], dir);
    EXPECT_TRUE(r->stdout_text.ends_with("end\n"));

    // PATH keeps only absolute entries.
    auto built = adapter_environment("/r", [](const char* n) -> std::optional<std::string> {
        if (std::string(n) == "PATH") return std::string("rel:/usr/bin::/bin");
        if (std::string(n) == "USERPROFILE") return std::string("\xff");  // not UTF-8: not copied
        return std::nullopt;
    });
    EXPECT_EQ(built, (std::vector<std::pair<std::string, std::string>>{{"HOME", "/r"},
                                                                       {"TMP", "/r"},
                                                                       {"TEMP", "/r"},
                                                                       {"TMPDIR", "/r"},
                                                                       {"LANG", "C"},
                                                                       {"HALVENOR_ADAPTER_CWD", "/r"},
                                                                       {"PATH", "/usr/bin:/bin"}}));
}

TEST_F(ProcessTest, AbandonedRunEndsTheProgram) {
    const auto pidfile = run_dir_.path() / "pid";
    const auto prog = write_program(bin_.path() / "sleeper", "echo $$ > " + pidfile.string() + "\nexec sleep 30\n");
    AdapterCommand c{prog.string(), {}, run_dir_.path(), 30000, 100, 100, 0, {}};
    using namespace boost::asio::experimental::awaitable_operators;
    auto race = [](AdapterCommand c) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
        (void)co_await (execute(std::move(c)) || t.async_wait(boost::asio::use_awaitable));
    };
    rt_.block_on(race(c));
    const pid_t pid = read_pid(pidfile);
    for (int i = 0; i < 100 && !process_gone(pid); ++i) ::usleep(20000);
    EXPECT_TRUE(process_gone(pid));
}

// Adapter programs reach their run directory, the system's trees and their own file, nothing
// else: not the home directory, not a file beside their own, not halvenor's process.
TEST_F(ProcessTest, ProgramsAreConfinedToTheirRunDirectory) {
    if (platform::landlock_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock here";
    const char* home_env = std::getenv("HOME");
    ASSERT_NE(home_env, nullptr);
    const fs::path home_file = fs::path(home_env) / (".halvenor-confine-" + platform::uuid_v4());
    write_file(home_file, "home");
    write_file(bin_.path() / "beside", "beside");
    auto r = run("for f in " + home_file.string() + " " + (bin_.path() / "beside").string() + " /proc/" +
                 std::to_string(::getpid()) + "/environ; do cat $f >/dev/null 2>&1 && echo \"read $f\"; done\n" +
                 "echo made > \"$HALVENOR_ADAPTER_CWD/made.txt\" && cat \"$HALVENOR_ADAPTER_CWD/made.txt\"\n" +
                 "head -c 4 /etc/passwd\n");
    fs::remove(home_file);
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->stdout_text, "made\nroot");
}

// The real programs start and work under that confinement.
TEST_F(ProcessTest, RealBlenderRunsConfined) {
    if (platform::landlock_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock here";
    if (!fs::exists("/usr/bin/blender")) GTEST_SKIP() << "no Blender on this host (Debian: apt-get install blender)";
    const char* home_env = std::getenv("HOME");
    ASSERT_NE(home_env, nullptr);
    const fs::path home_file = fs::path(home_env) / (".halvenor-confine-" + platform::uuid_v4());
    write_file(home_file, "home");
    write_file(run_dir_.path() / "s.py", "import os\n"
                                         "d = os.environ['HALVENOR_ADAPTER_CWD']\n"
                                         "open(os.path.join(d, 'out.txt'), 'w').write('from blender')\n"
                                         "try:\n"
                                         "    open('" + home_file.string() + "').read()\n"
                                         "    print('HOME READ')\n"
                                         "except OSError as e:\n"
                                         "    print('HOME REFUSED', e.errno)\n");
    AdapterCommand c{"/usr/bin/blender", {"-b", "--factory-startup", "--python", (run_dir_.path() / "s.py").string()},
                     run_dir_.path(), 120000, 1 << 20, 1 << 20, 0, {}};
    auto r = rt_.block_on(execute(c));
    fs::remove(home_file);
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(read_file(run_dir_.path() / "out.txt"), "from blender");
    EXPECT_NE(r->stdout_text.find("HOME REFUSED 13"), std::string::npos) << r->stdout_text;
}

// A program that makes a user namespace of its own maps it through /proc/self: refused under the
// plain confinement, allowed where the command says the program does so (a browser's sandbox when
// it is not root).
TEST_F(ProcessTest, OwnUserNamespacesNeedAWritableProc) {
    if (platform::landlock_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock here";
    if (std::system("unshare --user --map-current-user true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this host lets no process make a user namespace";
    AdapterCommand c{"/usr/bin/unshare", {"--user", "--map-current-user", "true"}, run_dir_.path(), 20000, 4096, 4096};
    const auto plain = rt_.block_on(execute(c));
    EXPECT_TRUE(error_of(plain).starts_with("adapter exited with status 1: ")) << error_of(plain);
    c.own_user_namespaces = true;
    const auto own = rt_.block_on(execute(c));
    EXPECT_TRUE(own.has_value()) << error_of(own);
}

}  // namespace
}  // namespace halvenor::adapters::testing
