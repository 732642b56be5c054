// The workspace scan and the stat cache. The cache knows, for every regular file the last scan saw,
// its size, last-write time and content hash; a file whose size and time are unchanged is never
// read again. The scan applies its view in one locked section at the end, so a failed scan leaves
// the cache as it was. Names ending in ".halvenor-tmp" (our own temporary files) are never recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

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
    auto changed = scan_unsaved(nullptr);
    if (!changed) return fail(changed.error());
    if (*changed) save_stat_cache();
    return {};
}

Result<bool> Vfs::scan_unsaved(std::vector<std::string>* empty_dirs) {
    platform::Fd root(platform::open_dir_path(root_.string()));
    // The listing and the metadata calls, which are most of a scan's cost, run on several threads.
    // Each thread keeps the paths it found in one buffer of its own: no string per file.
    struct Found {
        std::size_t at;  // in its thread's names
        std::size_t length;
        std::uint64_t size;
        unsigned __int128 mtime;
        std::uint64_t ino;
    };
    std::size_t expected;
    {
        std::lock_guard lock(mutex_);
        expected = std::max(state_.stat_cache.size(), loading_hint_.load());
    }
    const unsigned threads = platform::file_work_threads(expected);
    std::vector<std::vector<Found>> found(threads);
    std::vector<std::string> names(threads);
    std::vector<std::vector<std::string>> empties(threads);
    // Two raw names may read alike once made valid UTF-8; otherwise every path found is distinct.
    std::atomic<bool> lossy{false};
    if (root.ok()) {
        platform::walk_tree_parallel(root.get(), threads, [&](unsigned worker, const platform::WalkItem& item) {
            if (item.empty && empty_dirs) empties[worker].push_back(item.rel);
            if (!S_ISREG(item.st.st_mode) || static_cast<std::uint64_t>(item.st.st_size) > kMaxHashedBytes ||
                ends_with_tmp(item.name))
                return true;
            std::string& buffer = names[worker];
            const std::size_t at = buffer.size();
            if (platform::is_valid_utf8(item.rel)) {
                buffer += item.rel;
            } else {
                buffer += platform::utf8_lossy(item.rel);
                lossy.store(true, std::memory_order_relaxed);
            }
            found[worker].push_back(Found{at, buffer.size() - at, static_cast<std::uint64_t>(item.st.st_size),
                                          platform::mtime_ns(item.st), item.st.st_ino});
            return true;
        });
    }
    if (empty_dirs)
        for (auto& part : empties) empty_dirs->insert(empty_dirs->end(), part.begin(), part.end());
    // The cache may still have been read from its file while the tree was walked.
    ready_stat_cache();
    // Each worker's findings are looked up in the cache on its own thread; entries no path was
    // found for are noted by name, and only removed when the scan applies its view.
    struct Stale {
        std::string rel;
        std::uint64_t size;
        unsigned __int128 mtime;
        std::uint64_t ino;
    };
    std::vector<std::vector<Stale>> stale_parts(threads);
    std::vector<std::vector<const StatCacheEntry*>> hit_parts(threads);
    std::vector<std::string> vanished;
    {
        std::lock_guard lock(mutex_);
        const auto& cache = state_.stat_cache;
        std::size_t total = 0;
        for (const auto& part : found) total += part.size();
        platform::parallel_for(threads, total > 4096 ? threads : 1, [&](unsigned, std::size_t part) {
            std::string rel;  // reused: a lookup allocates nothing
            // A thread finds the files of a directory in name order, so its next file is most
            // often the cache's next entry: that one is tried before a search.
            auto after = cache.end();
            for (const auto& f : found[part]) {
                rel.assign(names[part], f.at, f.length);
                auto it = after != cache.end() && after->first == rel ? after : cache.find(rel);
                after = it == cache.end() ? it : std::next(it);
                if (it != cache.end()) hit_parts[part].push_back(&it->second);
                if (it == cache.end() || it->second.size != f.size || it->second.mtime_ns != f.mtime ||
                    (it->second.ino != 0 && it->second.ino != f.ino))
                    stale_parts[part].push_back(Stale{rel, f.size, f.mtime, f.ino});
            }
        });
        // With distinct paths, as many hits as entries means every entry was found.
        std::size_t hit_count = 0;
        for (const auto& part : hit_parts) hit_count += part.size();
        if (lossy.load() || hit_count != cache.size()) {
            std::vector<const StatCacheEntry*> hits;
            hits.reserve(hit_count);
            for (const auto& part : hit_parts) hits.insert(hits.end(), part.begin(), part.end());
            std::sort(hits.begin(), hits.end());
            hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
            if (hits.size() != cache.size())
                for (const auto& [rel, e] : cache)
                    if (!std::binary_search(hits.begin(), hits.end(), &e)) vanished.push_back(rel);
        }
    }
    // What the cache does not know as it is now is read, again on several threads.
    std::vector<const Stale*> stale;
    for (const auto& part : stale_parts)
        for (const auto& s : part) stale.push_back(&s);
    std::vector<std::optional<StatCacheEntry>> updates(stale.size());
    std::vector<std::optional<KernelError>> failures(stale.size());
    std::vector<char> gone(stale.size(), 0);
    platform::parallel_for(stale.size(), platform::file_work_threads(stale.size() * 64),
                           [&](unsigned, std::size_t i) {
                               auto hashed = hash_workspace_file(root.get(), stale[i]->rel);
                               if (!hashed) {
                                   failures[i] = hashed.error();
                               } else if (*hashed) {
                                   updates[i] = StatCacheEntry{stale[i]->mtime, std::move(**hashed), stale[i]->size,
                                                               stale[i]->ino};
                               } else {
                                   gone[i] = 1;
                               }
                           });
    for (std::size_t i = 0; i < stale.size(); ++i)
        if (failures[i]) return fail(std::move(*failures[i]));
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& rel : vanished) changed |= state_.stat_cache.erase(rel) > 0;
        for (std::size_t i = 0; i < stale.size(); ++i) {
            if (gone[i]) changed |= state_.stat_cache.erase(stale[i]->rel) > 0;
            if (!updates[i]) continue;
            changed = true;
            content_reads_.fetch_add(1, std::memory_order_relaxed);
            state_.stat_cache.insert_or_assign(stale[i]->rel, std::move(*updates[i]));
        }
    }
    return changed;
}

