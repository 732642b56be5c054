#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/uuid.h"
#include "support/local_server.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::host_connects;

namespace fs = std::filesystem;

class Process : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("halvenor-proc-" + uuid_v4());
        fs::create_directories(dir_ / "bin");
        std::ofstream(dir_ / "bin" / "tool") << "#!/bin/sh\necho tool\n";
        fs::permissions(dir_ / "bin" / "tool", fs::perms::owner_all);
        std::ofstream(dir_ / "bin" / "plain") << "not executable";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the child to its end and returns its status and standard output.
    std::pair<int, std::string> finish(const Child& c) {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c.stdout_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        std::expected<std::optional<int>, int> r;
        do r = try_reap(c.pid);
        while (r && !*r && (::usleep(1000), true));
        ::close(c.stdout_fd);
        ::close(c.stderr_fd);
        if (c.pidfd >= 0) ::close(c.pidfd);
        return {r && *r ? **r : -1, out};
    }

    fs::path dir_;
};

TEST_F(Process, PathLookupUsesOnlyAbsoluteEntriesOfTheGivenPath) {
    const std::string bin = (dir_ / "bin").string();
    EXPECT_EQ(find_in_path("tool", "/nonexistent:" + bin), bin + "/tool");
    EXPECT_EQ(find_in_path("plain", bin), std::nullopt);          // not executable
    EXPECT_EQ(find_in_path("bin", dir_.string()), std::nullopt);  // a directory
    // A relative entry never counts, even when it would name the file from the current directory.
    const auto cwd = fs::current_path();
    fs::current_path(dir_);
    EXPECT_EQ(find_in_path("tool", "bin"), std::nullopt);
    fs::current_path(cwd);
}

TEST_F(Process, SpawnsInItsOwnGroupWithTheGivenEnvironment) {
    SpawnSpec spec{"sh",
                   {"-c", "echo $FOO $(pwd) $(ps -o pgid= -p $$ | tr -d ' ') $$; read x || echo eof"},
                   dir_,
                   {{"PATH", "/usr/bin:/bin"}, {"FOO", "bar"}},
                   std::nullopt,
                   std::nullopt};
    auto c = spawn(spec);
    ASSERT_TRUE(c) << c.error();
    auto [status, out] = finish(*c);
    EXPECT_EQ(status, 0);
    const std::string pid = std::to_string(c->pid);
    EXPECT_EQ(out, "bar " + dir_.string() + " " + pid + " " + pid + "\neof\n");

    // The child's PATH is searched, not ours.
    auto tool = spawn({"tool", {}, dir_, {{"PATH", (dir_ / "bin").string()}}, std::nullopt, std::nullopt});
    ASSERT_TRUE(tool) << tool.error();
    EXPECT_EQ(finish(*tool).second, "tool\n");
    EXPECT_EQ(spawn({"sh", {}, dir_, {{"PATH", (dir_ / "bin").string()}}, std::nullopt, std::nullopt}).error(),
              kProgramNotFound);
}

TEST_F(Process, KillReachesTheGroupAndReportsTheSignal) {
    auto c =
        spawn({"sh", {"-c", "sleep 30 & sleep 30"}, dir_, {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::nullopt});
    ASSERT_TRUE(c);
    kill_group(c->pid);
    auto [status, out] = finish(*c);  // end of file comes only once the grandchild is gone too
    EXPECT_EQ(status, 128 + 9);
}

// A TCP socket bound to a free loopback port of the host; listening when asked.
std::pair<int, std::uint16_t> loopback_socket(bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 8) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return {-1, 0};
    return {fd, ntohs(a.sin_port)};
}

// The child reaches nothing of the host's network, and the listener it is given is reachable from
// the child only: a port that on the host has no listener at all.
TEST_F(Process, PrivateNetworkReachesOnlyItsOwnListener) {
    auto [host_listener, host_port] = loopback_socket(true);
    auto [reserved, port] = loopback_socket(false);
    ASSERT_GE(host_listener, 0);
    ASSERT_GE(reserved, 0);
    const std::string script = "(echo x > /dev/tcp/127.0.0.1/" + std::to_string(host_port) +
                               ") 2>/dev/null && echo reached || echo cut\n"
                               "echo in > /dev/tcp/127.0.0.1/" + std::to_string(port) + " && echo sent\n";
    SpawnSpec spec{"bash", {"-c", script}, dir_, {{"PATH", "/usr/bin:/bin"}}, std::nullopt, PrivateNetwork{port}};
    auto c = spawn(spec);
    ASSERT_TRUE(c) << c.error();
    if (!c->private_network) {
        finish(*c);
        ::close(host_listener);
        ::close(reserved);
        GTEST_SKIP() << "this host makes no network namespace";
    }
    ASSERT_GE(c->listener, 0);
    EXPECT_FALSE(host_connects(port));
    EXPECT_EQ(finish(*c).second, "cut\nsent\n");
    const int conn = ::accept4(c->listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    char buf[16] = {};
    EXPECT_EQ(::read(conn, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf), "in\n");
    // Nothing came to the host's own listener.
    ::fcntl(host_listener, F_SETFL, O_NONBLOCK);
    EXPECT_LT(::accept(host_listener, nullptr, nullptr), 0);
    for (int fd : {conn, c->listener, host_listener, reserved}) ::close(fd);
}

}  // namespace
}  // namespace halvenor::platform
