// WASI preview 1 host. Guest structures are little-endian and bounds-checked against the guest
// memory on every access (EFAULT otherwise). Layouts: iovec {u32 buf, u32 len}; fdstat 24 bytes
// {u8 filetype, u16 flags @2, u64 rights @8, u64 inheriting @16}; filestat 64 bytes {dev, ino,
// u8 filetype @16, nlink @24, size @32, atim @40, mtim @48, ctim @56}; prestat 8 bytes {u8 tag,
// u32 name_len @4}; dirent 24 bytes + name {next, ino, u32 namlen @16, u8 type @20};
// subscription 48 bytes {userdata, u8 tag @8, clock: u32 id @16, u64 timeout @24, u16 flags @40 |
// fd: u32 fd @16}; event 32 bytes {userdata, u16 error @8, u8 type @10, u64 nbytes @16}.
#include "wasm/wasi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/confined.h"
#include "platform/os_error.h"

namespace halvenor::wasm {

namespace {

namespace E = wasi_errno;

// The remaining errno values, by their WASI numbers.
constexpr std::uint32_t kAcces = 2, kAgain = 6, kBusy = 10, kIo = 29, kLoop = 32, kMfile = 33, kNametoolong = 37,
                        kNomem = 48, kNospc = 51, kNotempty = 55, kPerm = 63, kSpipe = 70, kXdev = 75, kFbig = 22,
                        kMlink = 34, kNxio = 60, kOverflow = 61, kDquot = 19, kTxtbsy = 74;

// Filetypes.
constexpr std::uint8_t kFtUnknown = 0, kFtBlock = 1, kFtChar = 2, kFtDir = 3, kFtFile = 4, kFtSockStream = 6,
                       kFtSymlink = 7;

// Rights bits.
constexpr std::uint64_t R_FD_DATASYNC = 1ull << 0, R_FD_READ = 1ull << 1, R_FD_SEEK = 1ull << 2,
                        R_FD_FDSTAT_SET_FLAGS = 1ull << 3, R_FD_SYNC = 1ull << 4, R_FD_TELL = 1ull << 5,
                        R_FD_WRITE = 1ull << 6, R_FD_ADVISE = 1ull << 7, R_FD_ALLOCATE = 1ull << 8,
                        R_FD_READDIR = 1ull << 14, R_FD_FILESTAT_GET = 1ull << 21, R_FD_FILESTAT_SET_SIZE = 1ull << 22,
                        R_FD_FILESTAT_SET_TIMES = 1ull << 23, R_POLL = 1ull << 27;
// fd_fdstat_get reports this set for every open file, however it was opened. It only informs the
// guest: whether a write is let through depends on Fd::writable.
constexpr std::uint64_t kFileRights = R_FD_DATASYNC | R_FD_READ | R_FD_SEEK | R_FD_FDSTAT_SET_FLAGS | R_FD_SYNC |
                                      R_FD_TELL | R_FD_WRITE | R_FD_ADVISE | R_FD_ALLOCATE | R_FD_FILESTAT_GET |
                                      R_FD_FILESTAT_SET_SIZE | R_FD_FILESTAT_SET_TIMES | R_POLL;
// Bits 0 to 29, that is 1073741823. A directory reports this whole set as its inheriting rights.
constexpr std::uint64_t kAllRights = (1ull << 30) - 1;
// A directory has every right but those of file contents.
constexpr std::uint64_t kDirRights = kAllRights & ~(R_FD_DATASYNC | R_FD_READ | R_FD_SEEK | R_FD_TELL | R_FD_WRITE |
                                                    R_FD_ADVISE | R_FD_ALLOCATE | R_FD_FILESTAT_SET_SIZE);

// oflags, fdflags, lookupflags, fstflags.
constexpr std::uint32_t O_CREAT_W = 1, O_DIRECTORY_W = 2, O_EXCL_W = 4, O_TRUNC_W = 8;
constexpr std::uint32_t FD_APPEND = 1, FD_DSYNC = 2, FD_NONBLOCK = 4, FD_RSYNC = 8, FD_SYNC = 16;
constexpr std::uint32_t LOOKUP_FOLLOW = 1;
// The bits form two pairs, one for each time stamp. Within a pair they exclude each other, and
// make_times refuses a request that sets both.
constexpr std::uint32_t FST_ATIM = 1, FST_ATIM_NOW = 2, FST_MTIM = 4, FST_MTIM_NOW = 8;

// At most this many guest descriptors at a time: each file or directory holds a real descriptor
// of the shared host process.
constexpr std::size_t kMaxFds = 256;

// Takes a positive errno. open_beneath hands back a negated one, so its callers flip the sign
// first. A value without a case of its own reaches the guest as an I/O error.
std::uint32_t from_errno(int e) {
    switch (e) {
        case 0:
            return E::kSuccess;
        case EACCES:
            return kAcces;
        case EAGAIN:
            return kAgain;
        case EBADF:
            return E::kBadf;
        case EBUSY:
            return kBusy;
        case EDQUOT:
            return kDquot;
        case EEXIST:
            return E::kExist;
        case EFAULT:
            return E::kFault;
        case EFBIG:
            return kFbig;
        case EINVAL:
            return E::kInval;
        case EIO:
            return kIo;
        case EISDIR:
            return E::kIsdir;
        case ELOOP:
            return kLoop;
        case EMFILE:
            return kMfile;
        case EMLINK:
            return kMlink;
        case ENAMETOOLONG:
            return kNametoolong;
        // The system-wide limit on open files is reported with the same code as the limit of this
        // process.
        case ENFILE:
            return kMfile;
        case ENOENT:
            return E::kNoent;
        case ENOMEM:
            return kNomem;
        case ENOSPC:
            return kNospc;
        case ENOSYS:
            return E::kNosys;
        case ENOTDIR:
            return E::kNotdir;
        case ENOTEMPTY:
            return kNotempty;
        case ENOTSUP:
            return E::kNotsup;
        case ENXIO:
            return kNxio;
        case EOVERFLOW:
            return kOverflow;
        case EPERM:
            return kPerm;
        case EROFS:
            return E::kRofs;
        case ESPIPE:
            return kSpipe;
        case ETXTBSY:
            return kTxtbsy;
        case EXDEV:
            return E::kNotcapable;  // openat2 refuses a path that leaves the workspace
        default:
            return kIo;
    }
}

// Bounds-checked access to guest memory.
struct Mem {
    // WASI_CTX builds a new view for each host call. A pointer obtained from at() must not be kept
    // beyond that call, since the guest can grow its memory in between.
    engine::GuestMemory m;

    // Subtracts instead of adding, so a huge ptr or len cannot wrap around. With size 65536, ptr
    // 65530 and len 10 the second test is 10 <= 6, which fails. An empty range right at the end of
    // memory passes.
    bool ok(std::uint64_t ptr, std::uint64_t len) const { return ptr <= m.size && len <= m.size - ptr; }
    // Does no check of its own: the range must have passed ok() before.
    std::uint8_t* at(std::uint64_t ptr) const { return m.data + ptr; }

