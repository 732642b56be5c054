// Workspace path rules. The lexical layer refuses absolute, rooted, drive-relative and parent forms
// without touching the disk; both "/" and "\" separate. The containment check compares canonical
// forms. These give the error texts; the file access itself is confined again at the moment of use
// (detail/beneath.h), so a link swapped in between never lets an operation out.
//
// Canonical forms cost a readlink per component. The common cases are decided by one openat2 below
// the root's descriptor instead (probe below), with exactly the outcome the stat and the canonical
// comparison would give; every other case takes the canonical path.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>

#include "platform/confined.h"
#include "platform/utf8.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace fs = std::filesystem;

Result<std::vector<std::string>> normalize_relative_path(std::string_view path) {
    const auto refuse = [&] { return fail(KernelError::path_escape(std::string(path))); };
    if (path.find('\0') != std::string_view::npos) return refuse();
    const std::string_view t = platform::trim_white_space(path);
    if (t.empty() || t == "." || t == "/") return std::vector<std::string>{};
    // Rooted and Windows-absolute forms ("/x", "\x", "//server/share", "\\?\...") all begin with a
    // separator; drive forms ("C:\x", "C:x") and any name whose second character is ':' are refused.
    if (t.front() == '/' || t.front() == '\\') return refuse();
    const std::size_t first = platform::utf8_char_len(t, 0);
    if (first < t.size() && t[first] == ':') return refuse();
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= t.size()) {
        std::size_t end = t.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = t.size();
        std::string_view c = t.substr(start, end - start);
        if (c == "..") return refuse();
        if (!c.empty() && c != ".") parts.emplace_back(c);
        start = end + 1;
    }
    return parts;
}

namespace {

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
    fs::path p = root;
    for (const auto& c : parts) p /= c;
    return p;
}

bool exists_following(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// What one lookup below root tells about the path of the first n components.
enum class Probe {
    Inside,   // it exists (stat would succeed) and its canonical form lies inside root
    Missing,  // a component is missing or not a directory (stat would fail)
    Unsure,   // anything else: a link that leads out or is absolute, no openat2, no permission, ...
};

// openat2 with RESOLVE_BENEATH follows a link only while the walk stays below root: success means
// the path resolves, links included, to something inside root, which is what the canonical
// comparison asks. It refuses absolute links and ".." above root even where the canonical form
// would come back inside, so those cases are Unsure, never a verdict.
Probe probe(int rootfd, const std::vector<std::string>& parts, std::size_t n) {
    std::string rel;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) rel.push_back('/');
        rel += parts[i];
    }
    const char* target = rel.empty() ? "." : rel.c_str();
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, rootfd, target, &how, sizeof how);
    } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return Probe::Inside;
    }
    return errno == ENOENT || errno == ENOTDIR ? Probe::Missing : Probe::Unsure;
}

bool starts_with_components(const fs::path& target, const fs::path& root) {
    auto t = target.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++t) {
        if (r->empty()) continue;  // a trailing separator of root
        if (t == target.end() || *t != *r) return false;
    }
    return true;
}

}  // namespace

Result<void> Vfs::check_within_root(const fs::path& target) const {
    std::error_code ec;
    fs::path croot = fs::canonical(root_, ec);
    if (ec) croot = root_;
    fs::path ctarget = fs::canonical(target, ec);
    if (ec) ctarget = target;
    if (!starts_with_components(ctarget, croot)) return fail(KernelError::path_escape(target.string()));
    return {};
}

Result<fs::path> Vfs::resolve_workspace_path(std::string_view path) const {
    auto parts = normalize_relative_path(path);
    if (!parts) return fail(parts.error());
    fs::path joined = join(root_, *parts);
    if (platform::Fd root(platform::open_dir_path(root_.string())); root.ok()) {
        switch (probe(root.get(), *parts, parts->size())) {
            case Probe::Inside:
                return joined;
            case Probe::Missing:
                return fail(KernelError::not_found(std::string(path)));
            case Probe::Unsure:
                break;
        }
    }
    if (!exists_following(joined)) return fail(KernelError::not_found(std::string(path)));
    if (auto ok = check_within_root(joined); !ok) return fail(ok.error());
    return joined;
}

Result<fs::path> Vfs::resolve_for_write(std::string_view path) const {
    auto parts = normalize_relative_path(path);
    if (!parts) return fail(parts.error());
    fs::path joined = join(root_, *parts);
    // The target, else its nearest existing ancestor, must be inside; root itself always is.
    if (platform::Fd root(platform::open_dir_path(root_.string())); root.ok()) {
        for (std::size_t n = parts->size();; --n) {
            const Probe p = probe(root.get(), *parts, n);
            if (p == Probe::Inside) return joined;
            if (p == Probe::Unsure || n == 0) break;
        }
    }
    if (exists_following(joined)) {
        if (auto ok = check_within_root(joined); !ok) return fail(ok.error());
        return joined;
    }
    for (std::size_t n = parts->size(); n-- > 0;) {
        fs::path ancestor = join(root_, std::vector<std::string>(parts->begin(), parts->begin() + n));
        if (exists_following(ancestor)) {
            if (auto ok = check_within_root(ancestor); !ok) return fail(ok.error());
            break;
        }
    }
    return joined;
}

Result<std::string> Vfs::relative_path(const fs::path& absolute) const {
    auto a = absolute.begin();
    for (auto r = root_.begin(); r != root_.end(); ++r) {
        if (r->empty()) continue;
        if (a == absolute.end() || *a != *r) return fail(KernelError::path_escape(absolute.string()));
        ++a;
    }
    std::string rel;
    for (; a != absolute.end(); ++a) {
        if (a->empty()) continue;
        if (!rel.empty()) rel.push_back('/');
        rel += platform::utf8_lossy(a->native());
    }
    return rel;
}

}  // namespace halvenor::vfs
