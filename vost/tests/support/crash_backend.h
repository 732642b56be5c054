// A file that forgets what was never synced: writes land in a volatile image, a sync makes the
// image durable. At the chosen call (1-based, counting writes, syncs and length changes) the
// "machine" dies: that call and every later one fail, and only the durable image survives.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <vost/file_backend.h>

namespace vost::test {

struct CrashFile {
    std::mutex mu;
    std::vector<std::uint8_t> live;     // what reads see
    std::vector<std::uint8_t> durable;  // what survives the crash
    struct Pending {
        std::uint64_t off;
        std::vector<std::uint8_t> data;
    };
    std::vector<Pending> unsynced;  // writes since the last sync
    std::uint64_t unsynced_len = 0;
    bool len_changed = false;
    int ops = 0;
    int crash_at = 0;  // 0: never
    bool crashed = false;

    // The image a reopen sees: the durable bytes, plus (when `keep` is set) a random subset of
    // the unsynced writes, as a disk that reordered them might leave.
    std::vector<std::uint8_t> after_crash(std::uint32_t keep_seed = 0) {
        std::lock_guard l(mu);
        auto img = durable;
        if (keep_seed != 0) {
            std::mt19937 rng(keep_seed);
            for (auto& p : unsynced) {
                if (rng() % 2) continue;
                if (p.off + p.data.size() > img.size()) img.resize(p.off + p.data.size(), 0);
                std::memcpy(img.data() + p.off, p.data.data(), p.data.size());
            }
        }
        return img;
    }
};

class CrashBackend final : public FileBackend {
  public:
    explicit CrashBackend(std::shared_ptr<CrashFile> f) : f_(std::move(f)) {}

    std::expected<std::uint64_t, IoError> len() override {
        std::lock_guard l(f_->mu);
        if (f_->crashed) return std::unexpected(IoError::from_errno(5));
        return f_->live.size();
    }
    std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t off, std::size_t len) override {
        std::lock_guard l(f_->mu);
        if (f_->crashed) return std::unexpected(IoError::from_errno(5));
        if (off + len > f_->live.size()) return std::unexpected(IoError::invalid_data("failed to fill whole buffer"));
        return std::vector<std::uint8_t>(f_->live.begin() + off, f_->live.begin() + off + len);
    }
    std::expected<void, IoError> set_len(std::uint64_t len) override {
        std::lock_guard l(f_->mu);
        if (tick()) return std::unexpected(IoError::from_errno(5));
        f_->live.resize(len, 0);
        // Length changes are treated as durable at once (the engine syncs before it relies on
        // a shorter file, and a longer one only adds zeros).
        f_->durable.resize(len, 0);
        return {};
    }
    std::expected<void, IoError> sync_data(bool) override {
        std::lock_guard l(f_->mu);
        if (tick()) return std::unexpected(IoError::from_errno(5));
        f_->durable = f_->live;
        f_->unsynced.clear();
        return {};
    }
    std::expected<void, IoError> write(std::uint64_t off, std::span<const std::uint8_t> data) override {
        std::lock_guard l(f_->mu);
        if (tick()) return std::unexpected(IoError::from_errno(5));
        if (off + data.size() > f_->live.size()) f_->live.resize(off + data.size(), 0);
        std::memcpy(f_->live.data() + off, data.data(), data.size());
        f_->unsynced.push_back({off, std::vector<std::uint8_t>(data.begin(), data.end())});
        return {};
    }

  private:
    bool tick() {
        if (f_->crashed) return true;
        ++f_->ops;
        if (f_->crash_at != 0 && f_->ops >= f_->crash_at) f_->crashed = true;
        return f_->crashed;
    }
    std::shared_ptr<CrashFile> f_;
};

}  // namespace vost::test