    bool put_u8(std::uint64_t p, std::uint8_t v) const {
        if (!ok(p, 1)) return false;
        m.data[p] = v;
        return true;
    }
    template <class T>
    bool put(std::uint64_t p, T v) const {
        if (!ok(p, sizeof(T))) return false;
        // Writes the lowest byte first whatever the host's byte order or the alignment of p, so
        // 0x0102 as a 16-bit value becomes the bytes 02 01.
        for (std::size_t i = 0; i < sizeof(T); ++i) m.data[p + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return true;
    }
    template <class T>
    bool get(std::uint64_t p, T* v) const {
        // On a bad range *v keeps its old value. Callers that have already checked the whole
        // structure ignore the result.
        if (!ok(p, sizeof(T))) return false;
        T x = 0;
        // The inner cast widens the byte to T before the shift; without it a shift of 32 or more,
        // needed for 64-bit values, would overflow an int.
        for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<T>(static_cast<T>(m.data[p + i]) << (8 * i));
        *v = x;
        return true;
    }
    // Also serves as the bounds check for a whole structure: after it succeeds the fields can be
    // written without testing each put, and the padding holds no stale guest bytes.
    bool zero(std::uint64_t p, std::uint64_t len) const {
        if (!ok(p, len)) return false;
        std::memset(m.data + p, 0, len);
        return true;
    }
};

// The entries are host pointers straight into guest memory, ready for readv and writev without a
// copy, so a list is good only for the current host call.
struct Iov {
    std::vector<iovec> list;
    std::uint64_t total = 0;
};

// Reads the guest's iovec array; false on a bad pointer.
bool read_iovs(const Mem& mem, std::uint32_t iovs, std::uint32_t count, Iov* out) {
    // The product is taken in 64 bits: a count of 0x20000000 gives 2^32 bytes, which would wrap to
    // 0 in 32 bits and pass. Checking before the reserve also bounds the allocation by the size of
    // guest memory.
    if (!mem.ok(iovs, std::uint64_t(count) * 8)) return false;
    out->list.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t buf = 0, len = 0;
        // The two reads cannot fail, because the whole array was checked above. Each entry is 8
        // bytes, so entry 2 has its buffer pointer at iovs + 16 and its length at iovs + 20.
        mem.get(iovs + 8ull * i, &buf);
        mem.get(iovs + 8ull * i + 4, &len);
        // Each buffer is checked on its own before its host pointer is made. The list may be
        // partly filled when this fails, so callers drop it on false.
        if (!mem.ok(buf, len)) return false;
        out->list.push_back({mem.at(buf), len});
        out->total += len;
    }
    return true;
}

// Follows links only while they stay beneath the directory.
int open_beneath(int dirfd, const std::string& path, std::uint64_t flags, mode_t mode) {
    // A negative result is a negated errno, not -1 with errno set; every caller in this file
    // relies on that.
    return platform::open_beneath(dirfd, path, static_cast<int>(flags), platform::Links::FollowBeneath, mode);
}

// A FIFO has no branch here and comes out as unknown, as does a zero mode, which fd_filestat_get
// passes in for the standard streams.
std::uint8_t filetype_of(mode_t mode) {
    if (S_ISREG(mode)) return kFtFile;
    if (S_ISDIR(mode)) return kFtDir;
    if (S_ISLNK(mode)) return kFtSymlink;
    if (S_ISCHR(mode)) return kFtChar;
    if (S_ISBLK(mode)) return kFtBlock;
    if (S_ISSOCK(mode)) return kFtSockStream;
    return kFtUnknown;
}

// Joins seconds and nanoseconds into the single 64-bit count that WASI uses: 2 s and 5 ns give
// 2000000005.
std::uint64_t ts_ns(const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

bool put_filestat(const Mem& mem, std::uint32_t p, const struct stat& st) {
    // Checks all 64 bytes at once, so the puts below need no test, and clears the 7 bytes of
    // padding after the filetype.
    if (!mem.zero(p, 64)) return false;
    mem.put<std::uint64_t>(p, st.st_dev);
    mem.put<std::uint64_t>(p + 8, st.st_ino);
    mem.put_u8(p + 16, filetype_of(st.st_mode));
    mem.put<std::uint64_t>(p + 24, st.st_nlink);
    mem.put<std::uint64_t>(p + 32, static_cast<std::uint64_t>(st.st_size));
    mem.put<std::uint64_t>(p + 40, ts_ns(st.st_atim));
    mem.put<std::uint64_t>(p + 48, ts_ns(st.st_mtim));
    mem.put<std::uint64_t>(p + 56, ts_ns(st.st_ctim));
    return true;
}

}  // namespace

// Accepts everything and stores only the first cap bytes. The guest is never told that output was
// dropped, while total still shows how much it produced.
void OutputPipe::write(const std::uint8_t* data, std::uint64_t size) {
    total += size;
    // The test keeps cap - kept.size() from going below zero. With cap 10, 8 bytes kept and 5
    // arriving, 2 are appended and total still grows by 5.
    if (kept.size() < cap)
        kept.append(reinterpret_cast<const char*>(data), std::min<std::uint64_t>(size, cap - kept.size()));
}

// One guest descriptor. The destructor closes the host descriptor, so an Fd is held by one
// unique_ptr and not copied; erasing or replacing its entry in fds_ is what closes it.
struct WasiContext::Fd {
    enum class Kind { Stdin, Stdout, Stderr, Dir, File } kind;
    // Stays -1 for the three standard streams, which live in memory (stdin_, out_, err_). Code
    // that needs a host descriptor tests for this or for the kind.
    int os = -1;
    bool readable = false;
    bool writable = false;
    std::uint16_t flags = 0;
    std::optional<std::string> preopen;  // the guest name of a pre-opened directory

    struct Entry {
        std::string name;
        std::uint64_t ino;
        std::uint8_t type;
    };
    // The snapshot that readdir cookies index into. It stays with the descriptor between calls, so
    // files added or removed meanwhile do not shift the positions.
    std::vector<Entry> listing;  // taken at a readdir from cookie 0

    ~Fd() {
        if (os >= 0) ::close(os);
    }
};

// Defined here because destroying the descriptor table needs the complete type Fd, which exists
// only in this source file.
WasiContext::~WasiContext() = default;

std::expected<std::unique_ptr<WasiContext>, std::string> WasiContext::create(const std::filesystem::path& workspace,
                                                                             WasiOptions options,
                                                                             std::shared_ptr<OutputPipe> out,
                                                                             std::shared_ptr<OutputPipe> err) {
    // The one host path that is opened by name. Guest paths are resolved beneath a directory
    // descriptor, and those all descend from this one. O_CLOEXEC keeps it out of child processes.
    const int dir = ::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(platform::os_error_text(errno));
    std::unique_ptr<WasiContext> ctx(new WasiContext());
    // The input bytes must be taken out before the next line moves the rest of the options away.
    ctx->stdin_ = std::move(options.stdin_bytes);
    ctx->options_ = std::move(options);
    ctx->out_ = std::move(out);
    ctx->err_ = std::move(err);
    using K = Fd::Kind;
    auto add = [&](std::uint32_t n, K kind, int os, bool r, bool w) {
        auto fd = std::make_unique<Fd>();
        fd->kind = kind;
        fd->os = os;
        fd->readable = r;
        fd->writable = w;
        ctx->fds_[n] = std::move(fd);
    };
    // The numbers 0 to 2 are what guests expect for their streams. These entries have no host
    // descriptor, so the host process's own stdin, stdout and stderr are never touched.
    add(0, K::Stdin, -1, true, false);
    add(1, K::Stdout, -1, false, true);
    add(2, K::Stderr, -1, false, true);
    // Guests look for pre-opened directories from number 3 upwards, asking fd_prestat_get until it
    // answers with a bad descriptor. The entry owns dir from here on, and closing it closes the
    // workspace handle.
    add(3, K::Dir, dir, true, !ctx->options_.read_only);
    ctx->fds_[3]->preopen = ".";
    return ctx;
}

// The host functions. Each returns a WASI errno, or fails the call (proc_exit, a deadline).
struct WasiCalls {
    using Fd = WasiContext::Fd;
    using K = Fd::Kind;

    // A WasiCalls object lives for one host call. Whatever must last between calls (descriptors,
    // stdin position, growth so far, exit status) is kept in the context it refers to.
    WasiContext& c;
    Mem mem;

    // Returns null for a number that is not open. The pointer is good until that entry is closed
    // or replaced by fd_renumber.
    Fd* fd(std::uint32_t n) {
        auto it = c.fds_.find(n);
        return it == c.fds_.end() ? nullptr : it->second.get();
    }

    std::optional<std::uint32_t> new_fd(std::unique_ptr<Fd> f) {
        // The streams and the workspace count too, so with those four open there is room for 252
        // more. On refusal f is destroyed on return, which closes its host descriptor.
        if (c.fds_.size() >= kMaxFds) return std::nullopt;
        // Gives out the lowest free number from 3 on. A closed stream's number is therefore not
        // handed to a file, but a closed 3 is used again.
        std::uint32_t n = 3;
        while (c.fds_.count(n)) ++n;
        c.fds_[n] = std::move(f);
        return n;
    }

    // A guest path: bytes in guest memory, no NUL.
    std::uint32_t read_path(std::uint32_t ptr, std::uint32_t len, std::string* out) {
        // The bytes are copied out of guest memory, so the checks below and the later system call
        // see the same path.
        if (!mem.ok(ptr, len)) return E::kFault;
        out->assign(reinterpret_cast<const char*>(mem.at(ptr)), len);
        // A NUL would cut the path short at c_str(), and the host would act on another name than
        // the one checked here.
        if (out->find('\0') != std::string::npos) return E::kInval;
        if (out->empty()) return E::kNoent;
        return E::kSuccess;
    }

    // The directory of a path-taking call, or an errno.
    std::uint32_t dir_fd(std::uint32_t n, Fd** out) {
        // Shared first step of the path calls. A file or stream is refused as not a directory, so
        // the callers can use the host descriptor without testing it.
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        if (f->kind != K::Dir) return E::kNotdir;
        *out = f;
        return E::kSuccess;
    }

    // Opens the parent directory of `path` beneath `base` (an O_PATH descriptor the caller closes)
    // and names the final component; a final "." or ".." is refused where a name is needed.
    std::uint32_t parent_of(int base, const std::string& path, int* parent, std::string* last) {
        // Trailing slashes are dropped so that the last component is a name: "a/b//" becomes
        // "a/b", with parent "a" and last "b". A lone "/" is kept.
        std::string p = path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        const auto slash = p.rfind('/');
        // "file" has no slash and gets the parent "."; "/x" has its only slash at 0 and gets the
        // parent "/", which stays absolute for open_beneath to judge.
        std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
        if (dir.empty()) dir = "/";
        *last = slash == std::string::npos ? p : p.substr(slash + 1);
        // Resolving the parent beneath base confines all components but the last. Callers then
        // pass that single name to an *at call on the parent, so no unresolved directory part is
        // left in it.
        const int d = open_beneath(base, dir, O_PATH | O_DIRECTORY, 0);
        if (d < 0) return from_errno(-d);
        *parent = static_cast<int>(d);
        return E::kSuccess;
    }

