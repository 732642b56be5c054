#pragma once
// Adapter tests: stand-in host programs, custom adapter entries, and a kernel booted on a data
// directory whose adapters.json the test gives.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/discovery.h"
#include "adapters/registry.h"
#include "adapters/result.h"
#include "platform/process.h"
#include "support/kernel_fixture.h"

namespace halvenor::adapters::testing {

namespace fs = std::filesystem;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::write_file;
using halvenor::testing::write_program;

inline CustomAdapterConfig custom(std::string name, std::string binary, std::vector<std::string> candidates = {},
                                  std::vector<std::string> allowed_flags = {}) {
    return CustomAdapterConfig{std::move(name), std::move(binary), std::move(candidates), std::move(allowed_flags),
                               std::nullopt};
}

// Whether adapter programs get a network of their own here (else they share ours, and say so).
inline bool host_makes_private_networks() {
    auto c = platform::spawn({"true", {}, "/", {{"PATH", "/usr/bin:/bin"}}, std::nullopt, platform::PrivateNetwork{}});
    if (!c) return false;
    platform::kill_and_reap(c->pid);
    for (int fd : {c->stdout_fd, c->stderr_fd, c->pidfd})
        if (fd >= 0) ::close(fd);
    return c->private_network;
}

// Searches nothing but the registry: no PATH, no install places.
inline HostPlaces no_host_places() { return HostPlaces{}; }

class AdapterKernelTest : public halvenor::testing::BootedKernel {
  protected:
    // The text of adapters.json in the data directory; nothing for no file.
    virtual std::optional<std::string> adapters_json() { return std::nullopt; }

    void SetUp() override {
        if (auto text = adapters_json()) write_file(dir_.path() / "adapters.json", *text);
        BootedKernel::SetUp();
    }

    Result<AdapterRunResult> run(const std::string& session, const std::string& tool, Json args) {
        return rt_.block_on(kernel_->adapter_run(session, tool, std::move(args)));
    }
    fs::path workspace(const std::string& session = "default") {
        return dir_.path() / "sessions" / kernel::session_dir_name(session) / "workspace";
    }
    // Nothing is left under adapter-runs once every run is over.
    bool runs_dir_empty() {
        const fs::path runs = dir_.path() / "adapter-runs";
        return !fs::exists(runs) || fs::is_empty(runs);
    }

    TempDir tools_;  // where the stand-in programs live
};

}  // namespace halvenor::adapters::testing
