#include "platform/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/uuid.h"

namespace halvenor::platform {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

namespace {
thread_local DeferredCloses* t_deferred_closes = nullptr;
}

DeferredCloses::DeferredCloses() : outer_(t_deferred_closes) { t_deferred_closes = this; }

DeferredCloses::~DeferredCloses() {
    close_all();
    t_deferred_closes = outer_;
}

void DeferredCloses::close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
}

void close_after_reply(Fd fd) {
    if (!fd.ok()) return;
    if (DeferredCloses* d = t_deferred_closes) {
        d->fds_.push_back(fd.release());
        return;
    }
    // fd closes here
}

KernelError fs_error(int neg_errno) { return KernelError::io_errno(-neg_errno); }

KernelError fs_error(int neg_errno, const std::string& path) {
    if (neg_errno == -EXDEV || neg_errno == -ELOOP) return KernelError::path_escape(path);
    return fs_error(neg_errno);
}

std::vector<std::string> split_slash(std::string_view rel) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (end > start) parts.emplace_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own resolution
std::atomic<bool> g_force_fallback{false};
std::atomic<bool> g_no_openat2{false};

int reopen(int dirfd, const std::vector<std::string>& walked, Fd& cur) {
    Fd fd(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return -errno;
    for (const auto& name : walked) {
        Fd next(::openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return -errno;
        fd = std::move(next);
    }
    cur = std::move(fd);
    return 0;
}

// The link open as `fd`, read for resolution: its components go in front of what is left. -errno
// for an absolute target (it would leave the directory) or too many links.
int expand_link(int fd, std::deque<std::string>& todo, int& followed) {
    if (++followed > kMaxLinks) return -ELOOP;
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
    if (n < 0) return -errno;
    const std::string_view target(buf, static_cast<std::size_t>(n));
    if (target.empty()) return -ENOENT;
    if (target.front() == '/') return -EXDEV;
    auto parts = split_slash(target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return 0;
}

// Without openat2: the same outcomes, by a walk that opens each component with O_NOFOLLOW and
// resolves links itself. ".." pops a component this walk went through, so it never climbs above
// dirfd, even when a directory is moved meanwhile.
int open_walk(int dirfd, std::string_view rel, int flags, Links links, mode_t mode) {
    if (!rel.empty() && rel.front() == '/') return -EXDEV;
    if (rel.ends_with('/') && !(flags & O_CREAT)) flags |= O_DIRECTORY;
    const auto components = split_slash(rel);
    std::deque<std::string> todo(components.begin(), components.end());
    std::vector<std::string> walked;
    Fd cur;
    if (int rc = reopen(dirfd, walked, cur); rc != 0) return rc;
    int followed = 0;
    const bool follow_last = links == Links::FollowBeneath && !(flags & O_NOFOLLOW) &&
                             (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (walked.empty()) return -EXDEV;
            walked.pop_back();
            if (int rc = reopen(dirfd, walked, cur); rc != 0) return rc;
            continue;
        }
        const bool last = todo.empty();
        if (!last || follow_last) {
            Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            // A missing last component falls through: the open below may create it.
            if (!next.ok() && !(last && errno == ENOENT)) return -errno;
            if (next.ok()) {
                struct stat st;
                if (::fstat(next.get(), &st) != 0) return -errno;
                if (S_ISLNK(st.st_mode)) {
                    if (links == Links::None) return -ELOOP;
                    if (int rc = expand_link(next.get(), todo, followed); rc != 0) return rc;
                    continue;
                }
                if (!last) {
                    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
                    cur = std::move(next);
                    walked.push_back(name);
                    continue;
                }
            }
        }
        // The last component, opened itself: a link swapped in since is refused, not followed.
        const int fd = ::openat(cur.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return -errno;
        if (links == Links::None && (flags & O_PATH) && !(flags & O_NOFOLLOW)) {
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                ::close(fd);
                return -ELOOP;
            }
        }
        return fd;
    }
    // The path ended on a directory reached by ".", ".." or a link.
    const int fd = ::openat(cur.get(), ".", flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
}

}  // namespace

void force_open_fallback(bool on) { g_force_fallback.store(on); }

int open_beneath(int dirfd, std::string_view rel, int flags, Links links, mode_t mode) {
    if (!g_force_fallback.load(std::memory_order_relaxed) && !g_no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        if (links == Links::None) how.resolve |= RESOLVE_NO_SYMLINKS;
        const std::string target = rel.empty() ? std::string(".") : std::string(rel);
        long fd;
        do {
            fd = ::syscall(SYS_openat2, dirfd, target.c_str(), &how, sizeof how);
        } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS) return -errno;
        g_no_openat2.store(true);
    }
    return open_walk(dirfd, rel, flags, links, mode);
}

int open_dir_path(const std::string& path) {
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int open_or_make_dirs(int dirfd, const std::vector<std::string>& components) {
    // The walk itself has no length limit; keeping trees within PATH_MAX keeps them reachable by
    // path and bounds the recursion of the walker and of tree removal.
    std::size_t length = 0;
    for (const auto& c : components) length += c.size() + 1;
    if (length >= PATH_MAX) return -ENAMETOOLONG;
    Fd cur(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur.ok()) return -errno;
    for (const auto& c : components) {
        if (::mkdirat(cur.get(), c.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
        Fd next(::openat(cur.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) {
            int e = errno;
            struct stat st;
            if (::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
            return -(e == ELOOP ? ENOTDIR : e);
        }
        cur = std::move(next);
    }
    int fd = ::openat(cur.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

namespace {
constexpr std::size_t kChunk = 1 << 16;
}

int read_chunks(int fd, const std::function<void(std::string_view)>& sink) {
    std::string buf(kChunk, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return 0;
        sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
}

int read_all(int fd, std::string& out, std::uint64_t cap) {
    out.clear();
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return read_all_sized(fd, out, st.st_size, cap);
    char buf[kChunk];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return 0;
        if (out.size() + static_cast<std::size_t>(n) > cap) return -EFBIG;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

int read_all_sized(int fd, std::string& out, std::uint64_t size, std::uint64_t cap) {
    out.clear();
    if (size > cap) return -EFBIG;
    // Straight into the string: the expected bytes and one more. A first read that gives exactly
    // the size the file had, with room to spare, met its end; one that grew meanwhile fills the
    // room and is read on in chunks, up to the cap.
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxHeldBytes)) + 1;
    for (bool first = true;; first = false) {
        const std::size_t held = out.size();
        ssize_t n = 0;
        // No zeroing of the room first: the read fills what is kept.
        out.resize_and_overwrite(held + room, [&](char* bytes, std::size_t) {
            n = ::read(fd, bytes + held, room);
            return held + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return 0;
        if (out.size() > cap) return -EFBIG;  // it grew while we read
        if (first && out.size() == size && static_cast<std::size_t>(n) < room) return 0;
        room = kChunk;
    }
}

FileBytes::~FileBytes() {
    if (data_) ::munmap(data_, mapped_);
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      small_(std::move(other.small_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        small_ = std::move(other.small_);
    }
    return *this;
}

int read_all_sized(int fd, FileBytes& out, std::uint64_t size, std::uint64_t cap) {
    out = FileBytes();
    constexpr std::uint64_t kMapped = 256 * 1024;
    if (size < kMapped || size > cap) return read_all_sized(fd, out.small_, size, cap);
    // The expected bytes and one more, as read_all_sized: a read that fills the room found a file
    // that grew, which is read again as a string.
    const std::size_t room = static_cast<std::size_t>(size) + 1;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t mapped = (room + page - 1) / page * page;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return read_all(fd, out.small_, cap);
    out.data_ = static_cast<char*>(p);
    out.mapped_ = mapped;
    std::size_t got = 0;
    while (got < room) {
        const ssize_t n = ::read(fd, out.data_ + got, room - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == room) {
        out = FileBytes();
        if (::lseek(fd, 0, SEEK_SET) != 0) return -errno;
        return read_all(fd, out.small_, cap);
    }
    out.size_ = got;
    return 0;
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

int copy_fd(int from, int to) {
    // The kernel copies (and may share extents); a pair it cannot serve is copied through a buffer.
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) return -errno;
        break;
    }
    int failure = 0;
    int rc = read_chunks(from, [&](std::string_view chunk) {
        if (failure == 0) failure = write_all(to, chunk);
    });
    return rc != 0 ? rc : failure;
}

// ---- atomic writes ----

namespace {

constexpr std::string_view kTempPrefix = ".hvn-";
constexpr std::string_view kTempSuffix = ".halvenor-tmp";
constexpr std::size_t kTempRandom = 16;

constexpr std::size_t kSyncThreads = 64;

struct Pending {
    const AtomicWrite* item;
    std::string tmp;
    Fd fd;
    std::string name;
};

void discard(std::vector<Pending>& chunk, std::size_t from) {
    for (std::size_t i = from; i < chunk.size(); ++i) ::unlinkat(chunk[i].item->dirfd, chunk[i].tmp.c_str(), 0);
}

// Syncs every file of the batch, each opened again by its temporary name (a batch holds no
// descriptor open between its writes and its sync); concurrent syncs share the file system's
// journal commits.
int sync_all(std::vector<Pending>& batch) {
    std::atomic<std::size_t> next{0};
    std::atomic<int> failure{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < batch.size();) {
            Fd fd(::openat(batch[i].item->dirfd, batch[i].tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.ok() || ::fdatasync(fd.get()) != 0) failure.store(-errno);
        }
    };
    const std::size_t threads = std::min<std::size_t>(kSyncThreads, batch.size());
    if (threads <= 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
        for (auto& th : pool) th.join();
    }
    return failure.load();
}

int fill_content(const AtomicWrite& it, int fd, std::string& name) {
    if (it.fill) return it.fill(fd, name);
    if (it.source < 0) return write_all(fd, it.bytes);
    if (::lseek(it.source, 0, SEEK_SET) != 0) return -errno;
    return copy_fd(it.source, fd);
}

int fill(const AtomicWrite& it, int fd, std::string& name) { return fill_content(it, fd, name); }

}  // namespace

std::string temp_name() {
    std::string random;
    for (char c : uuid_v4())
        if (c != '-') random.push_back(c);
    return std::string(kTempPrefix) + random.substr(0, kTempRandom) + std::string(kTempSuffix);
}

bool is_temp_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempRandom + kTempSuffix.size()) return false;
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
    const auto random = name.substr(kTempPrefix.size(), kTempRandom);
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_stale_temps(int dirfd, unsigned min_age_s) {
    // Only names of our temporary form are kept from the listing: a blob directory holds many files.
    std::vector<std::string> temps;
    {
        Fd own(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* listing = own.ok() ? ::fdopendir(own.get()) : nullptr;
        if (!listing) return;
        own.release();
        while (const dirent* d = ::readdir(listing))
            if (is_temp_name(d->d_name)) temps.emplace_back(d->d_name);
        ::closedir(listing);
    }
    const auto now = std::time(nullptr);
    for (const auto& name : temps) {
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtim.tv_sec < static_cast<std::time_t>(min_age_s)) continue;
        ::unlinkat(dirfd, name.c_str(), 0);
    }
}

int write_atomic_batch(const std::vector<AtomicWrite>& items, Durability durability,
                       const std::function<bool()>& before_rename) {
    const bool durable = durability == Durability::Synced;
    // Every file is written first, its write-out started and its descriptor closed; then all are
    // synced together, renamed into place in order, and their directories synced: one wait on the
    // file system for the whole batch, whatever its size.
    std::vector<Pending> batch;
    batch.reserve(items.size());
    int failure = 0;
    for (const AtomicWrite& it : items) {
        // A unique temporary name, so that two writers of the same file never share one.
        Pending p{&it, temp_name(), Fd(), it.name};
        p.fd = Fd(::openat(it.dirfd, p.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!p.fd.ok()) {
            failure = -errno;
            break;
        }
        if (int rc = fill(it, p.fd.get(), p.name); rc != 0) {
            ::unlinkat(it.dirfd, p.tmp.c_str(), 0);
            if (rc == kLeftOut) continue;
            failure = rc;
            break;
        }
        if (durable) (void)::sync_file_range(p.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        p.fd = Fd();
        batch.push_back(std::move(p));
    }
    // What was written before a failure still goes into place.
    if (int rc = durable ? sync_all(batch) : 0; rc != 0) {
        discard(batch, 0);
        return failure != 0 ? failure : rc;
    }
    if (before_rename && !before_rename()) {
        discard(batch, 0);
        return failure != 0 ? failure : -ECANCELED;
    }
    std::set<int> dirs;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const int dirfd = batch[i].item->dirfd;
        // Unsynced, the old file goes first: a rename over it would make the file system write
        // the new content out at once (ext4's replace-by-rename safeguard), one file at a time.
        if (!durable) ::unlinkat(dirfd, batch[i].name.c_str(), 0);
        if (::renameat(dirfd, batch[i].tmp.c_str(), dirfd, batch[i].name.c_str()) != 0) {
            if (failure == 0) failure = -errno;
            discard(batch, i);
            break;
        }
        // Only once renamed: a temporary file with an old time would pass for a stale one.
        if (const auto mtime = batch[i].item->mtime) {
            const timespec times[2] = {{0, UTIME_OMIT}, mtime(batch[i].name)};
            (void)::utimensat(dirfd, batch[i].name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        dirs.insert(dirfd);
    }
    // The directory entries must survive a crash too; O_PATH descriptors cannot be synced.
    if (durable)
        for (int d : dirs) {
            Fd dir(::openat(d, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.ok()) ::fsync(dir.get());
        }
    return failure;
}

int write_atomic_at(int dirfd, const std::string& name, std::string_view bytes) {
    return write_atomic_batch({AtomicWrite{dirfd, name, bytes}});
}

int replace_at(int dirfd, const std::string& name, std::string_view bytes) {
    return replace_at(dirfd, name, std::vector<std::string_view>{bytes});
}

int replace_at(int dirfd, const std::string& name, const std::vector<std::string_view>& pieces,
               const std::function<std::string()>& tail) {
    const std::string tmp = temp_name();
    Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.ok()) return -errno;
    int rc = 0;
    for (std::size_t i = 0; rc == 0 && i < pieces.size(); ++i) rc = write_all(fd.get(), pieces[i]);
    if (rc == 0 && tail) rc = write_all(fd.get(), tail());
    // The old file goes first: a rename over it would make ext4 write the new content out at
    // once, and a sync elsewhere would then wait for it. A crash may leave the file short or
    // missing, which its reader tells and ignores.
    if (rc == 0) ::unlinkat(dirfd, name.c_str(), 0);
    if (rc == 0 && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) rc = -errno;
    if (rc != 0) ::unlinkat(dirfd, tmp.c_str(), 0);
    return rc;
}

// ---- directories ----

int remove_tree_at(int dirfd, const std::string& name) {
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : -errno;
        return -errno;
    }
    std::vector<DirEntry> entries;
    if (int rc = list_dir_fd(fd.get(), entries); rc != 0) return rc;
    for (const auto& e : entries) {
        int rc = S_ISDIR(e.st.st_mode) ? remove_tree_at(fd.get(), e.name)
                                       : (::unlinkat(fd.get(), e.name.c_str(), 0) == 0 ? 0 : -errno);
        if (rc != 0 && rc != -ENOENT) return rc;
    }
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

namespace {

// A directory stream over its own descriptor of fd's directory (fd stays open and in place);
// on failure, null with err set to the negative errno.
DIR* open_dir_stream(int fd, int& err) {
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

// One entry of a listing: its type from the directory itself where that is enough, else a stat
// of the name (not following a link); false when the name vanished meanwhile.
bool read_entry_at(int dirfd, const char* name, unsigned char type, bool with_stat, DirEntry& entry) {
    entry.name = name;
    if (!with_stat && type != DT_UNKNOWN) {
        entry.st.st_mode = type == DT_DIR   ? S_IFDIR
                           : type == DT_REG ? S_IFREG
                           : type == DT_LNK ? S_IFLNK
                                            : 0;
        return true;
    }
    return ::fstatat(dirfd, name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool read_entry(DIR* dir, const dirent* d, bool with_stat, DirEntry& entry) {
    return read_entry_at(::dirfd(dir), d->d_name, d->d_type, with_stat, entry);
}

}  // namespace

int list_dir_fd(int fd, std::vector<DirEntry>& out, bool with_stat) {
    out.clear();
    int err = 0;
    DIR* dir = open_dir_stream(fd, err);
    if (!dir) return err;
    for (;;) {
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
        if (!read_entry(dir, d, with_stat, entry)) continue;
        out.push_back(std::move(entry));
    }
}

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

namespace {

// Lists the directory `rel` below rootfd (one descriptor, closed before returning); false when it
// cannot be read, which skips its subtree. With `sorted`, the entries come in byte order of their
// names.
bool list_below(int rootfd, const std::string& rel, std::vector<DirEntry>& entries, bool with_stat,
                bool sorted = false) {
    // Read with getdents64 on the descriptor itself: a directory stream would cost a few more
    // calls per directory, and a tree walk opens thousands.
    Fd fd(open_beneath(rootfd, rel, O_RDONLY | O_DIRECTORY, Links::None));
    if (!fd.ok()) return false;
    entries.clear();
    alignas(dirent64) char buf[32 * 1024];
    for (;;) {
        const ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) return false;
        std::size_t count = 0;
        for (ssize_t at = 0; at < n; ++count) at += reinterpret_cast<const dirent64*>(buf + at)->d_reclen;
        entries.reserve(entries.size() + count);
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + at);
            at += d->d_reclen;
            const std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            DirEntry& entry = entries.emplace_back();
            if (!read_entry_at(fd.get(), d->d_name, d->d_type, with_stat, entry)) entries.pop_back();
        }
    }
    if (sorted) {
        const auto by_name = [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; };
        if (entries.size() <= 64) {
            std::sort(entries.begin(), entries.end(), by_name);
        } else {
            // A large listing is ordered by index, and each entry moved once.
            std::vector<std::uint32_t> order(entries.size());
            for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return by_name(entries[a], entries[b]); });
            std::vector<DirEntry> in_order;
            in_order.reserve(entries.size());
            for (const std::uint32_t i : order) in_order.push_back(std::move(entries[i]));
            entries.swap(in_order);
        }
    }
    return true;
}

bool walk_dir(int rootfd, const std::string& rel, const std::function<bool(const WalkItem&)>& visit, bool with_stat) {
    std::vector<DirEntry> entries;
    if (!list_below(rootfd, rel, entries, with_stat)) return true;  // unreadable or vanished: skipped
    for (auto& e : entries) {
        WalkItem item{rel.empty() ? e.name : rel + "/" + e.name, e.name, e.st};
        if (!visit(item)) return false;
        if (S_ISDIR(e.st.st_mode) && !walk_dir(rootfd, item.rel, visit, with_stat)) return false;
    }
    return true;
}

}  // namespace

bool walk_tree(int rootfd, const std::function<bool(const WalkItem&)>& visit, bool with_stat) {
    return walk_dir(rootfd, "", visit, with_stat);
}

void parallel_for(std::size_t n, unsigned threads, const std::function<void(unsigned, std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    const auto run = [&](unsigned worker) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(worker, i);
    };
    threads = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(n, 1)));
    std::vector<std::thread> pool;
    if (threads > 1) warm_first_thread();
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run, t);
    run(0);
    for (auto& th : pool) th.join();
}

void warm_first_thread() {
    static std::once_flag once;
    std::call_once(once, [] { std::thread([] {}).join(); });
}

unsigned file_work_threads(std::size_t items) {
    // A thread pays for itself over about a thousand metadata calls; beyond eight they mostly
    // queue on the same directory locks.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp<std::size_t>(items / 1024, 1, std::min(8u, hw)));
}

namespace {

// A directory's subtree whose listing is already read.
struct Listed {
    std::string rel;
    std::vector<DirEntry> entries;
};

// Visits the entries of `dir`, each directory listed before it is visited so that its item can
// tell whether it is empty, then descends. New subtrees go to `out` instead when it is given.
bool visit_listed(int rootfd, Listed& dir, unsigned worker, const std::function<bool(unsigned, const WalkItem&)>& visit,
                  std::vector<Listed>* out) {
    // One item for the whole listing: its strings keep their room from one entry to the next.
    WalkItem item;
    for (auto& e : dir.entries) {
        item.rel.assign(dir.rel);
        if (!dir.rel.empty()) item.rel.push_back('/');
        item.rel += e.name;
        item.name.assign(e.name);
        item.st = e.st;
        item.empty = false;
        Listed child;
        const bool is_dir = S_ISDIR(e.st.st_mode);
        if (is_dir) {
            child.rel = item.rel;
            const bool readable = list_below(rootfd, child.rel, child.entries, true, true);
            item.empty = readable && child.entries.empty();
        }
        if (!visit(worker, item)) return false;
        if (!is_dir || child.entries.empty()) continue;
        if (out) {
            out->push_back(std::move(child));
        } else if (!visit_listed(rootfd, child, worker, visit, nullptr)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool walk_tree_parallel(int rootfd, unsigned threads, const std::function<bool(unsigned, const WalkItem&)>& visit) {
    // The top levels are taken here, breadth first, until there are subtrees enough to share; the
    // directories of each level are listed on the threads, their items visited here in order.
    std::vector<Listed> level(1);
    if (!list_below(rootfd, "", level[0].entries, true, true)) return true;
    for (int depth = 0; depth < 3 && level.size() < threads * 8u; ++depth) {
        std::vector<Listed> children;
        std::vector<char> readable;
        for (const auto& dir : level)
            for (const auto& e : dir.entries)
                if (S_ISDIR(e.st.st_mode)) children.push_back({dir.rel.empty() ? e.name : dir.rel + "/" + e.name, {}});
        readable.assign(children.size(), 0);
        parallel_for(children.size(), children.size() > 16 ? threads : 1, [&](unsigned, std::size_t i) {
            readable[i] = list_below(rootfd, children[i].rel, children[i].entries, true, true);
        });
        std::size_t next_child = 0;
        for (const auto& dir : level)
            for (const auto& e : dir.entries) {
                WalkItem item{dir.rel.empty() ? e.name : dir.rel + "/" + e.name, e.name, e.st};
                if (S_ISDIR(e.st.st_mode)) {
                    const std::size_t i = next_child++;
                    item.empty = readable[i] && children[i].entries.empty();
                }
                if (!visit(0, item)) return false;
            }
        std::erase_if(children, [](const Listed& c) { return c.entries.empty(); });
        level = std::move(children);
    }
    std::atomic<bool> stopped{false};
    parallel_for(level.size(), threads, [&](unsigned worker, std::size_t i) {
        if (stopped.load(std::memory_order_relaxed)) return;
        const auto each = [&](unsigned w, const WalkItem& item) {
            return !stopped.load(std::memory_order_relaxed) && visit(w, item);
        };
        if (!visit_listed(rootfd, level[i], worker, each, nullptr)) stopped.store(true);
        level[i].entries = {};
    });
    return !stopped.load();
}

unsigned __int128 mtime_ns(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
           static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

std::uint64_t mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

}  // namespace halvenor::platform