    // "." and ".." are not entries that can be created, removed or renamed, and ".." would step
    // out of the resolved parent. Each caller picks the errno that suits its operation.
    static bool is_dot(const std::string& name) { return name == "." || name == ".."; }

    // Only records the status. The guest stops because proc_exit_fn returns false.
    void set_exit(std::uint32_t status) { c.exit_status_ = status; }

    // Returns an errno and not a bool, so it fits the "if (auto e = ...) return e" form used
    // throughout, which relies on success being zero.
    std::uint32_t refuse_if_read_only() const { return c.options_.read_only ? E::kRofs : E::kSuccess; }

    // Charges growing the file to `end` bytes against the run's budget before the call does it.
    std::uint32_t charge_growth(int os, std::uint64_t end) {
        struct stat st{};
        if (fstat(os, &st) != 0) return from_errno(errno);
        const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        // Writing inside the file or shrinking it costs nothing; only bytes past the present end
        // are charged.
        if (end <= size) return E::kSuccess;
        const std::uint64_t growth = end - size, budget = c.options_.max_file_growth_bytes;
        // grown_ is clamped to the budget so the subtraction cannot wrap. With budget 100, 30
        // already used, size 50 and end 80, the growth of 30 fits into the remaining 70 and grown_
        // becomes 60; an end of 121 would need 71 and is refused.
        if (growth > budget - std::min(c.grown_, budget)) return kFbig;
        // The sum covers all files of the context and never falls, so a file that is truncated and
        // filled again is charged again.
        c.grown_ += growth;
        return E::kSuccess;
    }

    // Where a write at the descriptor's own position starts: the end of file in append mode.
    std::uint32_t charge_write(int os, std::uint64_t len) {
        // The host is asked for its flags, so a later switch of append mode through
        // fd_fdstat_set_flags is taken into account. If the query fails, the lseek branch is used.
        const int fl = fcntl(os, F_GETFL);
        std::uint64_t at = 0;
        if (fl >= 0 && (fl & O_APPEND)) {
            struct stat st{};
            if (fstat(os, &st) != 0) return from_errno(errno);
            at = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        } else {
            // A seek by 0 from the current position reads the offset without moving it.
            const off_t pos = lseek(os, 0, SEEK_CUR);
            if (pos < 0) return from_errno(errno);
            at = static_cast<std::uint64_t>(pos);
        }
        return charge_growth(os, at + len);
    }

    // ---- arguments, environment, clocks, random ----

    std::uint32_t args_sizes_get(std::uint32_t argc_ptr, std::uint32_t size_ptr) {
        std::uint64_t size = 0;
        // The extra byte is the NUL that args_get writes after each string. For the arguments "a"
        // and "bc" the guest learns a count of 2 and a size of 5.
        for (const auto& a : c.options_.args) size += a.size() + 1;
        if (!mem.put<std::uint32_t>(argc_ptr, c.options_.args.size()) || !mem.put<std::uint32_t>(size_ptr, size))
            return E::kFault;
        return E::kSuccess;
    }

    std::uint32_t args_get(std::uint32_t argv_ptr, std::uint32_t buf_ptr) {
        // Kept in 64 bits so that a buffer near the top of the address range is caught by the
        // bounds check instead of wrapping. With the buffer at 100 and the arguments "a" and "bc",
        // the pointers are 100 and 102.
        std::uint64_t off = buf_ptr;
        for (std::size_t i = 0; i < c.options_.args.size(); ++i) {
            const auto& a = c.options_.args[i];
            // The pointer and the space for its string are checked for each argument, so a fault
            // part of the way leaves the earlier arguments written.
            if (!mem.put<std::uint32_t>(argv_ptr + 4ull * i, off) || !mem.ok(off, a.size() + 1)) return E::kFault;
            std::memcpy(mem.at(off), a.data(), a.size());
            mem.at(off)[a.size()] = 0;
            off += a.size() + 1;
        }
        return E::kSuccess;
    }

    std::uint32_t environ_sizes_get(std::uint32_t count_ptr, std::uint32_t size_ptr) {
        // The guest gets an empty environment: nothing of the host's variables is passed on. With
        // a count of zero, environ_get has nothing to write and just succeeds.
        if (!mem.put<std::uint32_t>(count_ptr, 0) || !mem.put<std::uint32_t>(size_ptr, 0)) return E::kFault;
        return E::kSuccess;
    }

    // Maps the four WASI clock numbers to host clocks. False means an unknown number; the clock
    // calls answer that with an errno, poll_oneoff with an error event.
    static bool clock_of(std::uint32_t id, clockid_t* out) {
        switch (id) {
            case 0:
                *out = CLOCK_REALTIME;
                return true;
            case 1:
                *out = CLOCK_MONOTONIC;
                return true;
            case 2:
                *out = CLOCK_PROCESS_CPUTIME_ID;
                return true;
            case 3:
                *out = CLOCK_THREAD_CPUTIME_ID;
                return true;
            default:
                return false;
        }
    }

    std::uint32_t clock_res_get(std::uint32_t id, std::uint32_t ptr) {
        clockid_t cid;
        if (!clock_of(id, &cid)) return E::kInval;
        timespec ts{};
        if (clock_getres(cid, &ts) != 0) return from_errno(errno);
        return mem.put<std::uint64_t>(ptr, ts_ns(ts)) ? E::kSuccess : E::kFault;
    }

    // The precision the guest asks for is not passed in (see the call table); the host's own
    // resolution applies.
    std::uint32_t clock_time_get(std::uint32_t id, std::uint32_t ptr) {
        clockid_t cid;
        if (!clock_of(id, &cid)) return E::kInval;
        timespec ts{};
        if (clock_gettime(cid, &ts) != 0) return from_errno(errno);
        return mem.put<std::uint64_t>(ptr, ts_ns(ts)) ? E::kSuccess : E::kFault;
    }

    std::uint32_t random_get(std::uint32_t ptr, std::uint32_t len) {
        if (!mem.ok(ptr, len)) return E::kFault;
        std::uint64_t done = 0;
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on from done until the buffer is full. A length of 0 succeeds without a call.
        while (done < len) {
            const ssize_t n = getrandom(mem.at(ptr + done), len - done, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return from_errno(errno);
            }
            done += static_cast<std::uint64_t>(n);
        }
        return E::kSuccess;
    }

    // ---- descriptors ----

    std::uint32_t fd_read(std::uint32_t n, std::uint32_t iovs, std::uint32_t count, std::uint32_t nread_ptr) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        Iov iov;
        // The result pointer is checked before anything is read. Otherwise the input would be
        // consumed and the guest could not learn how much.
        if (!read_iovs(mem, iovs, count, &iov) || !mem.ok(nread_ptr, 4)) return E::kFault;
        std::uint64_t got = 0;
        if (f->kind == K::Stdin) {
            for (const auto& v : iov.list) {
                // Fills the buffers in turn from the remaining input. With 4 bytes left and
                // buffers of 3 and 5, it takes 3 and then 1, and reports 4. At the end it reports
                // 0, which the guest reads as end of file.
                const std::uint64_t take = std::min<std::uint64_t>(v.iov_len, c.stdin_.size() - c.stdin_pos_);
                std::memcpy(v.iov_base, c.stdin_.data() + c.stdin_pos_, take);
                c.stdin_pos_ += take;
                got += take;
            }
        } else if (f->kind == K::File || f->kind == K::Dir) {
            // A directory is passed on as well, so the host's own errno for reading one reaches
            // the guest.
            const ssize_t r = readv(f->os, iov.list.data(), static_cast<int>(iov.list.size()));
            if (r < 0) return from_errno(errno);
            got = static_cast<std::uint64_t>(r);
        } else {
            return E::kBadf;
        }
        mem.put<std::uint32_t>(nread_ptr, got);
        return E::kSuccess;
    }

    std::uint32_t fd_write(std::uint32_t n, std::uint32_t iovs, std::uint32_t count, std::uint32_t nwritten_ptr) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        Iov iov;
        if (!read_iovs(mem, iovs, count, &iov) || !mem.ok(nwritten_ptr, 4)) return E::kFault;
        std::uint64_t put = 0;
        if (f->kind == K::Stdout || f->kind == K::Stderr) {
            OutputPipe& pipe = f->kind == K::Stdout ? *c.out_ : *c.err_;
            // The pipes take every byte, so the whole total is reported as written even when the
            // cap cuts what is kept. A guest therefore never sees a short write here.
            for (const auto& v : iov.list) pipe.write(static_cast<const std::uint8_t*>(v.iov_base), v.iov_len);
            put = iov.total;
        } else if (f->kind == K::File) {
            if (!f->writable) return E::kBadf;
            // Charged by the requested length before the write, so a call that would go over the
            // budget writes nothing at all.
            if (auto e = charge_write(f->os, iov.total)) return e;
            const ssize_t r = writev(f->os, iov.list.data(), static_cast<int>(iov.list.size()));
            if (r < 0) return from_errno(errno);
            // The host may write less than was asked; the guest gets the real count and has to
            // continue by itself.
            put = static_cast<std::uint64_t>(r);
        } else {
            return f->kind == K::Dir ? E::kIsdir : E::kBadf;
        }
        mem.put<std::uint32_t>(nwritten_ptr, put);
        return E::kSuccess;
    }

