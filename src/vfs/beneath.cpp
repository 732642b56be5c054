/*
 * Opens, lists, writes and removes files mainly relative to open directory descriptors.
 * open_beneath leaves containment to openat2 and, where the kernel lacks it, to open_walk, which
 * steps through the components itself. Writes go through write_atomic_batch: temporary files are
 * written, synced and renamed into place, then the directories are synced. remove_tree_at recurses
 * over list_dir_fd, which shares open_dir_stream with the emptiness test. Reported system errors
 * come back as negative errno values, so callers test the result and need not read errno.
 */
#include "vfs/detail/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <set>
#include <thread>

#include "platform/uuid.h"

namespace halvenor::vfs::detail {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far, which is how the walks below drop each parent. The source is
// set to -1 so that its destructor cannot close the same number again.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

namespace {

// Files written and synced together; bounded so the open descriptors stay well below the limit.
constexpr std::size_t kBatchFiles = 256;
constexpr std::size_t kSyncThreads = 64;

// Empty parts are dropped, so "a//b/" gives "a" and "b", while ".." is kept for open_walk to
// refuse.
std::vector<std::string> split_slash(const std::string& rel) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start) parts.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Fallback without openat2: every component is opened with O_NOFOLLOW, so no link is ever crossed.
int open_walk(int dirfd, const std::string& rel, int flags, mode_t mode) {
    auto parts = split_slash(rel);
    if (parts.empty()) {
        int fd = ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
        return fd >= 0 ? fd : -errno;
    }
    // O_PATH is enough to step through a directory and needs no read permission on it. Having its
    // own descriptor, cur can be closed at each step without touching the caller's dirfd.
    Fd cur(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.ok()) return -errno;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // RESOLVE_BENEATH also gives EXDEV on an escape, but this test is stricter: "a/../b" is
        // refused although it would stay inside.
        if (parts[i] == "..") return -EXDEV;
        Fd next(::openat(cur.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return -errno;
        cur = std::move(next);
    }
    if (parts.back() == "..") return -EXDEV;
    int fd = ::openat(cur.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
}

}  // namespace

int open_beneath(int dirfd, const std::string& rel, int flags, Links links, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == Links::None) how.resolve |= RESOLVE_NO_SYMLINKS;
    const std::string target = rel.empty() ? "." : rel;
    long fd;
    // The kernel may answer EAGAIN when a rename or mount races with resolving "..", so the call
    // is repeated.
    do {
        fd = ::syscall(SYS_openat2, dirfd, target.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
    if (fd >= 0) return static_cast<int>(fd);
    // Only a missing system call leads to the fallback. Other errors are final, or a path that
    // openat2 refused would get a second try.
    if (errno == ENOSYS) return open_walk(dirfd, rel, flags, mode);
    return -errno;
}

int open_dir_path(const std::string& path) {
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int open_or_make_dirs(int dirfd, const std::vector<std::string>& components) {
    // The walk itself has no length limit; keeping trees within PATH_MAX keeps them reachable by
    // path and bounds the recursion of the walker and of tree removal.
    std::size_t length = 0;
    // Each name counts one more for its slash: "a" and "bc" make 2 + 3 = 5. The test runs before
    // the first mkdirat, so a path that is too long leaves no directories behind.
    for (const auto& c : components) length += c.size() + 1;
    if (length >= PATH_MAX) return -ENAMETOOLONG;
    Fd cur(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.ok()) return -errno;
    for (const auto& c : components) {
        // EEXIST is fine whether the directory is old or was just made by another process; the
        // open that follows decides if it is one. A later failure leaves the directories made so
        // far.
        if (::mkdirat(cur.get(), c.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
        Fd next(::openat(cur.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) {
            // Saved first, as fstatat may overwrite errno. The lookup tells a symbolic link
            // (ELOOP) from another non-directory (ENOTDIR), which the error of the open alone need
            // not do.
            int e = errno;
            struct stat st;
            if (::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
            return -(e == ELOOP ? ENOTDIR : e);
        }
        cur = std::move(next);
    }
    // cur closes its descriptor on return, so the caller gets a new one to own.
    int fd = ::openat(cur.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int read_all(int fd, std::string& out) {
    out.clear();
    struct stat st;
    // The size is just a hint for reserve: reading goes on to end of file, so a file that grows or
    // reports size 0 is still read to its end.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

// item points into the caller's vector, which must stay unchanged until the batch ends. fd stays
// open after writing because sync_all needs it.
struct Pending {
    const AtomicWrite* item;
    std::string tmp;
    Fd fd;
};

// from skips entries already renamed, whose temporary names are gone.
void discard(std::vector<Pending>& chunk, std::size_t from) {
    for (std::size_t i = from; i < chunk.size(); ++i) ::unlinkat(chunk[i].item->dirfd, chunk[i].tmp.c_str(), 0);
}

// Syncs every file of the chunk; concurrent syncs share the file system's journal commits.
int sync_all(std::vector<Pending>& chunk) {
    std::atomic<std::size_t> next{0};
    std::atomic<int> failure{0};
    // fetch_add hands each index to one thread, and a thread stops at the first index past the
    // end. A failed sync does not stop the others; the last failure stored is reported.
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < chunk.size();)
            if (::fdatasync(chunk[i].fd.get()) != 0) failure.store(-errno);
    };
    const std::size_t threads = std::min<std::size_t>(kSyncThreads, chunk.size());
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
        for (auto& th : pool) th.join();
    }
    return failure.load();
}

}  // namespace

// Atomic for each file, not for the batch: 600 items go in chunks of 256, 256 and 88, and a
// failure while writing the third leaves the first 512 replaced. Within a chunk no rename starts
// before all its files are synced, or a crash could leave a name leading to incomplete content.
int write_atomic_batch(const std::vector<AtomicWrite>& items) {
    std::set<int> dirs;
    for (std::size_t start = 0; start < items.size(); start += kBatchFiles) {
        std::vector<Pending> chunk;
        const std::size_t end = std::min(items.size(), start + kBatchFiles);
        for (std::size_t i = start; i < end; ++i) {
            const AtomicWrite& it = items[i];
            // A unique temporary name, so that two writers of the same file never share one.
            Pending p{&it, it.name + "." + platform::uuid_v4().substr(0, 8) + ".halvenor-tmp", Fd()};
            // The temporary file sits in the target's directory, as a rename cannot cross file
            // systems. O_EXCL fails on an existing name instead of writing into it.
            p.fd = Fd(::openat(it.dirfd, p.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!p.fd.ok()) {
                const int e = -errno;
                discard(chunk, 0);
                return e;
            }
            // Queued before it is written, so that discard also removes a half-written file.
            chunk.push_back(std::move(p));
            if (int rc = write_all(chunk.back().fd.get(), it.bytes); rc != 0) {
                discard(chunk, 0);
                return rc;
            }
        }
        if (int rc = sync_all(chunk); rc != 0) {
            discard(chunk, 0);
            return rc;
        }
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const AtomicWrite& it = *chunk[i].item;
            if (::renameat(it.dirfd, chunk[i].tmp.c_str(), it.dirfd, it.name.c_str()) != 0) {
                const int e = -errno;
                discard(chunk, i);
                return e;
            }
            dirs.insert(it.dirfd);
        }
    }
    // The directory entries must survive a crash too; O_PATH descriptors cannot be synced.
    for (int d : dirs) {
        Fd dir(::openat(d, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.ok()) ::fsync(dir.get());
    }
    return 0;
}

int write_atomic_at(int dirfd, const std::string& name, std::string_view bytes) {
    return write_atomic_batch({AtomicWrite{dirfd, name, bytes}});
}

int remove_tree_at(int dirfd, const std::string& name) {
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        // For a file or a symbolic link the entry itself is unlinked; a link's target stays
        // untouched.
        if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : -errno;
        return -errno;
    }
    std::vector<DirEntry> entries;
    // The list is complete before anything is unlinked, so deletions cannot disturb the reading.
    // Each level keeps its descriptor open during the recursion, so depth costs descriptors.
    if (int rc = list_dir_fd(fd.get(), entries); rc != 0) return rc;
    for (const auto& e : entries) {
        int rc = S_ISDIR(e.st.st_mode) ? remove_tree_at(fd.get(), e.name)
                                       : (::unlinkat(fd.get(), e.name.c_str(), 0) == 0 ? 0 : -errno);
        if (rc != 0 && rc != -ENOENT) return rc;
    }
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

// A directory stream over its own descriptor of fd's directory (fd stays open and in place);
// on failure, null with err set to the negative errno.
static DIR* open_dir_stream(int fd, int& err) {
    // Opening "." anew gives the stream its own read position and works when fd is O_PATH, which
    // cannot be read; a dup would give neither.
    int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) {
        err = -errno;
        return nullptr;
    }
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        err = -errno;
        ::close(own);
    }
    return dir;
}

int list_dir_fd(int fd, std::vector<DirEntry>& out, bool with_stat) {
    out.clear();
    int err = 0;
    DIR* dir = open_dir_stream(fd, err);
    if (!dir) return err;
    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first is what tells
        // them apart.
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) {
            int e = errno;
            ::closedir(dir);
            return e ? -e : 0;
        }
        std::string_view n = d->d_name;
        if (n == "." || n == "..") continue;
        DirEntry entry{};
        entry.name = std::string(n);
        // Without with_stat just the type bits of st_mode are set and the other fields stay zero;
        // kinds other than directory, file and link get mode 0. DT_UNKNOWN needs the stat anyway.
        if (!with_stat && d->d_type != DT_UNKNOWN) {
            entry.st.st_mode = d->d_type == DT_DIR   ? S_IFDIR
                               : d->d_type == DT_REG ? S_IFREG
                               : d->d_type == DT_LNK ? S_IFLNK
                                                     : 0;
        } else if (::fstatat(::dirfd(dir), d->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        out.push_back(std::move(entry));
    }
}

// Gives 1 for empty, 0 for not empty and a negative errno on failure, so a plain truth test would
// take an error for empty.
int dir_is_empty(int fd) {
    int err = 0;
    DIR* dir = open_dir_stream(fd, err);
    if (!dir) return err;
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) {
            int e = errno;
            ::closedir(dir);
            return e ? -e : 1;
        }
        std::string_view n = d->d_name;
        if (n == "." || n == "..") continue;
        ::closedir(dir);
        return 0;
    }
}

// The cast comes before the product so that it is computed in 128 bits: 1 s and 500000000 ns give
// 1500000000. Times before 1970 give 0.
unsigned __int128 mtime_ns(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
           static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

// Part milliseconds are cut off: 1 s and 1999999 ns give 1001.
std::uint64_t mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

}  // namespace halvenor::vfs::detail
