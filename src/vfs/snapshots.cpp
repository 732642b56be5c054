// Snapshots: the store (load, list, names), creation, diff and rollback.
//
// Files in the snapshots directory: "<id>.json" (the manifest) and, for a named snapshot,
// "name-<sanitised name>.txt" holding the id. Both, like blob files, are written through a synced
// temporary sibling and a rename, so no torn file is ever trusted.
//
// The manifest cache is bounded (a manifest it let go is read again from its file), keeps ids and
// names apart and asks for an id first, so a snapshot named like another's id never hides it. A manifest file that cannot be read or is invalid is skipped by the
// bulk load; asking for it by its id still reports its error.
//
// Rollback writes restored files atomically and never through a link; contents come from the blob
// map or from blob files whose bytes match their name, so nothing foreign is ever copied in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <array>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/uuid.h"
#include "platform/confined.h"
#include "platform/utf8.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace fs = std::filesystem;

namespace {

using ManifestPtr = std::shared_ptr<const SnapshotManifest>;
using platform::split_slash;

// Restored files written together.
constexpr std::size_t kRestoreBatch = 128;

bool has_json_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// A key that can name a file in the snapshots directory by itself.
bool is_plain_file_name(std::string_view key) {
    return key.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool exists_at(int dirfd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirfd, name.c_str(), &st, 0) == 0;
}

// A regular file's whole content, read into a string or, for what may be large (a manifest),
// into memory of its own.
template <class Bytes = std::string>
Result<Bytes> read_at(int dirfd, const std::string& name) {
    platform::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return fail(KernelError::io_errno(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(KernelError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(KernelError::io_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(KernelError::io_errno(EINVAL));
    Bytes bytes;
    if (int rc = platform::read_all_sized(fd.get(), bytes, static_cast<std::uint64_t>(st.st_size)); rc != 0)
        return fail(KernelError::io_errno(-rc));
    return bytes;
}

std::string parent_of(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i) out.push_back('/');
        out += parts[i];
    }
    return out;
}

// Opens (making) the directories of a restored file. A link standing where the snapshot has a
// directory is removed and replaced by the directory, never followed.
int open_restore_dirs(int rootfd, const std::vector<std::string>& dirs) {
    int fd = platform::open_or_make_dirs(rootfd, dirs);
    if (fd != -ELOOP) return fd;
    platform::Fd cur(::dup(rootfd));
    for (const auto& name : dirs) {
        struct stat st;
        if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            ::unlinkat(cur.get(), name.c_str(), 0) != 0)
            return -errno;
        if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
        platform::Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return -errno;
        cur = std::move(next);
    }
    return ::dup(cur.get());
}

// Blob files checked by hash, with an index over the hashes' leading digits: looking up every
// file of a large manifest stays within a small table instead of searching the whole list.
class CheckedBlobs {
  public:
    struct Blob : HashHint {
        bool good = false;
    };

    void reserve(std::size_t n) { blobs_.reserve(n); }
    void add(const HashHint& hint, bool good) {
        if (is_content_hash(hint.view())) blobs_.push_back(Blob{hint, good});
    }
    // Sorts by hash and drops repeats (one of each stays, with its `good`).
    void index() {
        std::sort(blobs_.begin(), blobs_.end(), [](const Blob& a, const Blob& b) { return a.hash < b.hash; });
        blobs_.erase(std::unique(blobs_.begin(), blobs_.end(), [](const Blob& a, const Blob& b) { return a.hash == b.hash; }),
                     blobs_.end());
        unsigned bits = 1;
        while (bits < 24 && (std::size_t{1} << (bits + 2)) < blobs_.size()) ++bits;
        shift_ = 64 - bits;
        keys_.resize(blobs_.size());
        for (std::size_t i = 0; i < blobs_.size(); ++i) keys_[i] = key(blobs_[i].view());
        // Keys are in order, since hashes of lower-case hex digits sort as their numbers do.
        starts_.assign((std::size_t{1} << bits) + 1, 0);
        std::size_t at = 0;
        for (std::size_t b = 0; b < starts_.size(); ++b) {
            while (at < keys_.size() && (keys_[at] >> shift_) < b) ++at;
            starts_[b] = static_cast<std::uint32_t>(at);
        }
    }
    // Whether `hash` was checked and found whole at `size`.
    bool good(std::string_view hash, std::uint64_t size) const {
        if (starts_.empty() || !is_content_hash(hash)) return false;
        const std::uint64_t k = key(hash);
        const std::size_t bucket = k >> shift_;
        for (std::size_t i = starts_[bucket]; i < starts_[bucket + 1]; ++i)
            if (keys_[i] == k && blobs_[i].view() == hash) return blobs_[i].good && blobs_[i].size == size;
        return false;
    }

  private:
    static std::uint64_t key(std::string_view hash) {
        std::uint64_t k = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            const char c = hash[i];
            k = k << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        return k;
    }
    std::vector<Blob> blobs_;
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> starts_;
    unsigned shift_ = 63;
};

}  // namespace

Result<std::shared_ptr<const SnapshotManifest>> Vfs::read_manifest_file(const std::string& file_name) {
    platform::Fd dir(platform::open_dir_path(snapshots_dir_.string()));
    if (!dir.ok()) return fail(KernelError::io_errno(-dir.get()));
    auto bytes = read_at<platform::FileBytes>(dir.get(), file_name);
    if (!bytes) return fail(bytes.error());
    manifest_reads_.fetch_add(1, std::memory_order_relaxed);
    auto m = SnapshotManifest::deserialize(bytes->view());
    if (!m) return fail(m.error());
    return std::make_shared<const SnapshotManifest>(std::move(*m));
}

namespace {

// About what a manifest takes in memory: its paths and hashes, and a map node for each.
std::uint64_t manifest_memory(const SnapshotManifest& m) {
    std::uint64_t bytes = sizeof(SnapshotManifest) + m.meta.id.size() + m.meta.name.size();
    for (const auto& [path, f] : m.files) bytes += path.size() + f.hash.size() + 128;
    return bytes;
}

}  // namespace

ManifestPtr Vfs::cached_manifest_locked(const std::string& key) {
    auto it = state_.manifests.find(key);
    if (it == state_.manifests.end()) return nullptr;
    state_.manifest_order.splice(state_.manifest_order.begin(), state_.manifest_order, it->second);
    return it->second->manifest;
}

void Vfs::cache_manifest_locked(const std::string& key, ManifestPtr manifest, std::uint64_t bytes, bool keep_existing) {
    state_.held.insert_or_assign(manifest->meta.id, manifest->meta);
    if (auto it = state_.manifests.find(key); it != state_.manifests.end()) {
        if (keep_existing) return;
        state_.manifest_bytes -= it->second->bytes;
        state_.manifest_order.erase(it->second);
        state_.manifests.erase(it);
    }
    state_.manifest_order.push_front({key, std::move(manifest), bytes});
    state_.manifests.emplace(key, state_.manifest_order.begin());
    state_.manifest_bytes += bytes;
    while (state_.manifest_order.size() > 1 && (state_.manifest_bytes > kManifestCacheBytes ||
                                                state_.manifest_order.size() > kManifestCacheEntries)) {
        state_.manifest_bytes -= state_.manifest_order.back().bytes;
        state_.manifests.erase(state_.manifest_order.back().key);
        state_.manifest_order.pop_back();
    }
}

Result<void> Vfs::load_snapshot_manifests() {
    platform::Fd dir(platform::open_dir_path(snapshots_dir_.string()));
    if (!dir.ok()) return fail(KernelError::io_errno(-dir.get()));
    std::vector<platform::DirEntry> entries;
    if (int rc = platform::list_dir_fd(dir.get(), entries); rc != 0) return fail(KernelError::io_errno(-rc));
    std::map<std::string, IndexEntry> known;
    {
        std::lock_guard lock(mutex_);
        if (!state_.index_loaded) load_manifest_index_locked(dir.get());
        known = state_.index;
    }
    std::map<std::string, IndexEntry> now;
    bool changed = false;
    for (const auto& e : entries) {
        if (!has_json_extension(e.name)) continue;
        const auto size = static_cast<std::uint64_t>(e.st.st_size);
        const auto mtime = platform::mtime_ns(e.st);
        if (auto it = known.find(e.name);
            it != known.end() && it->second.size == size && it->second.mtime_ns == mtime && it->second.ino == e.st.st_ino) {
            now.insert_or_assign(e.name, std::move(it->second));
            continue;
        }
        // New or changed: read in full, so that an invalid one is known as such. One unreadable or
        // invalid file must not hide every other snapshot.
        changed = true;
        IndexEntry entry{size, mtime, static_cast<std::uint64_t>(e.st.st_ino), false, {}};
        if (auto m = read_manifest_file(e.name)) {
            entry.valid = true;
            entry.meta = (*m)->meta;
        } else if (!S_ISREG(e.st.st_mode)) {
            continue;
        }
        now.insert_or_assign(e.name, std::move(entry));
    }
    changed |= now.size() != known.size();
    {
        std::lock_guard lock(mutex_);
        state_.index = std::move(now);
    }
    if (changed) save_manifest_index(dir.get());
    return {};
}

namespace {

// Every snapshot once (by id), oldest first; equal times keep the gathering order: the listing,
// then manifests this process held that the listing lacks.
template <class Index>
std::vector<SnapshotMeta> gather(const Index& index, const std::map<std::string, SnapshotMeta>& held) {
    std::vector<SnapshotMeta> out;
    std::set<std::string> ids;
    for (const auto& [_, e] : index)
        if (e.valid && ids.insert(e.meta.id).second) out.push_back(e.meta);
    for (const auto& [id, meta] : held)
        if (ids.insert(id).second) out.push_back(meta);
    std::stable_sort(out.begin(), out.end(),
                     [](const SnapshotMeta& a, const SnapshotMeta& b) { return a.created_ms < b.created_ms; });
    return out;
}

}  // namespace

Result<std::vector<SnapshotMeta>> Vfs::list_snapshots() {
    if (auto ok = load_snapshot_manifests(); !ok) return fail(ok.error());
    std::lock_guard lock(mutex_);
    return gather(state_.index, state_.held);
}

Result<std::shared_ptr<const SnapshotManifest>> Vfs::load_snapshot(const std::string& key) {
    // By id: the cache, then "<key>.json". A file that exists but fails to read is reported as is.
    const auto by_id = [&](const std::string& id) -> Result<ManifestPtr> {
        {
            std::lock_guard lock(mutex_);
            if (ManifestPtr m = cached_manifest_locked(id)) return m;
        }
        if (!is_plain_file_name(id)) return ManifestPtr{};
        const std::string file = id + ".json";
        {
            platform::Fd dir(platform::open_dir_path(snapshots_dir_.string()));
            if (!dir.ok() || !exists_at(dir.get(), file)) return ManifestPtr{};
        }
        auto m = read_manifest_file(file);
        if (!m) return fail(m.error());
        const std::uint64_t bytes = manifest_memory(**m);  // outside the lock: it visits every file
        std::lock_guard lock(mutex_);
        cache_manifest_locked(id, *m, bytes);
        return *m;
    };

    if (auto m = by_id(key); !m || *m) return m;
    std::optional<std::string> named;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.names.find(key); it != state_.names.end()) named = it->second;
    }
    if (named)
        if (auto m = by_id(*named); m && *m && (*m)->meta.name == key) return m;
    // The alias file names an id; it counts only when that snapshot really carries this name, since
    // names that sanitise alike share one alias file.
    {
        platform::Fd dir(platform::open_dir_path(snapshots_dir_.string()));
        const std::string alias = "name-" + sanitize_snapshot_name(key) + ".txt";
        if (dir.ok() && exists_at(dir.get(), alias)) {
            auto text = read_at(dir.get(), alias);
            if (!text) return fail(text.error());
            if (!platform::is_valid_utf8(*text))
                return fail(KernelError::io(IoError::other("stream did not contain valid UTF-8")));
            const std::string id(platform::trim_white_space(*text));
            auto m = by_id(id);
            if (!m) return m;
            if (*m && (*m)->meta.name == key) return m;
        }
    }
    // Last, the listing: the oldest snapshot carrying the key as its name (or as an id that its
    // file is not named after), read in full only once found.
    if (auto ok = load_snapshot_manifests(); !ok) return fail(ok.error());
    std::optional<std::string> file;
    {
        std::lock_guard lock(mutex_);
        std::uint64_t oldest = UINT64_MAX;
        for (const auto& [name, e] : state_.index)
            if (e.valid && (e.meta.name == key || e.meta.id == key) && (!file || e.meta.created_ms < oldest)) {
                file = name;
                oldest = e.meta.created_ms;
            }
    }
    if (!file) return fail(KernelError::not_found("snapshot " + key));
    auto m = read_manifest_file(*file);
    if (!m) return fail(m.error());
    const std::uint64_t bytes = manifest_memory(**m);
    std::lock_guard lock(mutex_);
    cache_manifest_locked((*m)->meta.id, *m, bytes, true);
    return *m;
}

