#include "adapters/stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "platform/uuid.h"
#include "vfs/workspace.h"

namespace halvenor::adapters {

namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return fd >= 0; }
};

Result<void> make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(KernelError::io_errno(ec.value()));
    return {};
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd.ok()) return fail(KernelError::io_errno(errno));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(KernelError::io_errno(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Copies an open regular file to a new file at dest.
Result<void> copy_fd(int src, const fs::path& dest) {
    Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!out.ok()) return fail(KernelError::io_errno(errno));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(KernelError::io_errno(errno));
        if (n == 0) return {};
        std::string_view rest(buf, static_cast<std::size_t>(n));
        while (!rest.empty()) {
            const ssize_t w = ::write(out.fd, rest.data(), rest.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(KernelError::io_errno(errno));
            rest.remove_prefix(static_cast<std::size_t>(w));
        }
    }
}

// Visits every regular file below the directory open at dirfd, in listing order, without
// following links; unreadable entries are skipped. The visitor's error stops the walk.
using Visit = std::function<Result<void>(const fs::path& rel, int parent_fd, const char* name)>;

Result<void> walk(int dirfd, const fs::path& rel, const Visit& visit) {
    const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return {};
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return {};
    }
    std::vector<std::pair<std::string, bool>> entries;  // name, is directory
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode))
            entries.emplace_back(name, true);
        else if (S_ISREG(st.st_mode))
            entries.emplace_back(name, false);
    }
    ::closedir(dir);
    for (const auto& [name, is_dir] : entries) {
        if (is_dir) {
            Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.ok()) continue;
            if (auto r = walk(sub.fd, rel / name, visit); !r) return r;
        } else if (auto r = visit(rel / name, dirfd, name.c_str()); !r) {
            return r;
        }
    }
    return {};
}

Result<void> walk_tree(const fs::path& root, const Visit& visit) {
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return {};
    return walk(fd.fd, {}, visit);
}

// Opens host_path (below run_dir) component by component, following no link; -errno on failure.
int open_below(const fs::path& run_dir, const fs::path& host_path, int flags) {
    const fs::path rel = host_path.lexically_relative(run_dir);
    if (rel.empty() || *rel.begin() == "..") return -ENOENT;
    Fd cur(::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.ok()) return -errno;
    std::vector<fs::path> parts(rel.begin(), rel.end());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == ".") continue;
        Fd next(::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return -errno;
        cur = std::move(next);
    }
    const int fd = ::openat(cur.fd, parts.back().c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

std::string slashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

fs::path join_parts(const fs::path& base, const std::vector<std::string>& parts) {
    fs::path p = base;
    for (const auto& c : parts) p /= c;
    return p;
}

}  // namespace

// A run directory is the run's alone: made fresh (never one that is already there) and closed to
// every other user, as are the files staged into it.
Result<void> make_private_dir(const fs::path& dir) {
    if (auto ok = make_dirs(dir.parent_path()); !ok) return ok;
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(KernelError::io_errno(errno));
    return {};
}

Result<fs::path> create_run_dir(const fs::path& base) {
    fs::path dir = base / ("run-" + platform::uuid_v4());
    if (auto ok = make_private_dir(dir); !ok) return fail(ok.error());
    return dir;
}

Result<std::pair<fs::path, fs::path>> create_browser_run_dir() {
    std::string simple;
    for (char c : platform::uuid_v4())
        if (c != '-') simple.push_back(c);
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    fs::path dir = tmp / ("hvn" + simple.substr(0, 10));
    if (auto ok = make_private_dir(dir); !ok) return fail(ok.error());
    fs::path profile = dir / "p";
    if (auto ok = make_private_dir(profile); !ok) {
        remove_run_dir(dir);
        return fail(ok.error());
    }
    return std::pair{dir, profile};
}

Result<fs::path> stage_input(const fs::path& run_dir, vfs::Vfs& vfs, const std::string& workspace_path) {
    auto parts = vfs::normalize_relative_path(workspace_path);
    if (!parts) return fail(parts.error());
    const fs::path host = join_parts(run_dir, *parts);
    if (auto ok = make_dirs(host.parent_path()); !ok) return fail(ok.error());
    auto bytes = vfs.read_file_capped(workspace_path);
    if (!bytes) return fail(bytes.error());
    if (auto ok = write_file(host, *bytes); !ok) return fail(ok.error());
    return host;
}

Result<void> stage_workspace(const fs::path& run_dir, vfs::Vfs& vfs) {
    return walk_tree(vfs.root(), [&](const fs::path& rel, int parent_fd, const char* name) -> Result<void> {
        const fs::path dest = run_dir / rel;
        if (auto ok = make_dirs(dest.parent_path()); !ok) return ok;
        Fd src(::openat(parent_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!src.ok()) return fail(KernelError::io_errno(errno));
        struct stat st {};
        if (::fstat(src.fd, &st) != 0) return fail(KernelError::io_errno(errno));
        if (!S_ISREG(st.st_mode)) return {};  // swapped for something else since the listing
        return copy_fd(src.fd, dest);
    });
}

bool is_run_file(const fs::path& run_dir, const fs::path& host_path) {
    Fd fd(open_below(run_dir, host_path, O_RDONLY));
    if (!fd.ok()) return false;
    struct stat st {};
    return ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::uint64_t> import_output(vfs::Vfs& vfs, const fs::path& run_dir, const fs::path& host_path,
                                    const std::string& workspace_path, std::uint64_t max_bytes) {
    Fd fd(open_below(run_dir, host_path, O_RDONLY));
    // Whatever cannot be reached counts as not produced, a link included.
    if (!fd.ok()) return fail(KernelError::not_found("adapter output missing: " + host_path.string()));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail(KernelError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(KernelError::io_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(KernelError::io_errno(EINVAL));
    const auto too_big = [&] {
        return fail(KernelError::limit_exceeded("adapter output exceeds " + std::to_string(max_bytes) + " bytes"));
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_big();
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(KernelError::io_errno(errno));
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes) return too_big();  // it grew while we read
    }
    if (auto ok = vfs.write_workspace_file(workspace_path, bytes); !ok) return fail(ok.error());
    return bytes.size();
}

Result<std::vector<std::string>> import_outputs(const fs::path& run_dir, vfs::Vfs& vfs,
                                                const std::vector<std::string>& paths, std::uint64_t max_bytes) {
    std::vector<std::string> recorded;
    for (const auto& p : paths) {
        auto parts = vfs::normalize_relative_path(p);
        if (!parts) return fail(parts.error());
        const fs::path host = join_parts(run_dir, *parts);
        if (!is_run_file(run_dir, host)) continue;
        if (auto ok = import_output(vfs, run_dir, host, p, max_bytes); !ok) return fail(ok.error());
        recorded.push_back(slashes(p));
    }
    return recorded;
}

std::vector<fs::path> list_run_files(const fs::path& run_dir) {
    std::vector<fs::path> out;
    (void)walk_tree(run_dir, [&](const fs::path& rel, int, const char*) -> Result<void> {
        out.push_back(run_dir / rel);
        return {};
    });
    return out;
}

void remove_run_dir(const fs::path& run_dir) {
    std::error_code ec;
    fs::remove_all(run_dir, ec);
}

}  // namespace halvenor::adapters
