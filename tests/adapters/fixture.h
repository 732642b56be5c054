#pragma once
// Shared helpers of the adapter tests: temporary directories, stand-in host programs written as
// small shell scripts, and a kernel booted on a data directory whose adapters.json the test gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "adapters/discovery.h"
#include "adapters/registry.h"
#include "adapters/result.h"
#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "platform/uuid.h"

namespace halvenor::adapters::testing {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() : path_(fs::temp_directory_path() / ("halvenor-adapters-test-" + platform::uuid_v4())) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An executable /bin/sh script: a stand-in for a host program.
inline fs::path write_program(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
}

inline CustomAdapterConfig custom(std::string name, std::string binary, std::vector<std::string> candidates = {},
                                  std::vector<std::string> allowed_flags = {}) {
    return CustomAdapterConfig{std::move(name), std::move(binary), std::move(candidates), std::move(allowed_flags),
                               std::nullopt};
}

// Searches nothing but the registry: no PATH, no install places.
inline HostPlaces no_host_places() { return HostPlaces{}; }

class AdapterKernelTest : public ::testing::Test {
  protected:
    // The text of adapters.json in the data directory; nothing for no file.
    virtual std::optional<std::string> adapters_json() { return std::nullopt; }
    virtual void configure(kernel::KernelConfig&) {}

    void SetUp() override {
        if (auto text = adapters_json()) write_file(dir_.path() / "adapters.json", *text);
        auto cfg = kernel::KernelConfig::make(dir_.path());
        cfg.scheduler_workers = 1;
        cfg.memory_only = true;
        configure(cfg);
        auto k = rt_.block_on(kernel::Kernel::open(cfg));
        ASSERT_TRUE(k.has_value()) << k.error().text();
        kernel_ = *k;
    }
    void TearDown() override {
        rt_.stop();
        kernel_.reset();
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

    TempDir dir_;
    TempDir tools_;  // where the stand-in programs live
    platform::Runtime rt_{2};
    std::shared_ptr<kernel::Kernel> kernel_;
};

}  // namespace halvenor::adapters::testing