void Vfs::sweep_stale_temps() {
    std::call_once(swept_, [&] {
        for (const auto* dir : {&blobs_dir_, &snapshots_dir_}) {
            platform::Fd fd(platform::open_dir_path(dir->string()));
            if (fd.ok()) platform::remove_stale_temps(fd.get());
        }
    });
}

Result<SnapshotMeta> Vfs::create_snapshot(const std::optional<std::string>& name) {
    platform::warm_first_thread();
    std::jthread sweeper([this] { sweep_stale_temps(); });  // beside the scan; joined before returning
    // The blobs of what the saved cache knew are checked beside the scan too: most of a snapshot's
    // content is usually what the last one had. These are the ones found whole, with their sizes.
    CheckedBlobs prechecked;
    std::size_t expected;
    {
        std::lock_guard lock(mutex_);
        expected = std::max(state_.stat_cache.size(), loading_hint_.load());
    }
    // Told once the hashes are taken (the lock is not needed after that), and once all are checked.
    std::promise<void> hashes_taken, checked;
    std::shared_future<void> precheck_started = hashes_taken.get_future().share();
    std::shared_future<void> precheck_done = checked.get_future().share();
    const auto precheck = [this, &prechecked, &hashes_taken, &checked] {
        // While the cache is still being read, its loader gives the hashes as soon as it has
        // measured the file: the blob checks need only those, and need not wait for the whole load.
        std::optional<HashHints> hints;
        if (cache_loading_.load()) hints = hashes_in_cache_file();
        if (!hints) {
            auto taken = std::make_shared<std::vector<HashHint>>();
            std::lock_guard lock(mutex_);
            taken->reserve(state_.stat_cache.size());
            for (const auto& [_, e] : state_.stat_cache)
                if (e.hash.size() == 64) taken->emplace_back(e.hash, e.size);
            hints = std::move(taken);
        }
        hashes_taken.set_value();
        if (!*hints) {
            prechecked.index();
            checked.set_value();
            return;
        }
        // Checked as listed, before they are sorted: the metadata calls start at once.
        const std::vector<HashHint>& listed = **hints;
        std::vector<char> good(listed.size(), 0);
        platform::Fd blobs(platform::open_dir_path(blobs_dir_.string()));
        if (blobs.ok())
            platform::parallel_for(listed.size(), platform::file_work_threads(listed.size()), [&](unsigned, std::size_t i) {
                const HashHint& h = listed[i];
                good[i] = is_content_hash(h.view()) && blob_file_good(blobs.get(), h.hash.data(), h.size);
            });
        prechecked.reserve(listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) prechecked.add(listed[i], good[i]);
        prechecked.index();
        checked.set_value();
    };
    // A small workspace's blobs are checked after its scan, without a thread of their own.
    std::jthread prechecker;
    if (expected >= 1024) {
        prechecker = std::jthread(precheck);
    } else {
        hashes_taken.set_value();
        checked.set_value();
    }
    auto scanned = scan_unsaved(nullptr);
    if (!scanned) return fail(scanned.error());
    if (after_snapshot_scan_) after_snapshot_scan_();
    auto manifest = std::make_shared<SnapshotManifest>();
    SnapshotMeta& meta = manifest->meta;
    meta.created_ms = platform::now_ms();
    meta.id = "snap-" + std::to_string(meta.created_ms) + "-" + platform::uuid_v4().substr(0, 8);
    meta.name = name ? *name : meta.id;

    platform::Fd blobs(platform::open_dir_path(blobs_dir_.string()));
    if (!blobs.ok()) return fail(KernelError::io_errno(-blobs.get()));
    platform::Fd root(platform::open_dir_path(root_.string()));
    platform::Fd snaps(platform::open_dir_path(snapshots_dir_.string()));
    if (!snaps.ok()) return fail(KernelError::io_errno(-snaps.get()));
    // The builder below holds the lock until the checks are done, which must not wait for it.
    precheck_started.wait();
    const auto known_good = [&](const std::string& hash, std::uint64_t size) { return prechecked.good(hash, size); };
    // One builder holds the lock over the scanned cache while it lists the contents whose blob
    // files are not known good (the first path of each, in path order), and, beside that, the
    // manifest's map and bytes and the cache's file are made from the cache. The manifest (with its
    // alias) is written and synced as soon as its bytes are made, beside the blob writes, and
    // renamed into place only once every blob is: when a copy found a file changed since the scan,
    // it is left out and written again at the end.
    struct Wanted {
        std::string rel;
        SnapshotFile file;
        std::shared_ptr<const std::string> cached;  // the content, where the blob map holds it
    };
    std::vector<Wanted> wanted;
    std::promise<void> wanted_promise;
    std::future<void> wanted_ready = wanted_promise.get_future();
    const auto manifest_files = [&](std::string_view bytes) {
        std::vector<platform::AtomicWrite> files{{snaps.get(), meta.id + ".json", bytes}};
        if (name) files.push_back({snaps.get(), "name-" + sanitize_snapshot_name(*name) + ".txt", meta.id});
        return files;
    };
    std::string bytes;
    std::promise<void> mapped_promise;
    std::shared_future<void> mapped = mapped_promise.get_future().share();
    std::promise<bool> blobs_in_place;
    std::future<bool> blobs_ready = blobs_in_place.get_future();
    int beside_rc = 0;
    std::uint64_t held_bytes = 0;
    std::jthread builder([&] {
        using Item = std::map<std::string, StatCacheEntry>::value_type;
        // The cache's entries are taken in runs, one per thread: each run gives its part of the
        // manifest's bytes and of the cache's file, and the contents it wants written.
        struct Run {
            ManifestWriter writer{0};
            std::string cache_lines;
            std::vector<const Item*> wanted;
            std::uint64_t total = 0;
        };
        std::vector<Run> runs;
        std::string head;
        std::jthread saver, manifest_writer;
        {
            std::lock_guard lock(mutex_);
            const auto& cache = state_.stat_cache;
            // The manifest's map (and what it holds in memory) is made beside the runs; nothing
            // waits for it until the end.
            std::jthread mapper([&] {
                for (const auto& [path, entry] : cache)
                    manifest->files.emplace_hint(manifest->files.end(), path, SnapshotFile{entry.hash, entry.size});
                held_bytes = manifest_memory(*manifest);
            });
            std::vector<const Item*> items;
            items.reserve(cache.size());
            for (const auto& item : cache) items.push_back(&item);
            const std::size_t n = cache.size() >= 4096 ? platform::file_work_threads(cache.size()) : 1;
            runs.resize(n);
            platform::parallel_for(n, static_cast<unsigned>(n), [&](unsigned, std::size_t k) {
                const std::size_t from = items.size() * k / n, to = items.size() * (k + 1) / n;
                Run& run = runs[k];
                run.writer = ManifestWriter(to - from);
                if (*scanned) run.cache_lines.reserve((to - from) * 140);
                for (std::size_t i = from; i < to; ++i) {
                    const auto& [path, entry] = *items[i];
                    run.writer.file(path, entry.hash, entry.size);
                    run.total += entry.size;
                    if (*scanned) append_stat_cache_line(run.cache_lines, path, entry);
                }
            });
            meta.file_count = cache.size();
            meta.total_bytes = 0;
            for (const Run& run : runs) meta.total_bytes += run.total;
            // The files are written from the runs' bytes, which need no lock, while the contents
            // to write are listed once the blob checks are done.
            if (*scanned)
                saver = std::jthread([&] {
                    std::vector<std::string_view> pieces{stat_cache_header()};
                    for (const Run& run : runs) pieces.push_back(run.cache_lines);
                    write_stat_cache_pieces(std::move(pieces));
                });
            manifest_writer = std::jthread([&] {
                std::vector<ManifestWriter> writers;
                const auto written = [&](int out, std::string&) {
                    for (const std::string_view piece : ManifestWriter::pieces(meta, head, writers))
                        if (int rc = platform::write_all(out, piece); rc != 0) return rc;
                    return 0;
                };
                for (Run& run : runs) writers.push_back(std::move(run.writer));
                auto files = manifest_files(std::string_view());
                files[0].fill = written;
                beside_rc = platform::write_atomic_batch(files, platform::Durability::Synced,
                                                         [&] { return blobs_ready.get(); });
            });
            precheck_done.wait();
            platform::parallel_for(n, static_cast<unsigned>(n), [&](unsigned, std::size_t k) {
                const std::size_t from = items.size() * k / n, to = items.size() * (k + 1) / n;
                std::unordered_set<std::string_view> listed;
                for (std::size_t i = from; i < to; ++i) {
                    const StatCacheEntry& entry = items[i]->second;
                    if (!known_good(entry.hash, entry.size) && listed.insert(entry.hash).second)
                        runs[k].wanted.push_back(items[i]);
                }
            });
            // The first path of each content, in path order, across the runs.
            std::unordered_set<std::string_view> listed;
            for (const Run& run : runs)
                for (const Item* item : run.wanted)
                    if (listed.insert(item->second.hash).second) {
                        const auto& [path, entry] = *item;
                        auto held = state_.blobs.find(entry.hash);
                        wanted.push_back(
                            {path, {entry.hash, entry.size}, held == state_.blobs.end() ? nullptr : held->second.first});
                    }
            wanted_promise.set_value();
        }
        mapped_promise.set_value();
    });
    bool blobs_told = false;
    const auto tell_blobs = [&](bool in_place) {
        if (blobs_told) return;
        blobs_told = true;
        blobs_in_place.set_value(in_place);
    };
    // Any way out before the blobs are all in place leaves the manifest out.
    struct LeaveOut {
        std::function<void()> leave;
        ~LeaveOut() { leave(); }
    } leave_out{[&] { tell_blobs(false); }};
    sweeper.join();
    wanted_ready.wait();
    // Missing or damaged blob files are written together, each synced before it is renamed into
    // place. Content the blob map does not hold is streamed from the workspace file and named by
    // the hash of what was really copied: a file changed since the scan is recorded as it now is.
    // One metadata call per blob not checked already, on several threads; only an unstamped blob
    // is read.
    std::vector<char> good(wanted.size(), 0);
    platform::parallel_for(wanted.size(), platform::file_work_threads(wanted.size()), [&](unsigned, std::size_t i) {
        good[i] = blob_file_good(blobs.get(), wanted[i].file.hash, wanted[i].file.size);
    });
    std::vector<std::shared_ptr<const std::string>> keep;
    std::vector<platform::AtomicWrite> writes;
    struct Copy {
        std::string rel;
        std::string expected;  // the hash the scan gave it
        SnapshotFile got;      // what was copied
        bool vanished = false;  // gone, or no longer a regular file, since the scan
    };
    std::vector<Copy> copies;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (good[i]) continue;
        const SnapshotFile& f = wanted[i].file;
        if (const auto& bytes = wanted[i].cached) {
            keep.push_back(bytes);
            writes.push_back({blobs.get(), f.hash, *bytes, -1, {}, blob_stamp});
            continue;
        }
        copies.push_back({wanted[i].rel, f.hash, {}});
    }
    // When a copied file turns out changed, its old hash is still named by any other file the scan
    // found with that content, and its blob is not written: the next such file is copied in another
    // round, until one still holds the content or none names it any more.
    std::unordered_map<std::string, std::vector<std::string>> others;  // by old hash, built on the first miss
    std::unordered_set<std::string> produced;
    bool others_built = false;
    bool altered = false;
    while (!writes.empty() || !copies.empty()) {
        if (!copies.empty() && !root.ok()) return fail(platform::fs_error(root.get()));
        for (std::size_t slot = 0; slot < copies.size(); ++slot)
            writes.push_back({blobs.get(), copies[slot].expected, {}, -1, [&, slot](int out, std::string& name) {
                                  Copy& c = copies[slot];
                                  platform::Fd in(platform::open_beneath(root.get(), c.rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW,
                                                                         platform::Links::None));
                                  // A file removed or replaced since the scan is recorded as
                                  // the scan would record it now: absent.
                                  struct stat st;
                                  if (in.get() == -ENOENT || in.get() == -ELOOP || in.get() == -ENOTDIR ||
                                      (in.ok() && ::fstat(in.get(), &st) == 0 && !S_ISREG(st.st_mode))) {
                                      c.vanished = true;
                                      return platform::kLeftOut;
                                  }
                                  if (!in.ok()) return in.get();
                                  platform::Sha256 sha;
                                  std::uint64_t size = 0;
                                  int failure = 0;
                                  const int rc = platform::read_chunks(in.get(), [&](std::string_view chunk) {
                                      sha.update(chunk);
                                      size += chunk.size();
                                      if (failure == 0) failure = platform::write_all(out, chunk);
                                  });
                                  if (rc != 0 || failure != 0) return rc != 0 ? rc : failure;
                                  content_reads_.fetch_add(1, std::memory_order_relaxed);
                                  c.got = SnapshotFile{sha.hex(), size};
                                  name = c.got.hash;
                                  return 0;
                              },
                              blob_stamp});
        if (int rc = platform::write_atomic_batch(writes); rc != 0) return fail(platform::fs_error(rc));
        blob_writes_.fetch_add(writes.size(), std::memory_order_relaxed);
        writes.clear();
        mapped.wait();
        for (const auto& c : copies) {
            if (c.vanished) {
                altered |= manifest->files.erase(c.rel) > 0;
                continue;
            }
            SnapshotFile& recorded = manifest->files[c.rel];
            altered |= recorded != c.got;
            recorded = c.got;
            produced.insert(c.got.hash);
        }
        std::vector<Copy> next;
        for (const auto& c : copies) {
            if (produced.contains(c.expected)) continue;
            if (!others_built) {
                std::unordered_set<std::string_view> missed;
                for (const auto& m : copies)
                    if (!produced.contains(m.expected)) missed.insert(m.expected);
                for (const auto& [path, f] : manifest->files)
                    if (missed.contains(f.hash)) others[f.hash].push_back(path);
                others_built = true;
            }
            auto it = others.find(c.expected);
            if (it == others.end() || it->second.empty()) continue;
            next.push_back({it->second.back(), c.expected, {}});
            it->second.pop_back();
        }
        copies = std::move(next);
    }
    mapped.wait();
    tell_blobs(!altered);
    builder.join();
    if (altered) {
        meta.file_count = manifest->files.size();
        meta.total_bytes = 0;
        for (const auto& [_, f] : manifest->files) meta.total_bytes += f.size;
        bytes = manifest->serialize();
        // The manifest and its alias share one sync; the manifest is renamed into place first.
        if (int rc = platform::write_atomic_batch(manifest_files(bytes)); rc != 0) return fail(KernelError::io_errno(-rc));
    } else if (beside_rc != 0) {
        return fail(KernelError::io_errno(-beside_rc));
    }
    if (altered) held_bytes = manifest_memory(*manifest);
    std::lock_guard lock(mutex_);
    cache_manifest_locked(meta.id, manifest, held_bytes);
    if (name) state_.names.insert_or_assign(*name, meta.id);
    return meta;
}

