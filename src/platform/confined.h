#pragma once
// File access confined below a directory descriptor: the one layer the workspace, the WASI host and
// the adapters' run directories use.
//  - Reads resolve with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): a link that stays below
//    the directory is followed, one that leaves it (or an absolute link) fails with EXDEV.
//  - Writes, creations and restores resolve with RESOLVE_NO_SYMLINKS as well: they never go
//    through any symbolic link, dangling ones included.
//  - Where openat2 is missing (ENOSYS) a component-wise walk gives the same outcomes: every
//    component is opened with O_NOFOLLOW, a link is read and resolved by hand, ".." pops a
//    component it has itself walked, so nothing ever leaves the directory.
// Everything opens with O_CLOEXEC. Functions return -errno on failure where they return an int.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace halvenor::platform {

// The most a caller may hold in memory of one file it reads whole for itself.
inline constexpr std::uint64_t kMaxHeldBytes = 64ull << 20;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// A thread that answers one request at a time can close the descriptors of files it read whole
// once the reply is out, while the caller reads it: it holds a DeferredCloses while it serves and
// closes them after each reply. On any other thread, close_after_reply closes at once. Only for
// descriptors nothing waits on (no lock, no pipe, nothing written).
class DeferredCloses {
  public:
    DeferredCloses();
    ~DeferredCloses();
    DeferredCloses(const DeferredCloses&) = delete;
    DeferredCloses& operator=(const DeferredCloses&) = delete;
    void close_all();

  private:
    friend void close_after_reply(Fd fd);
    std::vector<int> fds_;
    DeferredCloses* outer_;
};
void close_after_reply(Fd fd);

// ---- errors ----

// An errno (negative, as these functions return it) as the kernel's error.
KernelError fs_error(int neg_errno);
// The same, except that a refused link (EXDEV, ELOOP) is a path escape quoting `path`.
KernelError fs_error(int neg_errno, const std::string& path);

// ---- opening ----

enum class Links { FollowBeneath, None };

// The components of a '/'-separated relative path; empty components (doubled slashes) are dropped.
std::vector<std::string> split_slash(std::string_view rel);

// Opens `rel` ('/'-separated, "" for the directory itself) below `dirfd`. Returns fd or -errno.
int open_beneath(int dirfd, std::string_view rel, int flags, Links links, mode_t mode = 0);

// Tests only: take the component-wise walk as though the kernel had no openat2.
void force_open_fallback(bool on);

// Opens a directory by absolute path (no link refusal: the caller's own directories).
int open_dir_path(const std::string& path);

// Opens (creating as needed) the directory formed by `components` below `dirfd`, following no link.
// Returns fd or -errno (ELOOP when a component is a link, ENOTDIR when it is not a directory).
int open_or_make_dirs(int dirfd, const std::vector<std::string>& components);

// ---- streams ----

// Reads everything from fd, refusing with -EFBIG what would exceed `cap` bytes (nothing is reserved
// beyond what the file really holds). Returns 0 or -errno.
int read_all(int fd, std::string& out, std::uint64_t cap = kMaxHeldBytes);
// The same for a regular file whose size the caller has just taken with fstat.
int read_all_sized(int fd, std::string& out, std::uint64_t size, std::uint64_t cap = kMaxHeldBytes);
// A large file's bytes in memory of their own, whose pages are made in one call rather than one
// fault at a time as they are filled (some 640 faults for a 2.6 MB cache file, each a few
// microseconds when other threads allocate too).
class FileBytes {
  public:
    FileBytes() = default;
    ~FileBytes();
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    std::string_view view() const { return data_ ? std::string_view(data_, size_) : std::string_view(small_); }

  private:
    friend int read_all_sized(int fd, FileBytes& out, std::uint64_t size, std::uint64_t cap);
    char* data_ = nullptr;
    std::size_t size_ = 0, mapped_ = 0;
    std::string small_;  // a small file's bytes, or one that grew while it was read
};
// read_all_sized into FileBytes.
int read_all_sized(int fd, FileBytes& out, std::uint64_t size, std::uint64_t cap = kMaxHeldBytes);
// Reads fd to its end in bounded chunks, handing each to `sink`. Returns 0 or -errno.
int read_chunks(int fd, const std::function<void(std::string_view)>& sink);
// Writes everything to fd. Returns 0 or -errno.
int write_all(int fd, std::string_view bytes);
// Copies from `from`'s current offset to its end onto `to`, in the kernel where it can. 0 or -errno.
int copy_fd(int from, int to);

// ---- atomic writes ----

// Our temporary names: short and fixed in length, so they fit wherever a target's name fits.
std::string temp_name();
bool is_temp_name(std::string_view name);
// Removes the files of our temporary naming directly in the directory open at fd (stale ones of a
// killed process); those younger than `min_age_s` may be another live writer's and stay.
void remove_stale_temps(int dirfd, unsigned min_age_s = 60);