    std::uint32_t fd_pread(std::uint32_t n, std::uint32_t iovs, std::uint32_t count, std::uint64_t offset,
                           std::uint32_t nread_ptr) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        // Streams have no position, so they answer with the errno for an illegal seek, as a pipe
        // would.
        if (f->kind != K::File) return f->kind == K::Dir ? E::kIsdir : kSpipe;
        Iov iov;
        if (!read_iovs(mem, iovs, count, &iov) || !mem.ok(nread_ptr, 4)) return E::kFault;
        // off_t is signed, so a larger guest offset would turn negative in the cast below.
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) return E::kInval;
        const ssize_t r = preadv(f->os, iov.list.data(), static_cast<int>(iov.list.size()), static_cast<off_t>(offset));
        if (r < 0) return from_errno(errno);
        mem.put<std::uint32_t>(nread_ptr, static_cast<std::uint32_t>(r));
        return E::kSuccess;
    }

    std::uint32_t fd_pwrite(std::uint32_t n, std::uint32_t iovs, std::uint32_t count, std::uint64_t offset,
                            std::uint32_t nwritten_ptr) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        if (f->kind != K::File) return f->kind == K::Dir ? E::kIsdir : kSpipe;
        if (!f->writable) return E::kBadf;
        Iov iov;
        if (!read_iovs(mem, iovs, count, &iov) || !mem.ok(nwritten_ptr, 4)) return E::kFault;
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) return E::kInval;
        // The write may leave a gap, and the gap counts: writing 10 bytes at offset 1000 of an
        // empty file is charged as 1010.
        if (auto e = charge_growth(f->os, offset + iov.total)) return e;
        const ssize_t r =
            pwritev(f->os, iov.list.data(), static_cast<int>(iov.list.size()), static_cast<off_t>(offset));
        if (r < 0) return from_errno(errno);
        mem.put<std::uint32_t>(nwritten_ptr, static_cast<std::uint32_t>(r));
        return E::kSuccess;
    }

    std::uint32_t fd_seek(std::uint32_t n, std::uint64_t offset, std::uint32_t whence, std::uint32_t out_ptr) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        // Streams cannot be positioned.
        if (f->kind != K::File && f->kind != K::Dir) return kSpipe;
        if (whence > 2) return E::kInval;
        // Tested before lseek, so that a bad result pointer does not leave the position moved.
        if (!mem.ok(out_ptr, 8)) return E::kFault;
        const int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
        // The offset arrives as raw 64 bits and is read as signed: 2^64 - 1 means one byte back.
        // The host refuses a seek to before the start.
        const off_t r = lseek(f->os, static_cast<off_t>(static_cast<std::int64_t>(offset)), w);
        if (r < 0) return from_errno(errno);
        mem.put<std::uint64_t>(out_ptr, static_cast<std::uint64_t>(r));
        return E::kSuccess;
    }

    // A seek by 0 from the current position, so it shares all checks and errors with fd_seek.
    std::uint32_t fd_tell(std::uint32_t n, std::uint32_t out_ptr) { return fd_seek(n, 0, 1, out_ptr); }

    // Erasing the entry destroys the Fd and so closes its host descriptor. The streams and the
    // pre-opened directory can be closed this way too.
    std::uint32_t fd_close(std::uint32_t n) { return c.fds_.erase(n) ? E::kSuccess : E::kBadf; }

    std::uint32_t fd_renumber(std::uint32_t from, std::uint32_t to) {
        // Both numbers must be open already; this call cannot create a new number.
        if (!fd(from) || !fd(to)) return E::kBadf;
        // Needed before the move: with equal numbers the erase below would close the very
        // descriptor that should stay.
        if (from == to) return E::kSuccess;
        // The assignment destroys the Fd that was at the target, which closes it. The source entry
        // is then an empty pointer and must go, because fd() would otherwise return null for a
        // number still in the table.
        c.fds_[to] = std::move(c.fds_[from]);
        c.fds_.erase(from);
        return E::kSuccess;
    }

    std::uint32_t fd_fdstat_get(std::uint32_t n, std::uint32_t ptr) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        // Covers the bounds check and the padding, and leaves the type of a stream at zero, which
        // is unknown.
        if (!mem.zero(ptr, 24)) return E::kFault;
        std::uint8_t type = kFtUnknown;
        std::uint64_t base = 0, inheriting = 0;
        switch (f->kind) {
            case K::Stdin:
                base = R_FD_READ | R_POLL | R_FD_FILESTAT_GET;
                break;
            case K::Stdout:
            case K::Stderr:
                base = R_FD_WRITE | R_POLL | R_FD_FILESTAT_GET;
                break;
            case K::File:
                type = kFtFile;
                base = kFileRights;
                break;
            case K::Dir:
                type = kFtDir;
                base = kDirRights;
                // Only a directory passes rights on, to what is opened through it; files and
                // streams keep this at zero.
                inheriting = kAllRights;
                break;
        }
        mem.put_u8(ptr, type);
        mem.put<std::uint16_t>(ptr + 2, f->flags);
        mem.put<std::uint64_t>(ptr + 8, base);
        mem.put<std::uint64_t>(ptr + 16, inheriting);
        return E::kSuccess;
    }

    std::uint32_t fd_fdstat_set_flags(std::uint32_t n, std::uint32_t flags) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        if (f->kind == K::File) {
            int fl = fcntl(f->os, F_GETFL);
            if (fl < 0) return from_errno(errno);
            // Append is the one flag changed on the host descriptor. It has to be, because
            // charge_write asks the host whether writes go to the end.
            fl = (flags & FD_APPEND) ? (fl | O_APPEND) : (fl & ~O_APPEND);
            if (fcntl(f->os, F_SETFL, fl) < 0) return from_errno(errno);
        }
        // The known bits are kept for fd_fdstat_get and unknown bits are dropped. For streams and
        // directories this record is all that changes.
        f->flags = static_cast<std::uint16_t>(flags & (FD_APPEND | FD_DSYNC | FD_NONBLOCK | FD_RSYNC | FD_SYNC));
        return E::kSuccess;
    }

    // Accepts any change of rights on an open descriptor and stores nothing, so later calls behave
    // as before.
    std::uint32_t fd_fdstat_set_rights(std::uint32_t n) { return fd(n) ? E::kSuccess : E::kBadf; }

    std::uint32_t fd_filestat_get(std::uint32_t n, std::uint32_t ptr) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        // A stream has no host descriptor and reports this zeroed structure: size 0, unknown type,
        // and nothing about the host's own files.
        struct stat st {};
        if (f->os >= 0) {
            if (fstat(f->os, &st) != 0) return from_errno(errno);
        }
        return put_filestat(mem, ptr, st) ? E::kSuccess : E::kFault;
    }

    std::uint32_t fd_filestat_set_size(std::uint32_t n, std::uint64_t size) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        if (f->kind != K::File || !f->writable) return f->kind == K::Dir ? E::kIsdir : E::kBadf;
        if (size > static_cast<std::uint64_t>(INT64_MAX)) return E::kInval;
        // Making a file larger without writing is charged like a write. A smaller size passes free
        // of charge, and what was charged earlier is not given back.
        if (auto e = charge_growth(f->os, size)) return e;
        return ftruncate(f->os, static_cast<off_t>(size)) == 0 ? E::kSuccess : from_errno(errno);
    }

    static bool make_times(std::uint64_t atim, std::uint64_t mtim, std::uint32_t fst, timespec ts[2]) {
        // A stamp cannot be both given and "now". With neither bit set it is left unchanged.
        if (((fst & FST_ATIM) && (fst & FST_ATIM_NOW)) || ((fst & FST_MTIM) && (fst & FST_MTIM_NOW))) return false;
        auto one = [](std::uint64_t ns, bool set, bool now, timespec* t) {
            if (now)
                t->tv_nsec = UTIME_NOW;
            else if (set) {
                // Splits the nanosecond count: 1500000000 becomes 1 s and 500000000 ns, which
                // keeps tv_nsec below one second as the host requires.
                t->tv_sec = static_cast<time_t>(ns / 1000000000ull);
                t->tv_nsec = static_cast<long>(ns % 1000000000ull);
            } else
                t->tv_nsec = UTIME_OMIT;
        };
        one(atim, fst & FST_ATIM, fst & FST_ATIM_NOW, &ts[0]);
        one(mtim, fst & FST_MTIM, fst & FST_MTIM_NOW, &ts[1]);
        return true;
    }

    std::uint32_t fd_filestat_set_times(std::uint32_t n, std::uint64_t atim, std::uint64_t mtim, std::uint32_t fst) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        // Streams have no host descriptor to stamp.
        if (f->os < 0) return E::kBadf;
        // This test is needed although no data is written: the host lets an owner set times
        // through a descriptor opened for reading only, so Fd::writable would not stop it.
        if (auto e = refuse_if_read_only()) return e;
        timespec ts[2]{};
        if (!make_times(atim, mtim, fst, ts)) return E::kInval;
        return futimens(f->os, ts) == 0 ? E::kSuccess : from_errno(errno);
    }

    std::uint32_t fd_allocate(std::uint32_t n, std::uint64_t offset, std::uint64_t len) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        if (f->kind != K::File || !f->writable) return E::kBadf;
        if (offset > static_cast<std::uint64_t>(INT64_MAX) || len > static_cast<std::uint64_t>(INT64_MAX))
            return E::kInval;
        // Both values fit into off_t here, but their sum may not. Testing by subtraction finds
        // that without overflowing.
        if (len > static_cast<std::uint64_t>(INT64_MAX) - offset) return kFbig;
        if (auto e = charge_growth(f->os, offset + len)) return e;
        const int r = posix_fallocate(f->os, static_cast<off_t>(offset), static_cast<off_t>(len));
        // posix_fallocate returns its error number directly and does not set errno, so r is what
        // gets translated.
        return r == 0 ? E::kSuccess : from_errno(r);
    }

    std::uint32_t fd_advise(std::uint32_t n, std::uint32_t advice) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        if (f->kind != K::File) return E::kBadf;
        // The advice is checked for range (0 to 5) and then dropped, as it is only a hint. The
        // byte range of the call is not looked at.
        return advice > 5 ? E::kInval : E::kSuccess;
    }

    std::uint32_t fd_sync(std::uint32_t n, bool data_only) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        // Streams write to memory, so there is nothing to flush and the call succeeds.
        if (f->os < 0) return E::kSuccess;
        const int r = data_only ? fdatasync(f->os) : fsync(f->os);
        return r == 0 ? E::kSuccess : from_errno(errno);
    }

    std::uint32_t fd_prestat_get(std::uint32_t n, std::uint32_t ptr) {
        Fd* f = fd(n);
        // Only descriptors that carry a guest name are reported; one opened later by path_open
        // answers as a bad descriptor, which ends a guest's search.
        if (!f || !f->preopen) return E::kBadf;
        // Leaves the tag byte at zero, which marks a directory. The name "." then gives a length
        // of 1.
        if (!mem.zero(ptr, 8)) return E::kFault;
        mem.put<std::uint32_t>(ptr + 4, f->preopen->size());
        return E::kSuccess;
    }

    std::uint32_t fd_prestat_dir_name(std::uint32_t n, std::uint32_t ptr, std::uint32_t len) {
        Fd* f = fd(n);
        if (!f || !f->preopen) return E::kBadf;
        // A buffer that is too small is refused, never filled in part. The name is written without
        // a NUL, so the guest has to use the length from fd_prestat_get.
        if (len < f->preopen->size()) return kNametoolong;
        if (!mem.ok(ptr, f->preopen->size())) return E::kFault;
        std::memcpy(mem.at(ptr), f->preopen->data(), f->preopen->size());
        return E::kSuccess;
    }

    std::uint32_t fd_readdir(std::uint32_t n, std::uint32_t buf, std::uint32_t len, std::uint64_t cookie,
                             std::uint32_t used_ptr) {
        Fd* f = fd(n);
        if (!f) return E::kBadf;
        if (f->kind != K::Dir) return E::kNotdir;
        if (!mem.ok(buf, len) || !mem.ok(used_ptr, 4)) return E::kFault;
        // Cookie 0 means start again and takes a new listing. Any other cookie goes on in the
        // stored one, and a listing is also taken if there is none yet.
        if (cookie == 0 || f->listing.empty()) {
            // Opens the directory a second time so that reading has its own position and starts at
            // the first entry, whatever happened on f->os.
            const int d = openat(f->os, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (d < 0) return from_errno(errno);
            DIR* dir = fdopendir(d);
            if (!dir) {
                // On failure fdopendir has not taken d over, so it is closed by hand, with errno
                // saved first because close may change it. On success closedir closes d.
                const int e = errno;
                ::close(d);
                return from_errno(e);
            }
            f->listing.clear();
            while (dirent* ent = readdir(dir)) {
                std::uint8_t type = kFtUnknown;
                switch (ent->d_type) {
                    case DT_REG:
                        type = kFtFile;
                        break;
                    case DT_DIR:
                        type = kFtDir;
                        break;
                    case DT_LNK:
                        type = kFtSymlink;
                        break;
                    case DT_CHR:
                        type = kFtChar;
                        break;
                    case DT_BLK:
                        type = kFtBlock;
                        break;
                    case DT_SOCK:
                        type = kFtSockStream;
                        break;
                    default:
                        break;
                }
                f->listing.push_back({ent->d_name, ent->d_ino, type});
            }
            closedir(dir);
            // Sorted by name, so guests see the same order on every file system, which returns
            // entries in an order of its own.
            std::sort(f->listing.begin(), f->listing.end(),
                      [](const Fd::Entry& a, const Fd::Entry& b) { return a.name < b.name; });
        }
        std::uint64_t used = 0;
        // The cookie is an index into the listing. One at or past the end copies nothing, and a
        // used count of 0 tells the guest that the directory is finished.
        for (std::uint64_t i = cookie; i < f->listing.size() && used < len; ++i) {
            const auto& e = f->listing[i];
            std::uint8_t head[24] = {};
            // The cookie that resumes after this entry: entry 0 carries 1, so a guest passing 1
            // continues with entry 1.
            const std::uint64_t next = i + 1;
            for (int b = 0; b < 8; ++b) head[b] = static_cast<std::uint8_t>(next >> (8 * b));
            for (int b = 0; b < 8; ++b) head[8 + b] = static_cast<std::uint8_t>(e.ino >> (8 * b));
            const auto namlen = static_cast<std::uint32_t>(e.name.size());
            for (int b = 0; b < 4; ++b) head[16 + b] = static_cast<std::uint8_t>(namlen >> (8 * b));
            head[20] = e.type;
            // An entry that does not fit is cut at the end of the buffer. With 30 bytes and a name
            // of 10, 24 bytes of header and 6 of the name are copied. The used count then equals
            // len, which tells the guest to ask again from the last entry it got whole.
            const std::uint64_t h = std::min<std::uint64_t>(24, len - used);
            std::memcpy(mem.at(buf + used), head, h);
            used += h;
            const std::uint64_t k = std::min<std::uint64_t>(namlen, len - used);
            std::memcpy(mem.at(buf + used), e.name.data(), k);
            used += k;
        }
        mem.put<std::uint32_t>(used_ptr, used);
        return E::kSuccess;
    }

    // ---- paths ----

    std::uint32_t path_open(std::uint32_t dirn, std::uint32_t lookup, std::uint32_t path_ptr, std::uint32_t path_len,
                            std::uint32_t oflags, std::uint64_t rights, std::uint32_t fdflags, std::uint32_t out_ptr) {
        Fd* base = nullptr;
        if (auto e = dir_fd(dirn, &base)) return e;
        std::string path;
        if (auto e = read_path(path_ptr, path_len, &path)) return e;
        // Checked before the open, so a bad pointer cannot create or truncate a file, or leave a
        // descriptor whose number the guest never learns.
        if (!mem.ok(out_ptr, 4)) return E::kFault;
        const bool want_dir = oflags & O_DIRECTORY_W;
        // Access is derived from the requested rights. Truncating and appending imply writing even
        // without the write right, since the host needs a writable descriptor for both.
        const bool want_write = (rights & (R_FD_WRITE | R_FD_ALLOCATE | R_FD_FILESTAT_SET_SIZE)) != 0 ||
                                (oflags & O_TRUNC_W) || (fdflags & FD_APPEND);
        // Without any write intent the file is opened for reading, so a request with no rights at
        // all still gets a usable mode.
        const bool want_read = (rights & (R_FD_READ | R_FD_READDIR)) != 0 || !want_write;
        // Creation is refused here even when the file already exists and would only be opened.
        if (c.options_.read_only && (want_write || (oflags & (O_CREAT_W | O_TRUNC_W)))) return E::kRofs;
        if (want_dir && (oflags & (O_CREAT_W | O_TRUNC_W))) return E::kInval;

        // O_NONBLOCK keeps the open from hanging on a FIFO with no peer, and O_NOCTTY keeps a
        // terminal from becoming the controlling one. Both matter because the type is known only
        // after the open.
        std::uint64_t flags = O_NONBLOCK | O_NOCTTY;
        if (want_dir)
            flags |= O_RDONLY | O_DIRECTORY;
        else
            flags |= want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
        // Without the follow flag a link as the last component makes the open fail instead of
        // leading to its target.
        if (!(lookup & LOOKUP_FOLLOW)) flags |= O_NOFOLLOW;
        if (oflags & O_TRUNC_W) flags |= O_TRUNC;
        if (fdflags & FD_APPEND) flags |= O_APPEND;
        if (fdflags & (FD_DSYNC | FD_RSYNC)) flags |= O_DSYNC;
        if (fdflags & FD_SYNC) flags |= O_SYNC;

        long os = -1;
        if (oflags & O_CREAT_W) {
            // A file is created only where nothing exists yet (O_EXCL never follows a link), so a
            // dangling link is never written through.
            if (!(oflags & O_EXCL_W)) {
                // An existing file is tried first, without O_CREAT. Only "does not exist" leads on
                // to creation; any other error ends the call.
                os = open_beneath(base->os, path, flags, 0);
                if (os < 0 && os != -ENOENT) return from_errno(static_cast<int>(-os));
            }
            // Reached directly for an exclusive create, or after the first open found nothing. A
            // dangling link passes the first open as missing and then fails here as existing. The
            // mode 0666 is still reduced by the process's umask.
            if (os < 0) os = open_beneath(base->os, path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        } else {
            os = open_beneath(base->os, path, flags, 0);
        }
        if (os < 0) {
            // Opening a directory for reading without O_DIRECTORY is fine; for writing it is EISDIR.
            return from_errno(static_cast<int>(-os));
        }
        // From here the host descriptor belongs to f, so each early return below closes it.
        auto f = std::make_unique<Fd>();
        f->os = static_cast<int>(os);
        struct stat st {};
        if (fstat(f->os, &st) != 0) return from_errno(errno);
        if (S_ISDIR(st.st_mode)) {
            // A directory request is opened read-only above whatever its rights, so a wish to
            // write one is caught here and not by the host.
            if (want_write) return E::kIsdir;
            f->kind = K::Dir;
        } else if (S_ISREG(st.st_mode)) {
            if (want_dir) return E::kNotdir;
            f->kind = K::File;
            // Non-blocking mode was wanted for the open alone, so it is taken off again for a
            // regular file.
            const int fl = fcntl(f->os, F_GETFL);
            if (fl >= 0) fcntl(f->os, F_SETFL, fl & ~O_NONBLOCK);
        } else {
            return kAcces;  // only regular files and directories are ever opened
        }
        f->readable = want_read;
        // This is what later writes and size changes are tested against, not the rights that
        // fd_fdstat_get reports.
        f->writable = want_write;
        f->flags = static_cast<std::uint16_t>(fdflags & (FD_APPEND | FD_DSYNC | FD_RSYNC | FD_SYNC));
        auto n = new_fd(std::move(f));
        if (!n) return kMfile;
        mem.put<std::uint32_t>(out_ptr, *n);
        return E::kSuccess;
    }

    // Holds the parent descriptor for one call and closes it on every way out. It is passed by
    // pointer, since a copy would close the same descriptor twice.
    struct Resolved {
        int parent = -1;
        std::string last;
        ~Resolved() {
            if (parent >= 0) ::close(parent);
        }
    };

    std::uint32_t resolve(std::uint32_t dirn, std::uint32_t path_ptr, std::uint32_t path_len, Resolved* r,
                          std::string* full = nullptr) {
        Fd* base = nullptr;
        if (auto e = dir_fd(dirn, &base)) return e;
        std::string path;
        if (auto e = read_path(path_ptr, path_len, &path)) return e;
        if (full) *full = path;
        // Only the parent has been opened when this succeeds. The last component may be missing, a
        // link, or a dot name, and the caller has to deal with each.
        return parent_of(base->os, path, &r->parent, &r->last);
    }

    std::uint32_t path_create_directory(std::uint32_t dirn, std::uint32_t p, std::uint32_t l) {
        if (auto e = refuse_if_read_only()) return e;
        Resolved r;
        if (auto e = resolve(dirn, p, l, &r)) return e;
        // Both names stand for a directory that is already there.
        if (is_dot(r.last)) return E::kExist;
        return mkdirat(r.parent, r.last.c_str(), 0777) == 0 ? E::kSuccess : from_errno(errno);
    }

    std::uint32_t path_filestat_get(std::uint32_t dirn, std::uint32_t lookup, std::uint32_t p, std::uint32_t l,
                                    std::uint32_t buf) {
        Fd* base = nullptr;
        if (auto e = dir_fd(dirn, &base)) return e;
        std::string path;
        if (auto e = read_path(p, l, &path)) return e;
        // O_PATH gets a handle without needing read permission and without opening a device or
        // FIFO for real. Together with O_NOFOLLOW it describes a link itself, not its target.
        const int h = open_beneath(base->os, path, O_PATH | ((lookup & LOOKUP_FOLLOW) ? 0 : O_NOFOLLOW), 0);
        if (h < 0) return from_errno(-h);
        struct stat st {};
        const int r = fstatat(static_cast<int>(h), "", &st, AT_EMPTY_PATH);
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(static_cast<int>(h));
        if (r != 0) return from_errno(err);
        return put_filestat(mem, buf, st) ? E::kSuccess : E::kFault;
    }

    std::uint32_t path_filestat_set_times(std::uint32_t dirn, std::uint32_t lookup, std::uint32_t p, std::uint32_t l,
                                          std::uint64_t atim, std::uint64_t mtim, std::uint32_t fst) {
        if (auto e = refuse_if_read_only()) return e;
        timespec ts[2]{};
        if (!make_times(atim, mtim, fst, ts)) return E::kInval;
        if (lookup & LOOKUP_FOLLOW) {
            // Follow links only as openat2 does, beneath the workspace.
            Fd* base = nullptr;
            if (auto e = dir_fd(dirn, &base)) return e;
            std::string path;
            if (auto e = read_path(p, l, &path)) return e;
            // A descriptor opened with O_PATH would not do here, because futimens refuses it. That
            // is why the file is opened for reading, without blocking on a FIFO.
            const int h = open_beneath(base->os, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
            if (h < 0) return from_errno(-h);
            const int r = futimens(static_cast<int>(h), ts);
            const int err = errno;
            ::close(static_cast<int>(h));
            return r == 0 ? E::kSuccess : from_errno(err);
        }
        Resolved r;
        if (auto e = resolve(dirn, p, l, &r)) return e;
        // ".." would stamp the directory above the resolved parent. "." is let through, as it
        // names the parent itself.
        if (r.last == "..") return kAcces;
        // Changes the link itself if the last component is one; the parent was already resolved
        // beneath the base directory.
        return utimensat(r.parent, r.last.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? E::kSuccess : from_errno(errno);
    }

    std::uint32_t path_link(std::uint32_t old_dir, std::uint32_t, std::uint32_t op, std::uint32_t ol,
                            std::uint32_t new_dir, std::uint32_t np, std::uint32_t nl) {
        if (auto e = refuse_if_read_only()) return e;
        // The source is never followed: a link out of the workspace must not become a hard link in it.
        Resolved from, to;
        if (auto e = resolve(old_dir, op, ol, &from)) return e;
        if (auto e = resolve(new_dir, np, nl, &to)) return e;
        // Refused before the host call, as directories cannot be hard-linked.
        if (is_dot(from.last) || is_dot(to.last)) return kPerm;
        // Flags of 0 make linkat take a symbolic link as it is. AT_SYMLINK_FOLLOW would let the
        // host follow it without confinement.
        return linkat(from.parent, from.last.c_str(), to.parent, to.last.c_str(), 0) == 0 ? E::kSuccess
                                                                                          : from_errno(errno);
    }

    std::uint32_t path_readlink(std::uint32_t dirn, std::uint32_t p, std::uint32_t l, std::uint32_t buf,
                                std::uint32_t len, std::uint32_t used_ptr) {
        Resolved r;
        if (auto e = resolve(dirn, p, l, &r)) return e;
        if (!mem.ok(buf, len) || !mem.ok(used_ptr, 4)) return E::kFault;
        if (is_dot(r.last)) return E::kInval;
        // The target is written straight into the guest's buffer, without a NUL, and cut at len
        // without an error. A count equal to len may therefore mean that there was more.
        const ssize_t n = readlinkat(r.parent, r.last.c_str(), reinterpret_cast<char*>(mem.at(buf)), len);
        if (n < 0) return from_errno(errno);
        mem.put<std::uint32_t>(used_ptr, static_cast<std::uint32_t>(n));
        return E::kSuccess;
    }

    std::uint32_t path_remove_directory(std::uint32_t dirn, std::uint32_t p, std::uint32_t l) {
        if (auto e = refuse_if_read_only()) return e;
        Resolved r;
        if (auto e = resolve(dirn, p, l, &r)) return e;
        // The two dot names get different errors, the same ones that rmdir gives for them.
        if (r.last == ".") return E::kInval;
        if (r.last == "..") return kNotempty;
        return unlinkat(r.parent, r.last.c_str(), AT_REMOVEDIR) == 0 ? E::kSuccess : from_errno(errno);
    }

    std::uint32_t path_rename(std::uint32_t old_dir, std::uint32_t op, std::uint32_t ol, std::uint32_t new_dir,
                              std::uint32_t np, std::uint32_t nl) {
        if (auto e = refuse_if_read_only()) return e;
        // Two parents are held at once, since source and target may lie beneath different
        // directory descriptors. Both close on every return.
        Resolved from, to;
        if (auto e = resolve(old_dir, op, ol, &from)) return e;
        if (auto e = resolve(new_dir, np, nl, &to)) return e;
        if (is_dot(from.last) || is_dot(to.last)) return kBusy;
        // An existing target is replaced in one step, following the rules of the host's rename.
        return renameat(from.parent, from.last.c_str(), to.parent, to.last.c_str()) == 0 ? E::kSuccess
                                                                                         : from_errno(errno);
    }

    std::uint32_t path_symlink(std::uint32_t op, std::uint32_t ol, std::uint32_t dirn, std::uint32_t np,
                               std::uint32_t nl) {
        if (auto e = refuse_if_read_only()) return e;
        std::string target;
        if (!mem.ok(op, ol)) return E::kFault;
        // The target is stored as text and not resolved, so it may name a place outside the
        // workspace. The limit applies when a link is followed, because open_beneath does the
        // following.
        target.assign(reinterpret_cast<const char*>(mem.at(op)), ol);
        if (target.find('\0') != std::string::npos) return E::kInval;
        Resolved r;
        if (auto e = resolve(dirn, np, nl, &r)) return e;
        if (is_dot(r.last)) return E::kExist;
        return symlinkat(target.c_str(), r.parent, r.last.c_str()) == 0 ? E::kSuccess : from_errno(errno);
    }

    std::uint32_t path_unlink_file(std::uint32_t dirn, std::uint32_t p, std::uint32_t l) {
        if (auto e = refuse_if_read_only()) return e;
        Resolved r;
        if (auto e = resolve(dirn, p, l, &r)) return e;
        // Refused as directories. Directories go through path_remove_directory, and with flags 0
        // the host refuses to unlink one here.
        if (is_dot(r.last)) return E::kIsdir;
        return unlinkat(r.parent, r.last.c_str(), 0) == 0 ? E::kSuccess : from_errno(errno);
    }

    // ---- poll, process ----

    // Fails the guest's call (ok == false) when a wait would pass the deadline.
    std::uint32_t poll_oneoff(std::uint32_t in, std::uint32_t out, std::uint32_t nsubs, std::uint32_t nevents_ptr,
                              bool* ok, std::string* failure) {
        if (nsubs == 0) return E::kInval;
        // Checks the whole input and output arrays once, with 64-bit products, so the reads and
        // writes below need no tests of their own.
        if (!mem.ok(in, std::uint64_t(nsubs) * 48) || !mem.ok(out, std::uint64_t(nsubs) * 32) ||
            !mem.ok(nevents_ptr, 4))
            return E::kFault;
        using clock = std::chrono::steady_clock;
        struct Ev {
            std::uint64_t userdata;
            std::uint16_t error;
            std::uint8_t type;
            std::uint64_t nbytes;
        };
        std::vector<Ev> ready;
        std::optional<clock::time_point> wake;
        std::optional<std::size_t> wake_index;
        // Each clock subscription with its wake time. They are kept apart from the finished events
        // because a timer becomes an event only if it is due at the end.
        std::vector<std::pair<std::uint64_t, clock::time_point>> timers;
        for (std::uint32_t i = 0; i < nsubs; ++i) {
            const std::uint64_t s = in + 48ull * i;
            std::uint64_t userdata = 0;
            std::uint8_t tag = 0;
            mem.get(s, &userdata);
            mem.get(s + 8, &tag);
            if (tag == 0) {
                std::uint32_t id = 0;
                std::uint64_t timeout = 0;
                std::uint16_t flags = 0;
                mem.get(s + 16, &id);
                mem.get(s + 24, &timeout);
                mem.get(s + 40, &flags);
                clockid_t cid;
                if (!clock_of(id, &cid)) {
                    // A bad clock gives an error event for this one subscription and not a failed
                    // call. It also counts as ready, so the call does not sleep.
                    ready.push_back({userdata, static_cast<std::uint16_t>(E::kInval), 0, 0});
                    continue;
                }
                std::uint64_t rel = timeout;
                // Turned into a wait from now: a target of 5 s on a clock that shows 3 s waits 2
                // s, and a target in the past waits 0 instead of wrapping.
                if (flags & 1) {  // absolute time on that clock
                    timespec now{};
                    clock_gettime(cid, &now);
                    const std::uint64_t n = ts_ns(now);
                    rel = timeout > n ? timeout - n : 0;
                }
                // The wait is capped at 365 days, 31536000000000000 ns. That fits a signed 64-bit
                // count with room to spare, so adding it to the present time cannot overflow.
                const auto cap = std::chrono::nanoseconds(std::min<std::uint64_t>(rel, 86400ull * 1000000000ull * 365));
                timers.push_back({userdata, clock::now() + cap});
            } else if (tag == 1 || tag == 2) {
                // Descriptors never cause a wait: each one yields an event at once, with an error
                // where it cannot be used.
                std::uint32_t n = 0;
                mem.get(s + 16, &n);
                Fd* f = fd(n);
                std::uint16_t err = E::kSuccess;
                std::uint64_t nbytes = 0;
                // The order matters: a missing descriptor must be caught before f is used, and
                // stdin before the general tests so that its remaining bytes are counted.
                if (!f)
                    err = E::kBadf;
                else if (tag == 1 && f->kind == K::Stdin)
                    nbytes = c.stdin_.size() - c.stdin_pos_;
                else if (tag == 1 && !f->readable)
                    err = E::kBadf;
                else if (tag == 2 && !f->writable)
                    err = E::kBadf;
                else if (f->kind == K::File && tag == 1) {
                    struct stat st {};
                    // Bytes from the position to the end: size 100 at position 40 gives 60. At or
                    // past the end the count stays 0 and the file is still ready.
                    const off_t pos = lseek(f->os, 0, SEEK_CUR);
                    if (fstat(f->os, &st) == 0 && pos >= 0 && st.st_size > pos)
                        nbytes = static_cast<std::uint64_t>(st.st_size - pos);
                }
                ready.push_back({userdata, err, tag, nbytes});
            } else {
                return E::kInval;
            }
        }
        // Sleeps only when nothing is ready. One finished event is enough to return at once, and
        // then just the timers already due are added.
        if (ready.empty() && !timers.empty()) {
            auto first = std::min_element(timers.begin(), timers.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
            const auto deadline = c.options_.deadline;
            // The earliest timer lies beyond the run's deadline, so the guest could not go on in
            // time. It waits up to the deadline and the call then fails.
            if (first->second > deadline) {
                // sleep_until may return at exactly the deadline. The loop after it waits until
                // the clock is past it, so a later test for "after the deadline" also holds.
                std::this_thread::sleep_until(deadline);
                while (clock::now() <= deadline) std::this_thread::yield();
                *ok = false;
                *failure = "deadline passed while the guest waited";
                return E::kSuccess;
            }
            // Waits for the earliest timer alone; others that fall due by then are picked up
            // below.
            std::this_thread::sleep_until(first->second);
        }
        // One reading serves all timers, so those with equal or near wake times are reported
        // together. Each becomes an event of type 0 without an error.
        const auto now = clock::now();
        for (const auto& t : timers)
            if (t.second <= now) ready.push_back({t.first, 0, 0, 0});
        std::uint32_t count = 0;
        // All subscriptions were read before the first event is written, so the guest may let the
        // two arrays overlap.
        for (const auto& e : ready) {
            const std::uint64_t o = out + 32ull * count;
            mem.zero(o, 32);
            mem.put<std::uint64_t>(o, e.userdata);
            mem.put<std::uint16_t>(o + 8, e.error);
            mem.put_u8(o + 10, e.type);
            mem.put<std::uint64_t>(o + 16, e.nbytes);
            // Each subscription adds at most one event, so count cannot go past the nsubs slots
            // checked above.
            if (++count == nsubs) break;
        }
        mem.put<std::uint32_t>(nevents_ptr, count);
        return E::kSuccess;
    }
};

namespace {

using A = const std::uint64_t*;

// Rebuilds the typed state from the engine's untyped pointer and the memory view of this call. The
// casts to void only silence warnings in bodies that leave a name unused.
#define WASI_CTX                                               \
    WasiCalls w{*static_cast<WasiContext*>(ctx), Mem{memory}}; \
    (void)w;                                                   \
    (void)args;                                                \
    (void)failure;

// Gives each WASI function the signature the engine expects. It always returns true: a WASI error
// is a normal result for the guest in *result and does not end the run.
template <std::uint32_t (*F)(WasiCalls&, A)>
bool plain(void* ctx, engine::GuestMemory memory, A args, std::uint32_t* result, std::string* failure) {
    WASI_CTX
    *result = F(w, args);
    return true;
}

// Arguments arrive in 64-bit slots; this takes the low half for those that are 32 bits wide.
std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// Defines name##_impl, which unpacks the slots for one call. The expression is variadic so that
// commas in it survive the macro.
#define CALL(name, ...)                            \
    std::uint32_t name##_impl(WasiCalls& w, A a) { \
        (void)w;                                   \
        (void)a;                                   \
        return __VA_ARGS__;                        \
    }

// The indexes follow the guest's full parameter list, and gaps are parameters that are ignored:
// clock_time_get skips the precision in a[1], fd_advise the range in a[1] and a[2], and path_open
// the inheriting rights in a[6].
CALL(args_get, w.args_get(u32(a[0]), u32(a[1])))
CALL(args_sizes_get, w.args_sizes_get(u32(a[0]), u32(a[1])))
CALL(environ_get, E::kSuccess)
CALL(environ_sizes_get, w.environ_sizes_get(u32(a[0]), u32(a[1])))
CALL(clock_res_get, w.clock_res_get(u32(a[0]), u32(a[1])))
CALL(clock_time_get, w.clock_time_get(u32(a[0]), u32(a[2])))
CALL(fd_advise, w.fd_advise(u32(a[0]), u32(a[3])))
CALL(fd_allocate, w.fd_allocate(u32(a[0]), a[1], a[2]))
CALL(fd_close, w.fd_close(u32(a[0])))
CALL(fd_datasync, w.fd_sync(u32(a[0]), true))
CALL(fd_fdstat_get, w.fd_fdstat_get(u32(a[0]), u32(a[1])))
CALL(fd_fdstat_set_flags, w.fd_fdstat_set_flags(u32(a[0]), u32(a[1])))
CALL(fd_fdstat_set_rights, w.fd_fdstat_set_rights(u32(a[0])))
CALL(fd_filestat_get, w.fd_filestat_get(u32(a[0]), u32(a[1])))
CALL(fd_filestat_set_size, w.fd_filestat_set_size(u32(a[0]), a[1]))
CALL(fd_filestat_set_times, w.fd_filestat_set_times(u32(a[0]), a[1], a[2], u32(a[3])))
CALL(fd_pread, w.fd_pread(u32(a[0]), u32(a[1]), u32(a[2]), a[3], u32(a[4])))
CALL(fd_prestat_get, w.fd_prestat_get(u32(a[0]), u32(a[1])))
CALL(fd_prestat_dir_name, w.fd_prestat_dir_name(u32(a[0]), u32(a[1]), u32(a[2])))
CALL(fd_pwrite, w.fd_pwrite(u32(a[0]), u32(a[1]), u32(a[2]), a[3], u32(a[4])))
CALL(fd_read, w.fd_read(u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3])))
CALL(fd_readdir, w.fd_readdir(u32(a[0]), u32(a[1]), u32(a[2]), a[3], u32(a[4])))
CALL(fd_renumber, w.fd_renumber(u32(a[0]), u32(a[1])))
CALL(fd_seek, w.fd_seek(u32(a[0]), a[1], u32(a[2]), u32(a[3])))
CALL(fd_sync, w.fd_sync(u32(a[0]), false))
CALL(fd_tell, w.fd_tell(u32(a[0]), u32(a[1])))
CALL(fd_write, w.fd_write(u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3])))
CALL(path_create_directory, w.path_create_directory(u32(a[0]), u32(a[1]), u32(a[2])))
CALL(path_filestat_get, w.path_filestat_get(u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3]), u32(a[4])))
CALL(path_filestat_set_times,
     w.path_filestat_set_times(u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3]), a[4], a[5], u32(a[6])))