Result<std::optional<std::string>> Vfs::hash_workspace_file(int rootfd, const std::string& rel) {
    platform::Fd fd(platform::open_beneath(rootfd, rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, platform::Links::None));
    struct stat st;
    if (!fd.ok()) {
        // Vanished or replaced since the listing, or a name no path can reach: it is not there for
        // the workspace, and never stops a scan.
        if (fd.get() == -ENOENT || fd.get() == -ELOOP || fd.get() == -ENAMETOOLONG) return std::nullopt;
        return fail(KernelError::io_errno(-fd.get()));
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // A small content is kept in the blob map for the snapshot that likely follows; a large one is
    // hashed as a stream, so neither a file's size nor a sparse hole costs memory.
    if (static_cast<std::uint64_t>(st.st_size) <= kBlobCacheItem) {
        std::string bytes;
        if (int rc = platform::read_all(fd.get(), bytes, kBlobCacheItem); rc == 0) return put_blob(bytes);
        else if (rc != -EFBIG) return fail(platform::fs_error(rc));
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(platform::fs_error(-errno));
    }
    auto hashed = hash_fd(fd.get());
    if (!hashed) return fail(hashed.error());
    return std::optional<std::string>(std::move(*hashed));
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
    ready_stat_cache();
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

std::map<std::string, StatCacheEntry> Vfs::stat_cache_copy() {
    ready_stat_cache();
    std::lock_guard lock(mutex_);
    return state_.stat_cache;
}

IoCounts Vfs::io_counts() const {
    return {content_reads_.load(), blob_writes_.load(), files_restored_.load(), manifest_reads_.load()};
}

}  // namespace halvenor::vfs