Result<std::vector<DiffEntry>> Vfs::diff_snapshot(const std::string& left, const std::string& right) {
    auto lhs = load_snapshot(left);
    if (!lhs) return fail(lhs.error());
    std::map<std::string, SnapshotFile> rfiles;
    if (right == "WORKSPACE" || right == ".") {
        if (auto ok = scan_workspace(); !ok) return fail(ok.error());
        std::lock_guard lock(mutex_);
        for (const auto& [path, e] : state_.stat_cache) rfiles.emplace(path, SnapshotFile{e.hash, e.size});
    } else {
        auto rhs = load_snapshot(right);
        if (!rhs) return fail(rhs.error());
        rfiles = (*rhs)->files;
    }
    const auto& lfiles = (*lhs)->files;
    std::vector<DiffEntry> out;
    auto l = lfiles.begin();
    auto r = rfiles.begin();
    while (l != lfiles.end() || r != rfiles.end()) {
        if (r == rfiles.end() || (l != lfiles.end() && l->first < r->first)) {
            out.push_back({l->first, "removed", ""});
            ++l;
        } else if (l == lfiles.end() || r->first < l->first) {
            out.push_back({r->first, "added", ""});
            ++r;
        } else {
            if (l->second.hash != r->second.hash) {
                auto a = get_blob(l->second.hash);
                auto b = get_blob(r->second.hash);
                std::string detail_text =
                    a && b ? diff_text("left", platform::utf8_lossy(*a), "right", platform::utf8_lossy(*b))
                           : l->second.hash + " -> " + r->second.hash;
                out.push_back({l->first, "changed", std::move(detail_text)});
            }
            ++l;
            ++r;
        }
    }
    return out;
}