CALL(path_link, w.path_link(u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3]), u32(a[4]), u32(a[5]), u32(a[6])))
CALL(path_open, w.path_open(u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3]), u32(a[4]), a[5], u32(a[7]), u32(a[8])))
CALL(path_readlink, w.path_readlink(u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3]), u32(a[4]), u32(a[5])))
CALL(path_remove_directory, w.path_remove_directory(u32(a[0]), u32(a[1]), u32(a[2])))
CALL(path_rename, w.path_rename(u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3]), u32(a[4]), u32(a[5])))
CALL(path_symlink, w.path_symlink(u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3]), u32(a[4])))
CALL(path_unlink_file, w.path_unlink_file(u32(a[0]), u32(a[1]), u32(a[2])))
CALL(proc_raise, E::kNosys)
CALL(sched_yield, (std::this_thread::yield(), E::kSuccess))
CALL(random_get, w.random_get(u32(a[0]), u32(a[1])))
CALL(not_supported, E::kNotsup)

bool poll_oneoff_fn(void* ctx, engine::GuestMemory memory, A args, std::uint32_t* result, std::string* failure) {
    // The one errno-returning call that is not wrapped by plain, because it must also be able to
    // end the run.
    WASI_CTX
    bool ok = true;
    *result = w.poll_oneoff(u32(args[0]), u32(args[1]), u32(args[2]), u32(args[3]), &ok, failure);
    return ok;
}

