// Glob and content search over the live workspace; neither uses the stat cache. Only regular files
// are searched, and nothing is ever opened that could block (FIFOs, devices).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/confined.h"
#include "vfs/detail/glob.h"
#include "platform/utf8.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

Result<std::vector<std::string>> Vfs::glob_workspace(std::string_view pattern) {
    auto compiled = detail::Glob::compile(pattern);
    if (auto* reason = std::get_if<std::string>(&compiled))
        return fail(KernelError::invalid_argument("error parsing glob '" + std::string(pattern) + "': " + *reason));
    const auto& glob = std::get<detail::Glob>(compiled);
    std::vector<std::string> out;
    platform::Fd root(platform::open_dir_path(root_.string()));
    if (!root.ok()) return out;
    platform::walk_tree(root.get(), [&](const platform::WalkItem& item) {
        std::string rel = platform::utf8_lossy(item.rel);
        if (glob.matches(rel) || glob.matches(platform::utf8_lossy(item.name))) out.push_back(std::move(rel));
        return true;
    });
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::vector<DiffEntry>> Vfs::search(std::string_view pattern, const std::optional<std::string>& query) {
    const std::string_view used = pattern.empty() || pattern == "*" || pattern == "**" ? "**" : pattern;
    auto hits = glob_workspace(used);
    if (!hits) return fail(hits.error());
    platform::Fd root(platform::open_dir_path(root_.string()));
    std::vector<DiffEntry> out;
    for (const auto& hit : *hits) {
        auto resolved = resolve_workspace_path(hit);
        if (!resolved) return fail(resolved.error());
        if (!root.ok()) continue;
        platform::Fd fd(platform::open_beneath(root.get(), hit, O_RDONLY | O_NONBLOCK, platform::Links::FollowBeneath));
        if (!fd.ok()) {
            if (fd.get() == -EXDEV) return fail(KernelError::path_escape(resolved->string()));
            continue;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!query) {
            out.push_back({hit, "file", ""});
            continue;
        }
        std::string text;
        if (platform::read_all(fd.get(), text) != 0 || !platform::is_valid_utf8(text)) continue;
        if (text.find(*query) != std::string::npos) out.push_back({hit, "match", *query});
    }
    return out;
}

}  // namespace halvenor::vfs
