#pragma once
// The recursive directory walker: depth first, each directory's entries in listing order, links
// reported but never followed or entered, errors skipped per directory. Each directory's listing is
// read whole and its handle closed before descending, so at most two handles are open at once.
// Every directory below the root is opened through the root's descriptor with no link allowed.
#include <sys/stat.h>

#include <functional>
#include <string>

namespace halvenor::vfs::detail {

struct WalkItem {
    std::string rel;   // raw bytes, components joined by '/'
    std::string name;  // last component, raw bytes
    struct stat st;    // the entry's own metadata (links not followed); only the type without with_stat
};

// Calls visit for every entry below the directory open at rootfd; stops when visit returns false.
// Returns false when stopped.
bool walk_tree(int rootfd, const std::function<bool(const WalkItem&)>& visit, bool with_stat = true);

}  // namespace halvenor::vfs::detail