Result<SnapshotMeta> Vfs::rollback(const std::string& key) {
    std::vector<std::string> empty_dirs;
    // The snapshot is read beside the scan; a scan's failure is still the one reported first.
    std::optional<Result<ManifestPtr>> loaded;
    std::jthread loader([&] { loaded.emplace(load_snapshot(key)); });
    if (auto ok = scan_unsaved(&empty_dirs); !ok) return fail(ok.error());  // saved at the end
    loader.join();
    auto& snap = *loaded;
    if (!snap) return fail(snap.error());
    const auto& files = (*snap)->files;
    // The scanned cache is taken out and changed in place; a rollback that fails puts it back
    // (beside whatever was recorded meanwhile).
    std::map<std::string, StatCacheEntry> current;
    {
        std::lock_guard lock(mutex_);
        current.swap(state_.stat_cache);
    }
    bool cache_back = false;
    struct PutBack {
        Vfs& vfs;
        std::map<std::string, StatCacheEntry>& taken;
        bool& done;
        ~PutBack() {
            if (done) return;
            std::lock_guard lock(vfs.mutex_);
            vfs.state_.stat_cache.merge(taken);
        }
    } put_back{*this, current, cache_back};
    // A workspace directory that vanished is made again, as any missing ancestor of a restored file.
    std::error_code ec;
    fs::create_directories(root_, ec);
    platform::Fd root(platform::open_dir_path(root_.string()));
    if (!root.ok()) return fail(KernelError::io_errno(-root.get()));
    const auto joined = [&](const std::string& rel) { return (root_ / rel).string(); };
    const auto open_parent = [&](const std::vector<std::string>& parts) {
        return platform::Fd(
            platform::open_beneath(root.get(), parent_of(parts), O_PATH | O_DIRECTORY, platform::Links::None));
    };

    // What goes and what is restored, found in one walk of both maps (both are in path order).
    // The scanned entries are also cut into a few parts here, for the formatting below.
    std::vector<std::string> removed;
    std::vector<std::pair<const std::string*, const SnapshotFile*>> restoring;
    using Entry = std::map<std::string, StatCacheEntry>::const_iterator;
    std::vector<Entry> parts_from;
    {
        const std::size_t part_size = std::max<std::size_t>(4096, current.size() / 4 + 1);
        std::size_t seen = 0;
        auto in_snapshot = files.cbegin();
        auto scanned = current.cbegin();
        const auto step = [&] {
            if (seen++ % part_size == 0) parts_from.push_back(scanned);
            ++scanned;
        };
        while (in_snapshot != files.cend() || scanned != current.cend()) {
            if (in_snapshot == files.cend() || (scanned != current.cend() && scanned->first < in_snapshot->first)) {
                removed.push_back(scanned->first);
                step();
                continue;
            }
            const bool same = scanned != current.cend() && scanned->first == in_snapshot->first;
            if (!same || scanned->second.hash != in_snapshot->second.hash)
                restoring.emplace_back(&in_snapshot->first, &in_snapshot->second);
            if (same) step();
            ++in_snapshot;
        }
    }
    // The cache's file is formatted beside the removals and restores, in parts on several
    // threads: every line but those of the restored files, which go in at their places once their
    // new times are known. A part also takes the restored files that sort before its successor's
    // first entry (the first part, those before its own).
    struct Part {
        std::string text;
        std::size_t restoring_from = 0, restoring_to = 0;
        std::vector<std::size_t> cuts;  // in text, where each of those files' line goes
    };
    std::vector<Part> formatted(std::max<std::size_t>(parts_from.size(), 1));
    const auto restoring_at = [&](const std::string& path) {
        return static_cast<std::size_t>(
            std::lower_bound(restoring.begin(), restoring.end(), path,
                             [](const auto& r, const std::string& p) { return *r.first < p; }) -
            restoring.begin());
    };
    std::jthread formatter([&] {
        platform::parallel_for(formatted.size(), static_cast<unsigned>(formatted.size()), [&](unsigned, std::size_t k) {
            Part& part = formatted[k];
            const Entry first = parts_from.empty() ? current.cend() : parts_from[k];
            const Entry last = k + 1 < parts_from.size() ? parts_from[k + 1] : current.cend();
            part.restoring_from = k == 0 ? 0 : restoring_at(first->first);
            part.restoring_to = k + 1 < parts_from.size() ? restoring_at(last->first) : restoring.size();
            if (k == 0) part.text = stat_cache_header();
            part.text.reserve(part.text.size() + (current.size() / formatted.size() + 1) * 140);
            std::size_t next = part.restoring_from;
            auto gone = first == current.cend()
                            ? removed.cend()
                            : std::lower_bound(removed.cbegin(), removed.cend(), first->first);
            for (Entry e = first; e != last; ++e) {
                const std::string& path = e->first;
                while (next < part.restoring_to && *restoring[next].first < path) {
                    part.cuts.push_back(part.text.size());
                    ++next;
                }
                if (next < part.restoring_to && *restoring[next].first == path) {
                    part.cuts.push_back(part.text.size());
                    ++next;
                    continue;
                }
                if (gone != removed.cend() && *gone == path) {
                    ++gone;
                    continue;
                }
                append_stat_cache_line(part.text, path, e->second);
            }
            for (; next < part.restoring_to; ++next) part.cuts.push_back(part.text.size());
        });
    });
    for (const auto& path : removed) {
        const auto parts = split_slash(path);
        if (parts.empty()) continue;
        platform::Fd dir = open_parent(parts);
        if (!dir.ok()) {
            if (dir.get() == -ENOENT || dir.get() == -ENOTDIR) continue;
            if (dir.get() == -ELOOP || dir.get() == -EXDEV) return fail(KernelError::path_escape(joined(path)));
            return fail(KernelError::io_errno(-dir.get()));
        }
        struct stat st;
        if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        int rc = S_ISDIR(st.st_mode) ? platform::remove_tree_at(dir.get(), parts.back())
                                     : (::unlinkat(dir.get(), parts.back().c_str(), 0) == 0 ? 0 : -errno);
        if (rc != 0) return fail(KernelError::io_errno(-rc));
    }

    // Restore what differs, each file written whole through a temporary sibling, in batches that
    // hold their directories open.
    platform::Fd blobs(platform::open_dir_path(blobs_dir_.string()));
    if (!blobs.ok()) return fail(KernelError::io_errno(-blobs.get()));
    struct Batch {
        std::map<std::string, platform::Fd> dirs;
        std::vector<std::string> contents;
        std::vector<platform::AtomicWrite> blob_writes, file_writes;
        std::set<std::string> blobs_queued;
    };
    auto batch = std::make_unique<Batch>();
    batch->contents.reserve(kRestoreBatch);
    const auto flush = [&]() -> Result<void> {
        // A rollback writes a blob only where one was missing or damaged: only then is the blob
        // directory, of many thousand files, listed for what a killed process left there.
        if (!batch->blob_writes.empty()) sweep_stale_temps();
        if (int rc = platform::write_atomic_batch(batch->blob_writes); rc != 0) return fail(KernelError::io_errno(-rc));
        blob_writes_.fetch_add(batch->blob_writes.size(), std::memory_order_relaxed);
        // Restored files are copies of durable blobs: a crash may lose one, and a rollback again
        // brings it back, so they share no sync.
        if (int rc = platform::write_atomic_batch(batch->file_writes, platform::Durability::Unsynced); rc != 0)
            return fail(KernelError::io_errno(-rc));
        files_restored_.fetch_add(batch->file_writes.size(), std::memory_order_relaxed);
        batch = std::make_unique<Batch>();
        batch->contents.reserve(kRestoreBatch);
        return {};
    };
    for (const auto& [path_ptr, f_ptr] : restoring) {
        const std::string& path = *path_ptr;
        const SnapshotFile& f = *f_ptr;
        const auto parts = split_slash(path);
        const std::string parent = parent_of(parts);
        auto dir_it = batch->dirs.find(parent);
        if (dir_it == batch->dirs.end()) {
            platform::Fd dir(open_restore_dirs(root.get(), {parts.begin(), parts.end() - 1}));
            if (!dir.ok()) {
                if (dir.get() == -ELOOP) return fail(KernelError::path_escape(joined(path)));
                return fail(KernelError::io_errno(-dir.get()));
            }
            dir_it = batch->dirs.emplace(parent, std::move(dir)).first;
        }
        // A failure ends the rollback, but the copies made before it stay on disk.
        const auto stop = [&](KernelError e) -> Result<SnapshotMeta> {
            (void)flush();
            return fail(std::move(e));
        };
        auto bytes = get_blob(f.hash);
        if (!bytes) return stop(bytes.error());
        // A directory standing where the file goes cannot be replaced by it.
        struct stat st;
        if (::fstatat(dir_it->second.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return stop(KernelError::io_errno(EISDIR));
        batch->contents.push_back(std::move(*bytes));
        const std::string_view content = batch->contents.back();
        if (!batch->blobs_queued.contains(f.hash) && !blob_file_good(blobs.get(), f.hash, content.size())) {
            batch->blobs_queued.insert(f.hash);
            batch->blob_writes.push_back({blobs.get(), f.hash, content, -1, {}, blob_stamp});
        }
        batch->file_writes.push_back({dir_it->second.get(), parts.back(), content});
        if (batch->contents.size() == kRestoreBatch)
            if (auto ok = flush(); !ok) return fail(ok.error());
    }
    if (auto ok = flush(); !ok) return fail(ok.error());

    // Prune directories left empty, deepest first. Only a directory the scan found empty, or one
    // that held a removed file, can be empty now; a removed one's parent is looked at after it.
    std::set<std::pair<std::size_t, std::string>, std::greater<>> prune;
    const auto depth = [](std::string_view rel) {
        return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
    };
    for (auto& rel : empty_dirs) prune.emplace(depth(rel), std::move(rel));
    for (const auto& path : removed)
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            std::string dir = path.substr(0, slash);
            if (!prune.emplace(depth(dir), std::move(dir)).second) break;  // its ancestors are in too
        }
    while (!prune.empty()) {
        const auto [level, rel] = *prune.begin();
        prune.erase(prune.begin());
        int empty;
        {
            platform::Fd fd(platform::open_beneath(root.get(), rel, O_RDONLY | O_DIRECTORY, platform::Links::None));
            if (!fd.ok()) {
                if (fd.get() == -ENOENT || fd.get() == -ENOTDIR || fd.get() == -ELOOP) continue;  // gone already
                return fail(KernelError::io_errno(-fd.get()));
            }
            empty = platform::dir_is_empty(fd.get());
            if (empty < 0) return fail(KernelError::io_errno(-empty));
        }
        if (!empty) continue;
        const auto parts = split_slash(rel);
        platform::Fd parent = open_parent(parts);
        if (parent.ok() && ::unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR) == 0 && level > 1)
            prune.emplace(level - 1, parent_of(parts));
    }

    // The cache now describes the restored files. A file that was already right was left alone, so
    // the scan's entry for it still holds: the copy is changed where files went or were restored.
    formatter.join();
    std::map<std::string, StatCacheEntry> rebuilt = std::move(current);
    cache_back = true;
    for (const auto& path : removed) rebuilt.erase(path);
    std::vector<std::string> lines(restoring.size());
    for (std::size_t i = 0; i < restoring.size(); ++i) {
        const auto& [path, f] = restoring[i];
        if (auto at = rebuilt.find(*path); at != rebuilt.end()) rebuilt.erase(at);
        const auto parts = split_slash(*path);
        platform::Fd dir = open_parent(parts);
        if (!dir.ok()) continue;
        struct stat st;
        if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const StatCacheEntry& entry =
            rebuilt.emplace(*path, StatCacheEntry{platform::mtime_ns(st), f->hash, f->size, st.st_ino}).first->second;
        append_stat_cache_line(lines[i], *path, entry);
    }
    std::vector<std::string_view> body;
    for (const Part& part : formatted) {
        const std::string_view text(part.text);
        std::size_t from = 0;
        for (std::size_t i = part.restoring_from; i < part.restoring_to; ++i) {
            const std::size_t cut = part.cuts[i - part.restoring_from];
            body.push_back(text.substr(from, cut - from));
            body.push_back(lines[i]);
            from = cut;
        }
        body.push_back(text.substr(from));
    }
    {
        std::lock_guard lock(mutex_);
        state_.stat_cache = std::move(rebuilt);
    }
    write_stat_cache_pieces(std::move(body));
    return (*snap)->meta;
}

}  // namespace halvenor::vfs
