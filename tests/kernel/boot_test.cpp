#include <gtest/gtest.h>

#include <fstream>

#include "support/kernel_fixture.h"
#include "http_tool/client.h"

namespace halvenor::kernel {
namespace {

using testing::KernelTest;
using testing::test_config;

class Boot : public KernelTest {};

TEST_F(Boot, MemoryOnlyWritesNoDatabaseAndRecordsDurations) {
    auto k = boot();
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "home/memory.vost"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "home/sessions"));
    EXPECT_GE(k->boot_us(), k->boot_ms() * 1000);
    EXPECT_EQ(k->fetch_client()->settings().user_agent, "halvenor/1.0");
    EXPECT_EQ(k->native_policy().allowed_commands, k->config().native.allowed_commands);
    EXPECT_EQ(k->network_policy().max_redirects, 5u);
}

TEST_F(Boot, NetworkTimeoutZeroBecomesOneMillisecond) {
    auto cfg = test_config(dir_.path());
    cfg.network.timeout_ms = 0;
    auto k = boot(std::move(cfg));
    EXPECT_EQ(k->fetch_client()->settings().timeout_ms, 1u);
}

TEST_F(Boot, DataDirThatIsAFileFailsWithIo) {
    std::ofstream(dir_.path() / "home") << "x";
    auto k = rt_.block_on(Kernel::open(test_config(dir_.path())));
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind(), ErrorKind::Io);
    EXPECT_NE(k.error().text().find("(os error "), std::string::npos);
}

TEST_F(Boot, SecondBootFindsDefaultSessionFilesButNotOtherSessions) {
    {
        auto k = boot();
        ASSERT_TRUE(k->session_create("other", "o", {}));
        std::ofstream(dir_.path() / "home/sessions/default/workspace/kept.txt") << "kept";
    }
    auto k = boot();
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "home/sessions/default/workspace/kept.txt"));
    EXPECT_FALSE(k->session("other"));
    EXPECT_EQ(k->session_list().size(), 1u);
}

TEST_F(Boot, ConfiguredDefaultSessionIsEnsured) {
    auto cfg = test_config(dir_.path());
    cfg.default_session = "agent-7";
    auto k = boot(std::move(cfg));
    ASSERT_TRUE(k->session("agent-7"));
    EXPECT_FALSE(k->session("default"));
}

}  // namespace
}  // namespace halvenor::kernel
