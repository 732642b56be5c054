#pragma once
// One session's workspace file system: the workspace root, its blob and snapshot directories, and
// under one mutex the blob map, the manifest cache and the stat cache.
//
// Invariants:
//  - The three paths are fixed at construction and read without any lock.
//  - The mutex (not re-entrant) is held only for work in memory on the three maps; never while file
//    content is read, hashed or written, never while a directory is walked, never twice on a thread.
//    The one file-system call made under it is the metadata query of a file just written.
//  - Every file access below the root goes through the root's descriptor and never follows a
//    symbolic link out of it; writes, creations and restores follow no link at all.
//  - File contents are bytes carried in std::string; they need not be UTF-8.
#include <array>
#include <atomic>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "platform/held_dir.h"
#include "platform/sha256.h"

namespace halvenor::vfs {

// The largest file a read returns.
inline constexpr std::uint64_t kReadCap = 16777216;
// What the blob map may hold in all, and in one content.
inline constexpr std::uint64_t kBlobCacheBytes = 32ull << 20;
inline constexpr std::uint64_t kBlobCacheItem = 4ull << 20;
// What the manifest cache may hold (by an estimate of each manifest's memory), and how many; the
// most recent one stays whatever its size.
inline constexpr std::uint64_t kManifestCacheBytes = 16ull << 20;
inline constexpr std::size_t kManifestCacheEntries = 16;
// The largest file the workspace hashes: a larger one (a sparse file a guest seeked far into) has
// no hash in a stat and is left out of the stat cache, and so of snapshots.
inline constexpr std::uint64_t kMaxHashedBytes = 16ull << 30;

// The last-write time of a blob file known to hold its content: a fixed day in 1970, with the
// nanoseconds taken from the hash so that no other file carries it by chance.
inline constexpr long kBlobStampSeconds = 86400;
timespec blob_stamp(std::string_view hash);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
using platform::sha256_hex;
// The content hash of what fd holds from its offset on, read as a stream.
Result<std::string> hash_fd(int fd);
// 64 lower-case hexadecimal characters: the only form a hash from disk may take.
bool is_content_hash(std::string_view text);

// The lexical path rules: the components that stay (empty = the root), or PathEscape quoting the
// text as passed.
Result<std::vector<std::string>> normalize_relative_path(std::string_view path);

// The positional line diff of two texts, with a "--- left" / "+++ right" header.
std::string diff_text(std::string_view left_label, std::string_view left, std::string_view right_label,
                      std::string_view right);

// What the stat cache knows of one regular file.
struct StatCacheEntry {
    unsigned __int128 mtime_ns = 0;
    std::string hash;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;  // the file's identity where known (0: not compared)

    // The hash and size are the caller's; only the time comes from the file at `path`.
    static Result<StatCacheEntry> for_file(const std::filesystem::path& path, std::string hash, std::uint64_t size);
};

// A content hash and size named by a stat cache file, taken before the file is checked: a hint.
struct HashHint {
    HashHint(std::string_view hash64, std::uint64_t bytes) : size(bytes) {  // hash64: 64 characters
        std::memcpy(hash.data(), hash64.data(), 64);
        hash[64] = '\0';
    }
    std::array<char, 65> hash;  // NUL-terminated
    std::uint64_t size = 0;
    std::string_view view() const { return {hash.data(), 64}; }
};
using HashHints = std::shared_ptr<const std::vector<HashHint>>;

struct SnapshotFile {
    std::string hash;
    std::uint64_t size = 0;
    friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};

struct SnapshotManifest {
    SnapshotMeta meta;
    std::map<std::string, SnapshotFile> files;  // by workspace-relative path, byte order

    // The manifest file's bytes: compact JSON, members in declaration order, no final newline.
    std::string serialize() const;
    // Strict reader: required fields, duplicate fields refused, unknown members skipped; a path that
    // fails the workspace path rules or a hash not of content-hash form makes the manifest invalid.
    static Result<SnapshotManifest> deserialize(std::string_view bytes);
    // The same reader without the threads a large manifest is read on: the same result and errors.
    static Result<SnapshotManifest> deserialize_in_one_pass(std::string_view bytes);
};

// The manifest file's bytes written as they come, for a caller that has the files in path order
// without a manifest; the meta goes in front once its counts are known.
class ManifestWriter {
  public:
    explicit ManifestWriter(std::size_t files);  // about how many files follow
    void file(std::string_view path, std::string_view hash, std::uint64_t size);
    std::string finish(const SnapshotMeta& meta) &&;
    // The same bytes from writers that each took one run of the files, in order: the pieces to
    // write one after another (they point into `head` and the writers).
    static std::vector<std::string_view> pieces(const SnapshotMeta& meta, std::string& head,
                                                const std::vector<ManifestWriter>& runs);

