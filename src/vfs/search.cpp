// Glob and content search over the live workspace; neither uses the stat cache. Only regular files
// are searched, and nothing is ever opened that could block (FIFOs, devices). A search opens each
// hit by the name the walk found, not by its text through the path rules again, so a name those
// rules read differently (surrounding spaces, a backslash, "x:y", bytes that are not UTF-8) and a
// link that leads nowhere or out are skipped, never a failure of the whole search.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/confined.h"
#include "platform/utf8.h"
#include "vfs/detail/glob.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace {

struct Hit {
    std::string rel;  // as results show it
    std::string raw;  // the bytes on disk
};

Result<std::vector<Hit>> glob_hits(const std::filesystem::path& root_path, std::string_view pattern, int* rootfd) {
    auto compiled = detail::Glob::compile(pattern);
    if (auto* reason = std::get_if<std::string>(&compiled))
        return fail(KernelError::invalid_argument("error parsing glob '" + std::string(pattern) + "': " + *reason));
    const auto& glob = std::get<detail::Glob>(compiled);
    std::vector<Hit> out;
    platform::Fd root(platform::open_dir_path(root_path.string()));
    if (!root.ok()) return out;
    platform::walk_tree(root.get(), [&](const platform::WalkItem& item) {
        std::string rel = platform::utf8_lossy(item.rel);
        if (glob.matches(rel) || glob.matches(platform::utf8_lossy(item.name))) out.push_back({std::move(rel), item.rel});
        return true;
    });
    std::stable_sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) { return a.rel < b.rel; });
    if (rootfd) *rootfd = ::dup(root.get());
    return out;
}

}  // namespace

Result<std::vector<std::string>> Vfs::glob_workspace(std::string_view pattern) {
    auto hits = glob_hits(root_, pattern, nullptr);
    if (!hits) return fail(hits.error());
    std::vector<std::string> out;
    out.reserve(hits->size());
    for (auto& h : *hits) out.push_back(std::move(h.rel));
    return out;
}

Result<std::vector<DiffEntry>> Vfs::search(std::string_view pattern, const std::optional<std::string>& query) {
    const std::string_view used = pattern.empty() || pattern == "*" || pattern == "**" ? "**" : pattern;
    int rootfd = -1;
    auto hits = glob_hits(root_, used, &rootfd);
    if (!hits) return fail(hits.error());
    platform::Fd root(rootfd);
    std::vector<DiffEntry> out;
    if (!root.ok()) return out;
    for (const auto& hit : *hits) {
        platform::Fd fd(
            platform::open_beneath(root.get(), hit.raw, O_RDONLY | O_NONBLOCK, platform::Links::FollowBeneath));
        if (!fd.ok()) continue;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!query) {
            out.push_back({hit.rel, "file", ""});
            continue;
        }
        // A file larger than a read may return is not searched.
        std::string text;
        if (platform::read_all(fd.get(), text, kReadCap) != 0 || !platform::is_valid_utf8(text)) continue;
        if (text.find(*query) != std::string::npos) out.push_back({hit.rel, "match", *query});
    }
    return out;
}

}  // namespace halvenor::vfs
