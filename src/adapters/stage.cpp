/*
 * Makes run directories, copies workspace files into them, and brings results back through the
 * Vfs. Staging and importing name files relative to an opened directory and follow no links, so a
 * link planted in the run directory does not lead a copy elsewhere. A caller first creates a
 * directory, then stages inputs, and after the program has ended checks and imports its files.
 * Removal is left to the caller, except when a browser directory is only half made. No state is
 * kept between calls; the directory path ties them together.
 */
#include "adapters/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "platform/confined.h"
#include "platform/uuid.h"
#include "vfs/workspace.h"

namespace halvenor::adapters {

namespace fs = std::filesystem;

namespace {

Result<void> make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(KernelError::io_errno(ec.value()));
    return {};
}

// Creates (or truncates) the file at `parts` below the run directory, making its directories on the
// way; no link is followed.
Result<platform::Fd> create_below(const fs::path& run_dir, const std::vector<std::string>& parts) {
    // parts must not be empty, since the last element is the file name. For {"a", "b", "c.txt"}
    // the directories a and b are opened or made, and c.txt is then opened relative to b. A failed
    // Fd carries the negative errno, which is why get() is passed on as the error.
    platform::Fd root(platform::open_dir_path(run_dir.string()));
    if (!root.ok()) return fail(platform::fs_error(root.get()));
    platform::Fd dir(platform::open_or_make_dirs(root.get(), {parts.begin(), parts.end() - 1}));
    if (!dir.ok()) return fail(platform::fs_error(dir.get()));
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO of that name
    // from hanging the open.
    platform::Fd fd(
        ::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd.ok()) return fail(platform::fs_error(-errno));
    return fd;
}

// Visits every regular file below `root`, in walk order, links not followed; unreadable entries are
// skipped. The visitor's error stops the walk.
using Visit = std::function<Result<void>(int root_fd, const std::string& rel)>;

Result<void> walk_files(const fs::path& root, const Visit& visit) {
    platform::Fd fd(platform::open_dir_path(root.string()));
    // A root that cannot be opened counts as a tree without files, not as an error.
    if (!fd.ok()) return {};
    Result<void> out;
    platform::walk_tree(fd.get(), [&](const platform::WalkItem& item) {
        // Returning true goes on with the walk and false ends it, so out holds the first error or
        // the last success.
        if (!S_ISREG(item.st.st_mode)) return true;
        out = visit(fd.get(), item.rel);
        return out.has_value();
    });
    return out;
}

// Opens host_path (below run_dir) following no link; -errno on failure.
int open_below(const fs::path& run_dir, const fs::path& host_path, int flags) {
    // The textual check turns away paths outside the run directory before anything is opened. The
    // descriptor returned belongs to the caller, who wraps it in an Fd.
    const fs::path rel = host_path.lexically_relative(run_dir);
    if (rel.empty() || *rel.begin() == "..") return -ENOENT;
    platform::Fd root(platform::open_dir_path(run_dir.string()));
    if (!root.ok()) return root.get();
    // O_NONBLOCK matters because the program may have left a FIFO here; callers check the type
    // with fstat afterwards.
    return platform::open_beneath(root.get(), rel.string(), flags | O_NONBLOCK, platform::Links::None);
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
    // Parents may already exist, but the last directory must not: mkdir fails with EEXIST, where
    // create_directories would accept it.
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
    // The name is "hvn" and ten hex digits, 13 characters in all. If two runs drew the same
    // digits, the second would fail in make_private_dir() instead of sharing the directory.
    fs::path dir = tmp / ("hvn" + simple.substr(0, 10));
    if (auto ok = make_private_dir(dir); !ok) return fail(ok.error());
    fs::path profile = dir / "p";
    if (auto ok = make_private_dir(profile); !ok) {
        // No guard owns the directory yet, so it has to be removed by hand here.
        remove_run_dir(dir);
        return fail(ok.error());
    }
    return std::pair{dir, profile};
}

Result<fs::path> stage_input(const fs::path& run_dir, vfs::Vfs& vfs, const std::string& workspace_path) {
    auto parts = vfs::normalize_relative_path(workspace_path);
    if (!parts) return fail(parts.error());
    const fs::path host = join_parts(run_dir, *parts);
    auto bytes = vfs.read_file_capped(workspace_path);
    if (!bytes) return fail(bytes.error());
    // Must precede create_below(), which needs at least one component. A path that normalizes to
    // nothing means the workspace root, hence EISDIR.
    if (parts->empty()) return fail(platform::fs_error(-EISDIR));
    auto fd = create_below(run_dir, *parts);
    if (!fd) return fail(fd.error());
    if (int rc = platform::write_all(fd->get(), *bytes); rc != 0) return fail(platform::fs_error(rc));
    return host;
}

Result<void> stage_workspace(const fs::path& run_dir, vfs::Vfs& vfs) {
    // The first file that cannot be copied ends the walk and fails the staging; files copied
    // before it stay until the run directory is removed.
    return walk_files(vfs.root(), [&](int root_fd, const std::string& rel) -> Result<void> {
        platform::Fd src(platform::open_beneath(root_fd, rel, O_RDONLY | O_NONBLOCK, platform::Links::None));
        if (!src.ok()) return fail(platform::fs_error(src.get()));
        struct stat st {};
        if (::fstat(src.get(), &st) != 0) return fail(platform::fs_error(-errno));
        if (!S_ISREG(st.st_mode)) return {};  // swapped for something else since the listing
        std::vector<std::string> parts;
        for (const auto& c : fs::path(rel)) parts.push_back(c.string());
        auto dest = create_below(run_dir, parts);
        if (!dest) return fail(dest.error());
        if (int rc = platform::copy_fd(src.get(), dest->get()); rc != 0) return fail(platform::fs_error(rc));
        return {};
    });
}

// False covers a missing file, a directory, a link and a path outside the run directory alike.
bool is_run_file(const fs::path& run_dir, const fs::path& host_path) {
    platform::Fd fd(open_below(run_dir, host_path, O_RDONLY));
    if (!fd.ok()) return false;
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Type and size are checked on the open descriptor, so they describe the file that is then read,
// even if its name is replaced meanwhile. A file of exactly max_bytes passes. The workspace is
// written only after a complete read, so a failed read leaves the old file there.
Result<std::uint64_t> import_output(vfs::Vfs& vfs, const fs::path& run_dir, const fs::path& host_path,
                                    const std::string& workspace_path, std::uint64_t max_bytes) {
    platform::Fd fd(open_below(run_dir, host_path, O_RDONLY));
    // Whatever cannot be reached counts as not produced, a link included.
    if (!fd.ok()) return fail(KernelError::not_found("adapter output missing: " + host_path.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(platform::fs_error(-errno));
    if (S_ISDIR(st.st_mode)) return fail(platform::fs_error(-EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(platform::fs_error(-EINVAL));
    const auto too_big = [&] {
        return fail(KernelError::limit_exceeded("adapter output exceeds " + std::to_string(max_bytes) + " bytes"));
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_big();
    std::string bytes;
    if (int rc = platform::read_all(fd.get(), bytes, max_bytes); rc != 0)
        return rc == -EFBIG ? too_big() : fail(platform::fs_error(rc));  // EFBIG: it grew while we read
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
        // A declared output that was not produced is left out of the result without an error. A
        // path that cannot be normalized, or a failed import, ends the call, with earlier files
        // already written.
        if (!is_run_file(run_dir, host)) continue;
        if (auto ok = import_output(vfs, run_dir, host, p, max_bytes); !ok) return fail(ok.error());
        recorded.push_back(slashes(p));
    }
    return recorded;
}

// The visitor never fails and an unopened root has no files, so the worst case is an empty list.
std::vector<fs::path> list_run_files(const fs::path& run_dir) {
    std::vector<fs::path> out;
    (void)walk_files(run_dir, [&](int, const std::string& rel) -> Result<void> {
        out.push_back(run_dir / rel);
        return {};
    });
    return out;
}

// Errors are dropped because this also runs from a destructor, which must not throw. A directory
// that is already gone is no error.
void remove_run_dir(const fs::path& run_dir) {
    std::error_code ec;
    fs::remove_all(run_dir, ec);
}

}  // namespace halvenor::adapters
