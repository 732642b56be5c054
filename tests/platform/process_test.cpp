#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/uuid.h"

namespace halvenor::platform {
namespace {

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
                   std::nullopt};
    auto c = spawn(spec);
    ASSERT_TRUE(c) << c.error();
    auto [status, out] = finish(*c);
    EXPECT_EQ(status, 0);
    const std::string pid = std::to_string(c->pid);
    EXPECT_EQ(out, "bar " + dir_.string() + " " + pid + " " + pid + "\neof\n");

    // The child's PATH is searched, not ours.
    auto tool = spawn({"tool", {}, dir_, {{"PATH", (dir_ / "bin").string()}}, std::nullopt});
    ASSERT_TRUE(tool) << tool.error();
    EXPECT_EQ(finish(*tool).second, "tool\n");
    EXPECT_EQ(spawn({"sh", {}, dir_, {{"PATH", (dir_ / "bin").string()}}, std::nullopt}).error(), kProgramNotFound);
}

TEST_F(Process, KillReachesTheGroupAndReportsTheSignal) {
    auto c = spawn({"sh", {"-c", "sleep 30 & sleep 30"}, dir_, {{"PATH", "/usr/bin:/bin"}}, std::nullopt});
    ASSERT_TRUE(c);
    kill_group(c->pid);
    auto [status, out] = finish(*c);  // end of file comes only once the grandchild is gone too
    EXPECT_EQ(status, 128 + 9);
}

}  // namespace
}  // namespace halvenor::platform
