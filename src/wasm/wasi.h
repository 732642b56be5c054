#pragma once
// A WASI preview 1 host of our own ("wasi_snapshot_preview1"), independent of the engine: each
// function works on the guest memory it is handed. What it keeps true:
//  - every guest path is resolved below the pre-opened workspace "." with
//    openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) from a directory descriptor, never by name
//    from the process's own current directory; only regular files and directories are opened;
//  - a read-only context refuses every call that would change the workspace (EROFS);
//  - standard output and error keep at most the output cap while the guest runs, yet report
//    every byte as written so the guest never retries;
//  - no call waits past the run's deadline: a clock wait that would end after it stops at the
//    deadline and fails the call, so the runner reports the time-out;
//  - the run's files grow by at most max_file_growth_bytes in all (writes, set_size, allocate;
//    shrinking gives nothing back): a call that would pass it changes nothing and answers EFBIG;
//  - sockets answer ENOTSUP.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wasm/engine.h"

namespace halvenor::wasm {

// What the guest wrote to one output stream: the first `cap` bytes, and how many it wrote in all.
struct OutputPipe {
    explicit OutputPipe(std::uint64_t cap) : cap(cap) {}
    std::string kept;
    std::uint64_t cap;
    std::uint64_t total = 0;

    void write(const std::uint8_t* data, std::uint64_t size);
};

struct WasiOptions {
    std::vector<std::string> args;  // argv, argument 0 included
    std::string stdin_bytes;
    bool read_only = false;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t max_file_growth_bytes = UINT64_MAX;
};

class WasiContext {
  public:
    // Opens `workspace` as the pre-opened directory "."; the error is the system's text.
    static std::expected<std::unique_ptr<WasiContext>, std::string> create(const std::filesystem::path& workspace,
                                                                           WasiOptions options,
                                                                           std::shared_ptr<OutputPipe> out,
                                                                           std::shared_ptr<OutputPipe> err);
    ~WasiContext();
    WasiContext(const WasiContext&) = delete;
    WasiContext& operator=(const WasiContext&) = delete;

    // Set once the guest called proc_exit.
    std::optional<std::uint32_t> exit_status() const { return exit_status_; }

    struct Fd;

  private:
    WasiContext() = default;
    friend struct WasiCalls;

    WasiOptions options_;
    std::string stdin_;
    std::uint64_t stdin_pos_ = 0;
    std::shared_ptr<OutputPipe> out_;
    std::shared_ptr<OutputPipe> err_;
    std::map<std::uint32_t, std::unique_ptr<Fd>> fds_;
    std::optional<std::uint32_t> exit_status_;
    std::uint64_t grown_ = 0;  // bytes the run added to files so far
};

// The host functions, to be linked under "wasi_snapshot_preview1"; ctx is a WasiContext*.
std::span<const engine::HostImport> wasi_imports();

// WASI errno values used outside the host (tests).
namespace wasi_errno {
inline constexpr std::uint32_t kSuccess = 0, kBadf = 8, kExist = 20, kFault = 21, kInval = 28, kIsdir = 31, kNoent = 44,
                               kNosys = 52, kNotdir = 54, kNotsup = 58, kRofs = 69, kNotcapable = 76;
}

}  // namespace halvenor::wasm
