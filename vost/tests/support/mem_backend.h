// In-memory file backends for tests: one that can fail the n-th call of a kind, and a view on
// its bytes that survives the backend being handed to the engine.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <vost/file_backend.h>

namespace vost::test {

// Shared between the test and the backend, so a test can inspect or edit the bytes after the
// engine has closed, and open them again through a new backend.
struct MemFile {
    std::mutex mu;
    std::vector<std::uint8_t> bytes;
    // Counters of calls, and the call number (1-based) at which each kind fails; 0 = never.
    int reads = 0, writes = 0, syncs = 0, set_lens = 0, lens = 0;
    // Matched by equality, so a fault strikes once: with fail_read_at = 2 the second read fails
    // and the third works. Counters keep running across reopens of the same file.
    int fail_read_at = 0, fail_write_at = 0, fail_sync_at = 0, fail_set_len_at = 0, fail_len_at = 0;
    std::uint64_t bytes_written = 0;
};

// Each call takes the lock and counts itself before anything else, so failed calls are counted
// too.
class MemBackend final : public FileBackend {
  public:
    explicit MemBackend(std::shared_ptr<MemFile> f) : f_(std::move(f)) {}

    std::expected<std::uint64_t, IoError> len() override {
        std::lock_guard l(f_->mu);
        if (++f_->lens == f_->fail_len_at) return std::unexpected(IoError::from_errno(5));
        return f_->bytes.size();
    }
    std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t off, std::size_t len) override {
        std::lock_guard l(f_->mu);
        if (++f_->reads == f_->fail_read_at) return std::unexpected(IoError::from_errno(5));
        // A read is whole or fails: on 10 bytes, reading 2 at offset 8 works and reading 3 does
        // not.
        if (off + len > f_->bytes.size()) return std::unexpected(IoError::invalid_data("failed to fill whole buffer"));
        return std::vector<std::uint8_t>(f_->bytes.begin() + off, f_->bytes.begin() + off + len);
    }
    std::expected<void, IoError> set_len(std::uint64_t len) override {
        std::lock_guard l(f_->mu);
        // Errno 28 is "no space left" on Linux, unlike the general I/O error 5 used elsewhere.
        if (++f_->set_lens == f_->fail_set_len_at) return std::unexpected(IoError::from_errno(28));
        f_->bytes.resize(len, 0);
        return {};
    }
    std::expected<void, IoError> sync_data(bool) override {
        // Writes are visible at once, so a sync has nothing to move.
        std::lock_guard l(f_->mu);
        if (++f_->syncs == f_->fail_sync_at) return std::unexpected(IoError::from_errno(5));
        return {};
    }
    std::expected<void, IoError> write(std::uint64_t off, std::span<const std::uint8_t> data) override {
        std::lock_guard l(f_->mu);
        if (++f_->writes == f_->fail_write_at) return std::unexpected(IoError::from_errno(5));
        // Writing 4 bytes at offset 10 of a 4-byte file gives 14 bytes, with zeros in the gap.
        if (off + data.size() > f_->bytes.size()) f_->bytes.resize(off + data.size(), 0);
        std::memcpy(f_->bytes.data() + off, data.data(), data.size());
        f_->bytes_written += data.size();
        return {};
    }

  private:
    std::shared_ptr<MemFile> f_;
};

inline std::unique_ptr<FileBackend> mem_backend(std::shared_ptr<MemFile> f) {
    return std::make_unique<MemBackend>(std::move(f));
}

}  // namespace vost::test
