#pragma once
// File access below a directory descriptor, never escaping it.
//  - Reads resolve with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): a link that stays below
//    the directory is followed, one that leaves it (or an absolute link) fails with EXDEV.
//  - Writes, creations and restores resolve with RESOLVE_NO_SYMLINKS as well and open the last
//    component with O_NOFOLLOW: they never go through any symbolic link, dangling ones included.
//  - Where openat2 is missing (ENOSYS) a component-wise openat(O_NOFOLLOW) walk refuses every link.
// Everything opens with O_CLOEXEC, and files with O_NONBLOCK so that a FIFO never blocks.
// Functions return -errno on failure where they return an int.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::vfs::detail {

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

  private:
    int fd_ = -1;
};

enum class Links { FollowBeneath, None };

// Opens `rel` (components joined by '/', "" for dir itself) below `dirfd`. Returns fd or -errno.
int open_beneath(int dirfd, const std::string& rel, int flags, Links links, mode_t mode = 0);

// Opens a directory by absolute path (no link refusal: the session's own directories).
int open_dir_path(const std::string& path);

// Opens (creating as needed) the directory formed by `components` below `dirfd`, following no link.
// Returns fd or -errno (ELOOP when a component is a link, ENOTDIR when it is not a directory).
int open_or_make_dirs(int dirfd, const std::vector<std::string>& components);

// Reads everything from fd. Returns 0 or -errno.
int read_all(int fd, std::string& out);
// Writes everything to fd. Returns 0 or -errno.
int write_all(int fd, std::string_view bytes);

// Writes `bytes` to `name` in `dirfd` through a synced temporary sibling that ends in ".halvenor-tmp",
// then renames it into place and syncs the directory. The rename replaces a file or a link at
// `name` itself, never what a link points to. Returns 0 or -errno.
int write_atomic_at(int dirfd, const std::string& name, std::string_view bytes);

struct AtomicWrite {
    int dirfd;
    std::string name;
    std::string_view bytes;
};
// The same for many files at once: all are written and synced before any is renamed into place.
// On failure, files renamed already stay; no temporary file is left. Returns 0 or -errno.
int write_atomic_batch(const std::vector<AtomicWrite>& items);

// Removes the directory `name` in `dirfd` with everything below it, following no link. 0 or -errno.
int remove_tree_at(int dirfd, const std::string& name);

// One entry of a directory listing, with its own metadata (links not followed).
struct DirEntry {
    std::string name;  // raw bytes
    struct stat st;
};
// Lists the directory open at fd (the fd is not consumed). Returns 0 or -errno; an entry whose
// metadata vanished is left out. Without `with_stat` only st_mode's file type is filled in (from
// the listing where it tells).
int list_dir_fd(int fd, std::vector<DirEntry>& out, bool with_stat = true);
// True when the directory open at fd has no entry. Returns 1, 0 or -errno.
int dir_is_empty(int fd);

// The last-write time in nanoseconds since the epoch; 0 before it.
unsigned __int128 mtime_ns(const struct stat& st);
std::uint64_t mtime_ms(const struct stat& st);

}  // namespace halvenor::vfs::detail
