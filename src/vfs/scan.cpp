// The workspace scan and the stat cache. The cache knows, for every regular file the last scan saw,
// its size, last-write time and content hash; a file whose size and time are unchanged is never
// read again. The scan applies its view in one locked section at the end, so a failed scan leaves
// the cache as it was. Names ending in ".halvenor-tmp" (our own temporary files) are never recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/confined.h"
#include "platform/utf8.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTmpSuffix = ".halvenor-tmp";

bool ends_with_tmp(std::string_view name) { return name.ends_with(kTmpSuffix); }

}  // namespace

Result<std::string> hash_fd(int fd) {
    platform::Sha256 sha;
    if (int rc = platform::read_chunks(fd, [&](std::string_view chunk) { sha.update(chunk); }); rc != 0)
        return fail(platform::fs_error(rc));
    return sha.hex();
}

Result<StatCacheEntry> StatCacheEntry::for_file(const fs::path& path, std::string hash, std::uint64_t size) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(KernelError::io_errno(errno));
    return StatCacheEntry{platform::mtime_ns(st), std::move(hash), size, st.st_ino};
}

Result<void> Vfs::scan_workspace() {
    platform::Fd root(platform::open_dir_path(root_.string()));
    std::set<std::string> seen;
    std::vector<std::pair<std::string, StatCacheEntry>> updates;
    std::optional<KernelError> failure;
    if (root.ok()) {
        platform::walk_tree(root.get(), [&](const platform::WalkItem& item) {
            if (!S_ISREG(item.st.st_mode) || static_cast<std::uint64_t>(item.st.st_size) > kMaxHashedBytes) return true;
            const std::string rel = platform::utf8_lossy(item.rel);
            if (ends_with_tmp(platform::utf8_lossy(item.name))) return true;
            seen.insert(rel);
            const auto size = static_cast<std::uint64_t>(item.st.st_size);
            const auto mtime = platform::mtime_ns(item.st);
            {
                std::lock_guard lock(mutex_);
                auto it = state_.stat_cache.find(rel);
                if (it != state_.stat_cache.end() && it->second.size == size && it->second.mtime_ns == mtime &&
                    (it->second.ino == 0 || it->second.ino == item.st.st_ino))
                    return true;
            }
            platform::Fd fd(platform::open_beneath(root.get(), item.rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW,
                                                   platform::Links::None));
            struct stat st;
            if (!fd.ok()) {
                // Vanished or replaced since the listing, or a name no path can reach: it is not
                // there for the workspace, and never stops a scan.
                if (fd.get() == -ENOENT || fd.get() == -ELOOP || fd.get() == -ENAMETOOLONG) {
                    seen.erase(rel);
                    return true;
                }
                failure = KernelError::io_errno(-fd.get());
                return false;
            }
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                seen.erase(rel);
                return true;
            }
            // A small content is kept in the blob map for the snapshot that likely follows; a large
            // one is hashed as a stream, so neither a file's size nor a sparse hole costs memory.
            std::string hash;
            if (static_cast<std::uint64_t>(st.st_size) <= kBlobCacheItem) {
                std::string bytes;
                if (int rc = platform::read_all(fd.get(), bytes, kBlobCacheItem); rc != 0 && rc != -EFBIG) {
                    failure = platform::fs_error(rc);
                    return false;
                } else if (rc == 0) {
                    hash = put_blob(bytes);
                } else if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
                    failure = platform::fs_error(-errno);
                    return false;
                }
            }
            if (hash.empty()) {
                auto hashed = hash_fd(fd.get());
                if (!hashed) {
                    failure = hashed.error();
                    return false;
                }
                hash = std::move(*hashed);
            }
            content_reads_.fetch_add(1, std::memory_order_relaxed);
            updates.emplace_back(rel, StatCacheEntry{mtime, std::move(hash), size, item.st.st_ino});
            return true;
        });
    }
    if (failure) return fail(*failure);
    bool changed = !updates.empty();
    {
        std::lock_guard lock(mutex_);
        changed |= std::erase_if(state_.stat_cache, [&](const auto& kv) { return !seen.contains(kv.first); }) > 0;
        for (auto& [rel, entry] : updates) state_.stat_cache.insert_or_assign(rel, std::move(entry));
    }
    if (changed) save_stat_cache();
    return {};
}

Result<FileStat> Vfs::stat_file(const fs::path& absolute, const std::string& relative) {
    struct stat st;
    if (::lstat(absolute.c_str(), &st) != 0) return fail(KernelError::io_errno(errno));
    FileStat out;
    out.path = relative;
    out.is_dir = S_ISDIR(st.st_mode);
    out.is_file = S_ISREG(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified_ms = platform::mtime_ms(st);
    if (!out.is_file || out.size > kMaxHashedBytes) return out;
    {
        std::lock_guard lock(mutex_);
        auto it = state_.stat_cache.find(relative);
        if (it != state_.stat_cache.end() && it->second.size == out.size &&
            it->second.mtime_ns == platform::mtime_ns(st) && (it->second.ino == 0 || it->second.ino == st.st_ino)) {
            out.hash = it->second.hash;
            return out;
        }
    }
    // The content is read through the root's descriptor: the path was checked, but a link swapped
    // in since must not lead the read out of the workspace.
    std::string rel_bytes;
    {
        auto a = absolute.begin();
        for (auto r = root_.begin(); r != root_.end(); ++r) {
            if (r->empty()) continue;
            if (a == absolute.end() || *a != *r) return fail(KernelError::path_escape(absolute.string()));
            ++a;
        }
        for (; a != absolute.end(); ++a) {
            if (a->empty()) continue;
            if (!rel_bytes.empty()) rel_bytes.push_back('/');
            rel_bytes += a->native();
        }
    }
    platform::Fd root(platform::open_dir_path(root_.string()));
    if (!root.ok()) return fail(KernelError::io_errno(-root.get()));
    platform::Fd fd(
        platform::open_beneath(root.get(), rel_bytes, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, platform::Links::FollowBeneath));
    if (!fd.ok()) {
        if (fd.get() == -EXDEV || fd.get() == -ELOOP) return fail(KernelError::path_escape(absolute.string()));
        return fail(KernelError::io_errno(-fd.get()));
    }
    auto hashed = hash_fd(fd.get());
    if (!hashed) return fail(hashed.error());
    out.hash = std::move(*hashed);
    return out;
}

std::map<std::string, StatCacheEntry> Vfs::stat_cache_copy() const {
    std::lock_guard lock(mutex_);
    return state_.stat_cache;
}

IoCounts Vfs::io_counts() const { return {content_reads_.load(), blob_writes_.load(), files_restored_.load()}; }

}  // namespace halvenor::vfs
