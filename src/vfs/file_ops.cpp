// Operations on single workspace paths. Each resolves the caller's text by the path rules (for the
// error texts), then does its file work through the root's descriptor: reads and deletions may
// follow a link that stays inside, writes follow none. Writes leave the stat cache describing what
// they wrote; blob files are never touched here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/confined.h"
#include "platform/utf8.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace fs = std::filesystem;

namespace {

std::string join_slash(const std::vector<std::string>& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back('/');
        out += parts[i];
    }
    return out;
}

bool is_root_text(std::string_view path) { return path.empty() || path == "." || path == "/"; }

KernelError not_regular(std::string_view path) {
    return KernelError::invalid_argument(std::string(path) + " is not a regular file");
}

}  // namespace

Result<std::string> Vfs::read_file_capped(std::string_view path) {
    auto parts = normalize_relative_path(path);
    if (!parts) return fail(parts.error());
    const std::string rel = join_slash(*parts, parts->size());
    // The open below root is the confinement itself: when it succeeds, the path rules would have
    // passed it too. Only when it fails do the rules run, for their error texts.
    platform::Fd fd;
    const auto open_below = [&](int root) {
        return platform::Fd(platform::open_beneath(root, rel, O_RDONLY | O_NONBLOCK, platform::Links::FollowBeneath));
    };
    if (auto root = held_root_.get(); root.fd) {
        fd = open_below(root.get());
        // A root removed since it was opened holds nothing: look again in what the path names now.
        if (!fd.ok() && !root.fresh)
            if (root = held_root_.reopen(); root.fd) fd = open_below(root.get());
    }
    if (!fd.ok()) {
        auto joined = resolve_workspace_path(path);
        if (!joined) return fail(joined.error());
        platform::Fd root(platform::open_dir_path(root_.string()));
        if (!root.ok()) return fail(KernelError::io_errno(-root.get()));
        fd = platform::Fd(platform::open_beneath(root.get(), rel, O_RDONLY | O_NONBLOCK, platform::Links::FollowBeneath));
        if (!fd.ok()) return fail(platform::fs_error(fd.get(), joined->string()));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(KernelError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(KernelError::invalid_argument(std::string(path) + " is a directory"));
    if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
    if (static_cast<std::uint64_t>(st.st_size) > kReadCap)
        return fail(KernelError::limit_exceeded("file exceeds " + std::to_string(kReadCap) + " byte read cap"));
    std::string bytes;
    if (int rc = platform::read_all_sized(fd.get(), bytes, static_cast<std::uint64_t>(st.st_size)); rc != 0)
        return fail(KernelError::io_errno(-rc));
    platform::close_after_reply(std::move(fd));
    return bytes;
}

Result<std::string> Vfs::read_text(std::string_view path) {
    auto bytes = read_file_capped(path);
    if (!bytes) return bytes;
    if (!platform::is_valid_utf8(*bytes)) return fail(KernelError::invalid_argument("invalid utf-8 sequence"));
    return bytes;
}

namespace {

struct WriteTarget {
    fs::path joined;
    platform::Fd dir;
    std::string name;
    platform::Fd file;
};

// Whether the workspace can hold the path: every name within the file system's limit, and the
// whole within what a path may be, so that the file can be read and removed again later.
bool fits(const fs::path& root, const std::vector<std::string>& parts) {
    std::size_t length = root.native().size();
    for (const auto& c : parts) {
        if (c.size() > NAME_MAX) return false;
        length += c.size() + 1;
    }
    return length < PATH_MAX;
}

// Resolves path for writing and opens its file below the root with `flags`, creating the file, its
// missing parent directories and the root itself, following no link; only a regular file is
// accepted.
Result<WriteTarget> open_for_write(const Vfs& vfs, std::string_view path, int flags) {
    auto joined = vfs.resolve_for_write(path);
    if (!joined) return fail(joined.error());
    auto parts = normalize_relative_path(path);
    if (parts->empty()) return fail(platform::fs_error(-EISDIR));
    if (!fits(vfs.root(), *parts)) return fail(platform::fs_error(-ENAMETOOLONG));
    std::error_code ec;
    fs::create_directories(vfs.root(), ec);
    platform::Fd root(platform::open_dir_path(vfs.root().string()));
    if (!root.ok()) return fail(platform::fs_error(root.get()));
    WriteTarget t{std::move(*joined), platform::Fd(), parts->back(), platform::Fd()};
    t.dir = platform::Fd(platform::open_or_make_dirs(root.get(), {parts->begin(), parts->end() - 1}));
    if (!t.dir.ok()) return fail(platform::fs_error(t.dir.get(), t.joined.string()));
    t.file = platform::Fd(
        ::openat(t.dir.get(), t.name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!t.file.ok()) {
        if (errno == ENXIO) return fail(not_regular(path));
        return fail(platform::fs_error(-errno, t.joined.string()));
    }
    struct stat st;
    if (::fstat(t.file.get(), &st) != 0) return fail(platform::fs_error(-errno));
    if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
    return t;
}

// Puts `bytes` in place of the target's content. A file with other hard links is replaced, never
// written through: the other names may lie outside the workspace.
Result<void> replace_content(WriteTarget& t, std::string_view bytes) {
    struct stat st;
    if (::fstat(t.file.get(), &st) != 0) return fail(platform::fs_error(-errno));
    if (st.st_nlink > 1) {
        if (int rc = platform::write_atomic_at(t.dir.get(), t.name, bytes); rc != 0) return fail(platform::fs_error(rc));
        t.file = platform::Fd(::openat(t.dir.get(), t.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!t.file.ok()) return fail(platform::fs_error(-errno));
        return {};
    }
    // Written over the old content, then cut to its length: freeing the file's blocks first and
    // allocating them anew costs a journal transaction (and a discard where the disk has one)
    // that a rewrite of the same size never needs.
    if (::lseek(t.file.get(), 0, SEEK_SET) != 0) return fail(platform::fs_error(-errno));
    if (int rc = platform::write_all(t.file.get(), bytes); rc != 0) return fail(platform::fs_error(rc));
    if (static_cast<std::uint64_t>(st.st_size) > bytes.size() &&
        ::ftruncate(t.file.get(), static_cast<off_t>(bytes.size())) != 0)
        return fail(platform::fs_error(-errno));
    return {};
}

}  // namespace

Result<void> Vfs::write_workspace_file(std::string_view path, std::string_view content) {
    auto target = open_for_write(*this, path, O_WRONLY);
    if (!target) return fail(target.error());
    std::string hash = put_blob(content);
    if (auto ok = replace_content(*target, content); !ok) return ok;
    return record_written(target->joined, target->file.get(), std::move(hash), content.size());
}

Result<void> Vfs::append_workspace_file(std::string_view path, std::string_view content) {
    auto target = open_for_write(*this, path, O_RDWR);
    if (!target) return fail(target.error());
    // Appends to one workspace run one at a time, so that none loses another's addition.
    std::lock_guard append_lock(append_mutex_);
    struct stat st;
    if (::fstat(target->file.get(), &st) != 0) return fail(platform::fs_error(-errno));
    // The file is streamed, never held: what it holds already is copied (a file with other links,
    // which is replaced) or left in place, and hashed on the way, then the addition follows.
    platform::Sha256 sha;
    std::uint64_t size = 0;
    const auto add = [&](std::string_view chunk) {
        sha.update(chunk);
        size += chunk.size();
    };
    if (st.st_nlink > 1) {
        const auto fill = [&](int out, std::string&) {
            int failure = 0;
            int rc = platform::read_chunks(target->file.get(), [&](std::string_view chunk) {
                add(chunk);
                if (failure == 0) failure = platform::write_all(out, chunk);
            });
            if (rc == 0) rc = failure;
            return rc != 0 ? rc : platform::write_all(out, content);
        };
        if (int rc = platform::write_atomic_batch({{target->dir.get(), target->name, {}, -1, fill}}); rc != 0)
            return fail(platform::fs_error(rc));
        target->file = platform::Fd(
            ::openat(target->dir.get(), target->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!target->file.ok()) return fail(platform::fs_error(-errno));
    } else {
        if (int rc = platform::read_chunks(target->file.get(), add); rc != 0) return fail(platform::fs_error(rc));
        // Written at the end the read found, so that the file holds exactly the bytes hashed.
        if (::ftruncate(target->file.get(), static_cast<off_t>(size)) != 0) return fail(platform::fs_error(-errno));
        if (int rc = platform::write_all(target->file.get(), content); rc != 0) return fail(platform::fs_error(rc));
    }
    sha.update(content);
    return record_written(target->joined, target->file.get(), sha.hex(), size + content.size());
}

Result<void> Vfs::record_written(const fs::path& joined, int fd, std::string hash, std::uint64_t size) {
    auto rel = relative_path(joined);
    if (!rel) return fail(rel.error());
    ready_stat_cache();
    std::lock_guard lock(mutex_);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(platform::fs_error(-errno));
    state_.stat_cache.insert_or_assign(*rel, StatCacheEntry{platform::mtime_ns(st), std::move(hash), size, st.st_ino});
    return {};
}

Result<void> Vfs::delete_path(std::string_view path) {
    ready_stat_cache();
    // A link is removed itself before any resolution: wherever it points, or whether it points
    // anywhere, is none of delete's business.
    if (auto parts = normalize_relative_path(path); parts && !parts->empty()) {
        platform::Fd root(platform::open_dir_path(root_.string()));
        platform::Fd dir(root.ok() ? platform::open_beneath(root.get(), join_slash(*parts, parts->size() - 1),
                                                           O_PATH | O_DIRECTORY, platform::Links::FollowBeneath)
                                   : -EBADF);
        struct stat st;
        if (dir.ok() && ::fstatat(dir.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            if (::unlinkat(dir.get(), parts->back().c_str(), 0) != 0) return fail(platform::fs_error(-errno));
            std::lock_guard lock(mutex_);
            state_.stat_cache.erase(platform::utf8_lossy(join_slash(*parts, parts->size())));
            return {};
        }
    }
    auto joined = resolve_workspace_path(path);
    if (!joined) return fail(joined.error());
    auto parts = normalize_relative_path(path);
    if (parts->empty()) return fail(KernelError::permission_denied("cannot delete workspace root"));
    platform::Fd root(platform::open_dir_path(root_.string()));
    if (!root.ok()) return fail(KernelError::io_errno(-root.get()));
    platform::Fd dir(platform::open_beneath(root.get(), join_slash(*parts, parts->size() - 1), O_PATH | O_DIRECTORY,
                                        platform::Links::FollowBeneath));
    if (!dir.ok()) return fail(platform::fs_error(dir.get(), joined->string()));
    const std::string& name = parts->back();
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(KernelError::io_errno(errno));
    auto rel = relative_path(*joined);
    if (!rel) return fail(rel.error());
    if (S_ISDIR(st.st_mode)) {
        if (int rc = platform::remove_tree_at(dir.get(), name); rc != 0) return fail(KernelError::io_errno(-rc));
        const std::string prefix = *rel + "/";
        std::lock_guard lock(mutex_);
        std::erase_if(state_.stat_cache,
                      [&](const auto& kv) { return kv.first == *rel || kv.first.starts_with(prefix); });
        return {};
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(KernelError::io_errno(errno));
    std::lock_guard lock(mutex_);
    state_.stat_cache.erase(*rel);
    return {};
}

Result<std::vector<FileStat>> Vfs::list_dir(std::string_view path) {
    fs::path dir_path = root_;
    std::string dir_rel;
    if (!is_root_text(path)) {
        auto joined = resolve_workspace_path(path);
        if (!joined) return fail(joined.error());
        dir_path = *joined;
        auto parts = normalize_relative_path(path);
        dir_rel = join_slash(*parts, parts->size());
    }
    const auto not_dir = [&] { return fail(KernelError::invalid_argument(std::string(path) + " is not a directory")); };
    platform::Fd root(platform::open_dir_path(root_.string()));
    if (!root.ok()) return dir_rel.empty() ? not_dir() : fail(KernelError::io_errno(-root.get()));
    platform::Fd dir(
        platform::open_beneath(root.get(), dir_rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK, platform::Links::FollowBeneath));
    if (!dir.ok()) {
        if (dir.get() == -ENOTDIR || dir.get() == -ENOENT) return not_dir();
        return fail(platform::fs_error(dir.get(), dir_path.string()));
    }
    std::vector<platform::DirEntry> entries;
    if (int rc = platform::list_dir_fd(dir.get(), entries); rc != 0) return fail(KernelError::io_errno(-rc));
    std::vector<FileStat> out;
    out.reserve(entries.size());
    const std::string rel_prefix = dir_rel.empty() ? "" : platform::utf8_lossy(dir_rel) + "/";
    for (const auto& e : entries) {
        auto stat = stat_file(dir_path / e.name, rel_prefix + platform::utf8_lossy(e.name));
        if (!stat) return fail(stat.error());
        out.push_back(std::move(*stat));
    }
    std::sort(out.begin(), out.end(), [](const FileStat& a, const FileStat& b) { return a.path < b.path; });
    return out;
}

Result<FileStat> Vfs::stat_path(std::string_view path) {
    if (is_root_text(path)) return stat_file(root_, ".");
    auto joined = resolve_workspace_path(path);
    if (!joined) return fail(joined.error());
    auto parts = normalize_relative_path(path);
    if (parts->empty()) return stat_file(root_, ".");
    auto rel = relative_path(*joined);
    if (!rel) return fail(rel.error());
    return stat_file(*joined, *rel);
}

}  // namespace halvenor::vfs