  private:
    std::string out_;
    bool first_ = true;
};

// An ASCII letter, digit or '-' stays; every other character becomes one '_'.
std::string sanitize_snapshot_name(std::string_view name);

// Work done on disk, counted so that tests and benchmarks can check what an operation touched.
struct IoCounts {
    std::uint64_t content_reads = 0;   // whole workspace files read by scans and snapshots
    std::uint64_t blob_writes = 0;     // blob files written
    std::uint64_t files_restored = 0;  // workspace files written by rollbacks
    std::uint64_t manifest_reads = 0;  // manifest files read and parsed
};

class Vfs {
  public:
    Vfs(std::filesystem::path root, std::filesystem::path blobs_dir, std::filesystem::path snapshots_dir);
    ~Vfs();
    Vfs(const Vfs&) = delete;
    Vfs& operator=(const Vfs&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& blobs_dir() const { return blobs_dir_; }
    const std::filesystem::path& snapshots_dir() const { return snapshots_dir_; }

    // Path confinement.
    Result<std::filesystem::path> resolve_workspace_path(std::string_view path) const;
    Result<void> check_within_root(const std::filesystem::path& target) const;
    Result<std::filesystem::path> resolve_for_write(std::string_view path) const;
    Result<std::string> relative_path(const std::filesystem::path& absolute) const;

    // Blob map; blob files are written only by snapshot creation and rollback.
    std::string put_blob(std::string_view bytes);
    Result<std::string> get_blob(const std::string& hash);

    // Scan and stat cache. The cache is kept on disk beside the workspace, so that a restart reads
    // only what changed; load_stat_cache takes it back (a damaged or foreign file is ignored), on a
    // thread of its own: whatever needs the cache waits for it, a command that does not never does.
    Result<void> scan_workspace();
    void load_stat_cache();
    void save_stat_cache();
    Result<FileStat> stat_file(const std::filesystem::path& absolute, const std::string& relative);
    std::map<std::string, StatCacheEntry> stat_cache_copy();

    // File operations (the bodies of the kernel's vfs_* operations).
    Result<std::string> read_file_capped(std::string_view path);
    Result<std::string> read_text(std::string_view path);
    Result<void> write_workspace_file(std::string_view path, std::string_view content);
    Result<void> append_workspace_file(std::string_view path, std::string_view content);
    Result<void> delete_path(std::string_view path);
    Result<std::vector<FileStat>> list_dir(std::string_view path);
    Result<FileStat> stat_path(std::string_view path);

    // Glob and search.
    Result<std::vector<std::string>> glob_workspace(std::string_view pattern);
    Result<std::vector<DiffEntry>> search(std::string_view pattern, const std::optional<std::string>& query);

    // Snapshots. load_snapshot_manifests brings the listing up to date with the snapshots
    // directory, reading only manifests that are new or changed since the index was written.
    Result<void> load_snapshot_manifests();
    Result<std::shared_ptr<const SnapshotManifest>> load_snapshot(const std::string& key);
    Result<std::vector<SnapshotMeta>> list_snapshots();
    Result<SnapshotMeta> create_snapshot(const std::optional<std::string>& name);
    // right: a snapshot key, or "WORKSPACE" / "." for the live workspace.
    Result<std::vector<DiffEntry>> diff_snapshot(const std::string& left, const std::string& right);
    Result<SnapshotMeta> rollback(const std::string& key);

    IoCounts io_counts() const;

    // Tests only: runs when a snapshot's scan is done, before anything is copied.
    void set_after_snapshot_scan(std::function<void()> hook) { after_snapshot_scan_ = std::move(hook); }

  private:
    struct State {
        // The blob map, a cache within kBlobCacheBytes: least recently used contents go first, and
        // are found again where they live (a blob file, or a workspace file of that hash).
        std::unordered_map<std::string, std::pair<std::shared_ptr<const std::string>, std::list<std::string>::iterator>>
            blobs;
        std::list<std::string> blob_order;  // most recently used first
        std::uint64_t blob_bytes = 0;
        // Manifests by the id (or file name) they were read or created under, a cache within
        // kManifestCacheBytes and kManifestCacheEntries: the least recently used go first and are
        // read again from their files. Names are kept apart, as the id they stand for, so that a
        // name never hides an id; and the meta of every manifest held, so that a listing still shows
        // a snapshot whose file went away.
        struct CachedManifest {
            std::string key;
            std::shared_ptr<const SnapshotManifest> manifest;
            std::uint64_t bytes = 0;
        };
        std::list<CachedManifest> manifest_order;  // most recently used first
        std::unordered_map<std::string, std::list<CachedManifest>::iterator> manifests;
        std::uint64_t manifest_bytes = 0;
        std::unordered_map<std::string, std::string> names;  // created in this run: name -> id
        std::map<std::string, SnapshotMeta> held;            // by id
        std::map<std::string, StatCacheEntry> stat_cache;
        // What a listing needs of each manifest file, by file name (see manifest_index.cpp).
        struct IndexEntry {
            std::uint64_t size = 0;
            unsigned __int128 mtime_ns = 0;
            std::uint64_t ino = 0;
            bool valid = false;
            SnapshotMeta meta;  // when valid
        };
        std::map<std::string, IndexEntry> index;
        bool index_loaded = false;
    };
    using IndexEntry = State::IndexEntry;

    Result<std::shared_ptr<const SnapshotManifest>> read_manifest_file(const std::string& file_name);
    // The manifest index on disk: taken back once (under the mutex), replaced when it changed.
    void load_manifest_index_locked(int snaps_fd);
    void save_manifest_index(int snaps_fd);
    // The scan without the saving of the cache, which is left to the caller: true when the cache
    // changed. With empty_dirs, it also gives the directories it found empty (raw bytes).
    Result<bool> scan_unsaved(std::vector<std::string>* empty_dirs);
    // The hash of the workspace file `rel` below rootfd, or nullopt when it is not a regular file
    // there (gone, or a link since it was listed).
    Result<std::optional<std::string>> hash_workspace_file(int rootfd, const std::string& rel);
    // Manifest cache entries, under the mutex. bytes: what the manifest holds in memory, taken
    // before the lock. keep_existing: a manifest already under the key stays.
    std::shared_ptr<const SnapshotManifest> cached_manifest_locked(const std::string& key);
    void cache_manifest_locked(const std::string& key, std::shared_ptr<const SnapshotManifest> manifest,
                               std::uint64_t bytes, bool keep_existing = false);
    // Blob map entries, under the mutex.
    void cache_blob_locked(const std::string& hash, std::shared_ptr<const std::string> bytes);
    std::shared_ptr<const std::string> cached_blob(const std::string& hash);
    // Whether the blob file of `hash` in the directory open at blobs_fd holds exactly its content:
    // its size, and its hash unless it carries blob_stamp's time (and then it gets that time).
    bool blob_file_good(int blobs_fd, const std::string& hash, std::uint64_t size);
    bool blob_file_good(int blobs_fd, const char* hash, std::uint64_t size);  // NUL-terminated
    Result<void> record_written(const std::filesystem::path& joined, int fd, std::string hash, std::uint64_t size);
    // Removes the temporary files a killed process left in the blob and snapshot directories, once
    // per process, before this one first writes there: a start that only reads or writes workspace
    // files does not list a blob directory of many thousand files.
    void sweep_stale_temps();
    // Waits for the stat cache being loaded, if it is, and takes its entries in. Never called with
    // mutex_ held.
    void ready_stat_cache();
    void take_loaded_locked();  // under loader_mutex_
    // The cache file's entries (under mutex_), and the file written from them.
    std::string stat_cache_body_locked() const;
    static std::string stat_cache_body(const std::map<std::string, StatCacheEntry>& cache);
    // The same body in pieces: its first line, then one line per entry in path order.
    static std::string_view stat_cache_header();
    static void append_stat_cache_line(std::string& out, std::string_view path, const StatCacheEntry& e);
    void write_stat_cache(std::string body);
    // The same for a body given in pieces, the first of them its header.
    void write_stat_cache_pieces(std::vector<std::string_view> pieces);
    // Every content hash (with its size) the cache file being loaded names, as its loader found
    // them before its checks: only a hint, for work that checks each hash against its blob file
    // anyway. Waits for the loader to have measured the file; nullopt when no load is under way,
    // null when the file gave none.
    std::optional<HashHints> hashes_in_cache_file() const;

    const std::filesystem::path root_;
    const std::filesystem::path blobs_dir_;
    const std::filesystem::path snapshots_dir_;
    const std::filesystem::path stat_cache_file_;
    // The root kept open for reads, which resolve below it on every call.
    platform::HeldDir held_root_;

    mutable std::mutex mutex_;
    State state_;
    // Serialises appends so that two appends to one file never lose an addition.
    std::mutex append_mutex_;
    std::once_flag swept_;
    std::function<void()> after_snapshot_scan_;
    // The stat cache being read from its file, and about how many entries it holds.
    std::mutex loader_mutex_;
    std::map<std::string, StatCacheEntry> loaded_;
    std::atomic<std::size_t> loading_hint_{0};
    std::atomic<bool> cache_loading_{false};
    mutable std::mutex hints_mutex_;
    std::shared_future<HashHints> loading_hints_;  // of the load under way, if any
    std::jthread loader_;  // last: stopped and joined before the rest goes

    std::atomic<std::uint64_t> content_reads_{0};
    std::atomic<std::uint64_t> blob_writes_{0};
    std::atomic<std::uint64_t> files_restored_{0};
    std::atomic<std::uint64_t> manifest_reads_{0};
};

}  // namespace halvenor::vfs
