/*
 * Checks how the benchmark describes its host: finding tools, reading their versions, choosing a
 * container runtime and sampling memory. The pure helpers get their input as arguments, while
 * tool_version, container_runtime and probe_host search PATH, which the tests point at a directory
 * of fake scripts. Unknown tools give "N/A" or an empty optional and not an error, so a report can
 * be made on a bare host.
 */
#include "bench/probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"

namespace halvenor::bench {
namespace {

namespace fs = std::filesystem;
using testing::write_program;
using testing::ScopedPath;
using testing::TempDir;
using testing::write_file;

TEST(Which, SearchPathRules) {
    TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    fs::create_directories(a / "git");  // a directory named git does not count
    write_file(b / "git.exe", "x");
    write_file(c / "git", "x");
    write_file(c / "tool", "x");
    fs::create_symlink(c / "tool", a / "linked");
    const std::string path = a.string() + ":" + b.string() + ":" + c.string();
    // The order of directories outranks the file name: b/git.exe wins over c/git because b comes
    // first, and the directory a/git is passed over.
    EXPECT_EQ(which_in("git", path), (b / "git.exe").string());
    EXPECT_EQ(which_in("git", c.string()), (c / "git").string());
    EXPECT_EQ(which_in("tool", path), (c / "tool").string());
    EXPECT_EQ(which_in("linked", path), (a / "linked").string());  // a link to a file is followed
    EXPECT_EQ(which_in("absent", path), std::nullopt);
    EXPECT_EQ(which_in("git", ""), std::nullopt);
}

TEST(FirstLine, DecodingAndTrimming) {
    // Only the first line counts. Trimming covers the carriage return and Unicode blanks such as
    // the no-break and ideographic space, and a line that is not valid UTF-8 gives an empty
    // string.
    const std::pair<std::string, std::string> cases[] = {
        {"git version 2.39.5\nmore\n", "git version 2.39.5"},
        {"  Tool 1.0 \r\nsecond", "Tool 1.0"},
        {"\n", ""},
        {"", ""},
        {"bad \xff utf8\n", ""},
        {"\u00a0Wide\u3000\n", "Wide"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(first_line(in), out) << in;
}

TEST(ToolVersion, StdoutThenStderrThenPath) {
    TempDir dir;
    write_program(dir.path() / "loud", "echo 'loud 1.2'; echo 'ignored' >&2");
    write_program(dir.path() / "shy", "echo 'shy 3.4' >&2; exit 3");
    write_program(dir.path() / "mute", "exit 0");
    ScopedPath path(dir.path().string());
    EXPECT_EQ(tool_version("loud"), "loud 1.2");
    // The text on stderr is used because stdout is empty, and the exit status 3 does not matter. A
    // tool that prints nothing is reported by its path.
    EXPECT_EQ(tool_version("shy"), "shy 3.4");
    EXPECT_EQ(tool_version("mute"), (dir.path() / "mute").string());
    EXPECT_EQ(tool_version("absent"), "N/A");
}

TEST(ContainerRuntime, DaemonDownPlainAndThroughSudo) {
    TempDir dir;
    write_program(dir.path() / "docker", "exit 1");
    write_program(dir.path() / "sudo", "exit 1");  // needs a password
    ScopedPath path(dir.path().string());
    EXPECT_EQ(container_runtime(), std::nullopt);
}

TEST(ContainerRuntime, PicksWorkingRuntime) {
    TempDir dir;
    write_program(dir.path() / "docker", "exit 1");
    // sudo runs its command when given -n
    write_program(dir.path() / "sudo", "[ \"$1\" = -n ] || exit 1; shift; exec \"$@\"");
    // Docker fails both directly and through sudo here, so the search has to go on to podman.
    write_program(dir.path() / "podman", "[ \"$1\" = info ]");
    ScopedPath path(dir.path().string());
    auto rt = container_runtime();
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->program, "podman");
    EXPECT_TRUE(rt->args.empty());
    EXPECT_EQ(rt->label, "podman");
}

TEST(ContainerRuntime, ThroughSudo) {
    TempDir dir;
    // Docker answers only when the variable set by the fake sudo is present, so the direct attempt
    // fails and the one through sudo succeeds.
    write_program(dir.path() / "docker", "[ \"$VIA_SUDO\" = 1 ] && [ \"$1\" = info ]");
    write_program(dir.path() / "sudo", "[ \"$1\" = -n ] || exit 1; shift; VIA_SUDO=1 exec \"$@\"");
    ScopedPath path(dir.path().string());
    auto rt = container_runtime();
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->program, "sudo");
    // These arguments go before the subcommand, giving for example "sudo -n docker info".
    EXPECT_EQ(rt->args, (std::vector<std::string>{"-n", "docker"}));
    EXPECT_EQ(rt->label, "sudo docker");
}

TEST(HostProbe, HostnameFallbacks) {
    struct Case {
        HostEnv env;
        const char* expected;
    };
    // Each row removes one more source, so each result shows the next in line: the environment,
    // two system names, the file text with its blanks trimmed, and at last "unknown".
    const Case cases[] = {
        {{"from-env", "cn", "sys", "etc\n"}, "from-env"},
        {{{}, "cn", "sys", "etc\n"}, "cn"},
        {{{}, {}, "sys", "etc\n"}, "sys"},
        {{{}, {}, {}, "  etc-name \n"}, "etc-name"},
        {{{}, {}, {}, {}}, "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_hostname(c.env), c.expected);
}

TEST(HostProbe, DockerFieldAndCounts) {
    TempDir dir;
    write_program(dir.path() / "docker", "exit 1");
    {
        ScopedPath path(dir.path().string());
        const HostInfo h = probe_host();
        // A docker that is present but fails differs from one that is absent, which gives "N/A" at
        // the end of this test.
        EXPECT_EQ(h.docker, "installed but daemon unavailable");
        EXPECT_EQ(h.git, "N/A");
        EXPECT_EQ(h.python, "N/A");
        EXPECT_EQ(h.chrome, "N/A");
        EXPECT_GE(h.cpu_count, 1u);
        EXPECT_GT(h.memory_mib, 0u);
        EXPECT_FALSE(h.os.empty());
    }
    // The daemon check and the version query are separate calls, so the fake has to answer both
    // info and --version.
    write_program(dir.path() / "docker", "case \"$1\" in info) exit 0;; --version) echo 'Docker version 9';; esac");
    write_program(dir.path() / "python", "echo Python 2.7");
    ScopedPath path(dir.path().string());
    const HostInfo h = probe_host();
    EXPECT_EQ(h.docker, "Docker version 9");
    EXPECT_EQ(h.python, "Python 2.7");
    TempDir empty;
    // This second override is destroyed before the first, so PATH goes back step by step to its
    // original value.
    ScopedPath none(empty.path().string());
    EXPECT_EQ(probe_host().docker, "N/A");
}

TEST(PeakMemory, RaisedNeverLowered) {
    std::atomic<std::uint64_t> peak{100};
    // A lower reading must leave the peak alone; only a higher one replaces it.
    raise_peak(peak, 50);
    EXPECT_EQ(peak.load(), 100u);
    raise_peak(peak, 150);
    EXPECT_EQ(peak.load(), 150u);
    EXPECT_GT(current_rss_bytes(), 0u);
}

TEST(PeakMemory, SamplerStopsOnFlag) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto peak = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The thread gets its own copies of both shared pointers, so the flag and the peak live as
    // long as it does.
    std::thread t(sample_peak_memory, stop, peak);
    while (peak->load() == 0) std::this_thread::yield();
    // The flag is set only once a first sample has arrived; set earlier, it could end the thread
    // before it had measured anything. The join must follow, as destroying a running std::thread
    // ends the program.
    stop->store(true);
    t.join();
    EXPECT_GT(peak->load(), 0u);
}

}  // namespace
}  // namespace halvenor::bench