bool proc_exit_fn(void* ctx, engine::GuestMemory memory, A args, std::uint32_t* result, std::string* failure) {
    // The macro already ends with a semicolon, so what follows is a statement of its own that
    // marks result as unused. This import returns nothing to the guest.
    WASI_CTX(void) result;
    const std::uint32_t status = u32(args[0]);
    // Recorded before the call fails, since the failure text alone is no reliable sign. The status
    // tells a wanted exit from a real error, and drive_call treats status 0 as a success.
    w.set_exit(status);
    *failure = "wasm exited with status " + std::to_string(status);
    // False unwinds the guest even for status 0, as proc_exit must not return to it.
    return false;
}

// In the signature strings "i" is a 32-bit and "I" a 64-bit integer, one letter for each slot. An
// empty result string means that the function returns nothing.
#define IMPORT(name, params, results, fn) \
    { "wasi_snapshot_preview1", #name, params, results, fn }
// For the common case: the function name also selects its _impl, and the one result is the errno.
#define PLAIN(name, params) IMPORT(name, params, "i", &plain<&name##_impl>)

// Each parameter string must agree with the indexes used in the CALL lines: fd_seek is "iIii", so
// its 64-bit offset is a[1]. The socket functions are present so that modules importing them find
// them, and each call answers "not supported".
const engine::HostImport kImports[] = {
    PLAIN(args_get, "ii"),
    PLAIN(args_sizes_get, "ii"),
    PLAIN(environ_get, "ii"),
    PLAIN(environ_sizes_get, "ii"),
    PLAIN(clock_res_get, "ii"),
    PLAIN(clock_time_get, "iIi"),
    PLAIN(fd_advise, "iIIi"),
    PLAIN(fd_allocate, "iII"),
    PLAIN(fd_close, "i"),
    PLAIN(fd_datasync, "i"),
    PLAIN(fd_fdstat_get, "ii"),
    PLAIN(fd_fdstat_set_flags, "ii"),
    PLAIN(fd_fdstat_set_rights, "iII"),
    PLAIN(fd_filestat_get, "ii"),
    PLAIN(fd_filestat_set_size, "iI"),
    PLAIN(fd_filestat_set_times, "iIIi"),
    PLAIN(fd_pread, "iiiIi"),
    PLAIN(fd_prestat_get, "ii"),
    PLAIN(fd_prestat_dir_name, "iii"),
    PLAIN(fd_pwrite, "iiiIi"),
    PLAIN(fd_read, "iiii"),
    PLAIN(fd_readdir, "iiiIi"),
    PLAIN(fd_renumber, "ii"),
    PLAIN(fd_seek, "iIii"),
    PLAIN(fd_sync, "i"),
    PLAIN(fd_tell, "ii"),
    PLAIN(fd_write, "iiii"),
    PLAIN(path_create_directory, "iii"),
    PLAIN(path_filestat_get, "iiiii"),
    PLAIN(path_filestat_set_times, "iiiiIIi"),
    PLAIN(path_link, "iiiiiii"),
    PLAIN(path_open, "iiiiiIIii"),
    PLAIN(path_readlink, "iiiiii"),
    PLAIN(path_remove_directory, "iii"),
    PLAIN(path_rename, "iiiiii"),
    PLAIN(path_symlink, "iiiii"),
    PLAIN(path_unlink_file, "iii"),
    IMPORT(poll_oneoff, "iiii", "i", &poll_oneoff_fn),
    IMPORT(proc_exit, "i", "", &proc_exit_fn),
    PLAIN(proc_raise, "i"),
    PLAIN(sched_yield, ""),
    PLAIN(random_get, "ii"),
    IMPORT(sock_accept, "iii", "i", &plain<&not_supported_impl>),
    IMPORT(sock_recv, "iiiiii", "i", &plain<&not_supported_impl>),
    IMPORT(sock_send, "iiiii", "i", &plain<&not_supported_impl>),
    IMPORT(sock_shutdown, "ii", "i", &plain<&not_supported_impl>),
};

}  // namespace

// The span refers to a static array, so callers may keep it for as long as the program runs.
std::span<const engine::HostImport> wasi_imports() { return kImports; }

}  // namespace halvenor::wasm