// What a fill returns when its content turned out not to exist (a source that vanished): the
// item is left out, and the batch goes on.
inline constexpr int kLeftOut = 1;

struct AtomicWrite {
    int dirfd;
    std::string name;
    std::string_view bytes;  // the content, unless `source` or `fill` gives it
    int source = -1;         // an open file, copied from its start
    // Writes the content to the temporary file itself, and may choose the final name (as content
    // named by its hash, known only once written). Returns 0, -errno, or kLeftOut.
    std::function<int(int out, std::string& name)> fill = {};
    // Gives the last-write time of the file by its final name, set once it is in place (null: the
    // time of the write). It is not synced with the content: a crash may lose it, never the content.
    timespec (*mtime)(std::string_view name) = nullptr;
};
// Writes every item through a temporary sibling; all are written and synced together before any
// is renamed into place, then the directories are synced, so a batch waits once however large. The rename replaces a file or a
// link at `name` itself, never what a link points to, and a file with other hard links is replaced,
// not written through. On a failure the items before it still go into place, those after it are
// not written, and no temporary file is left; the first error is returned.
// Unsynced, a file at the name is removed before the new one is renamed there: the name never shows
// a partly written file, but a crash may lose the old and the new one. For copies of content that is
// kept durably elsewhere.
enum class Durability { Synced, Unsynced };
// before_rename, when given, is asked once every file is written and synced: false leaves the batch
// out (no file is put in place, no temporary one is left) and returns -ECANCELED.
int write_atomic_batch(const std::vector<AtomicWrite>& items, Durability durability = Durability::Synced,
                       const std::function<bool()>& before_rename = {});
int write_atomic_at(int dirfd, const std::string& name, std::string_view bytes);
// The same for one file that may be lost or cut short in a crash (a cache that checks itself when
// read): no sync.
int replace_at(int dirfd, const std::string& name, std::string_view bytes);
// The same with the content given in pieces, written in order, and then what `tail` gives once
// they are written (a digest of them, say).
int replace_at(int dirfd, const std::string& name, const std::vector<std::string_view>& pieces,
               const std::function<std::string()>& tail = {});

// ---- directories ----

// Removes the directory `name` in `dirfd` with everything below it, following no link. 0 or -errno.
int remove_tree_at(int dirfd, const std::string& name);

// One entry of a directory listing, with its own metadata (links not followed).
struct DirEntry {
    std::string name;  // raw bytes
    struct stat st;
};
// Lists the directory open at fd (the fd is not consumed). Returns 0 or -errno; an entry whose
// metadata vanished is left out. Without `with_stat` only st_mode's file type is filled in (from the
// listing where it tells).
int list_dir_fd(int fd, std::vector<DirEntry>& out, bool with_stat = true);
// Returns 1 when the directory open at fd has no entry, 0 when it has, or -errno.
int dir_is_empty(int fd);

// The tree walk: depth first, each directory's entries in listing order, links reported but never
// followed or entered, unreadable directories skipped. Each listing is read whole and its handle
// closed before descending, and every directory is opened through the root's descriptor with no
// link allowed, so at most two handles are open at once.
struct WalkItem {
    std::string rel;   // raw bytes, components joined by '/'
    std::string name;  // last component, raw bytes
    struct stat st;    // the entry's own metadata; only the type without with_stat
    bool empty = false;  // a directory whose listing has no entry (told by walk_tree_parallel only)
};
// Calls visit for every entry below the directory open at rootfd; stops when visit returns false.
// Returns false when stopped.
bool walk_tree(int rootfd, const std::function<bool(const WalkItem&)>& visit, bool with_stat = true);
// The same walk with its subtrees shared among up to `threads` threads: visit is called
// concurrently, with the index of the calling thread (below `threads`), and in no fixed order
// across subtrees. Every entry is listed with its metadata, and a directory item tells whether
// the directory is empty. Within a directory, entries come in byte order of their names, so one
// thread's items of a subtree come nearly in path order.
bool walk_tree_parallel(int rootfd, unsigned threads, const std::function<bool(unsigned, const WalkItem&)>& visit);

// Calls work(worker, i) for every i below n, shared among up to `threads` threads (the caller's
// own among them); worker is the index of the calling thread.
void parallel_for(std::size_t n, unsigned threads, const std::function<void(unsigned, std::size_t)>& work);
// On this kernel a process's first new thread may keep its parent off the processor for a
// scheduler tick (milliseconds); one that ends at once takes that cost before work waits on a
// thread. Call before starting threads that work beside the caller; only the first call acts.
void warm_first_thread();
// How many threads metadata-bound file work over `items` entries is worth.
unsigned file_work_threads(std::size_t items);

// The last-write time in nanoseconds (milliseconds) since the epoch; 0 before it.
unsigned __int128 mtime_ns(const struct stat& st);
std::uint64_t mtime_ms(const struct stat& st);

}  // namespace halvenor::platform
