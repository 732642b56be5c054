/*
 * Visits what lies below a root directory depth first, a directory before its entries, until the
 * visitor returns false. Each listing is read in full and its descriptor closed before the
 * recursion, so a deep tree does not hold one open per level.
 */
#include "vfs/detail/walk.h"

#include <fcntl.h>

#include <vector>

#include "vfs/detail/beneath.h"

namespace halvenor::vfs::detail {

namespace {

bool walk_dir(int rootfd, const std::string& rel, const std::function<bool(const WalkItem&)>& visit, bool with_stat) {
    std::vector<DirEntry> entries;
    {
        Fd fd(open_beneath(rootfd, rel, O_RDONLY | O_DIRECTORY, Links::None));
        if (!fd.ok()) return true;  // unreadable or vanished: its subtree is skipped
        if (list_dir_fd(fd.get(), entries, with_stat) != 0) return true;
    }
    for (auto& e : entries) {
        // The root's rel is empty and adds no slash: "a", then "a/b".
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

}  // namespace halvenor::vfs::detail
