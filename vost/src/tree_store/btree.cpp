/*
 * Looks up keys in a stored tree, computes and checks its page checksums, and walks its pages. A
 * branch stores the address and checksum of each child, so a root record's checksum vouches for
 * the whole tree once finalisation has filled the slots bottom-up. Finalisation touches only pages
 * that are still uncommitted, while verification and the page walk follow every child. A damaged
 * address can form a loop, so each descent is bounded by depth. Failures come back as StoreError,
 * except that verification turns a corrupted layout into false.
 */
#include "tree_store/btree.h"

namespace vost {

Result<std::optional<EntryGuard>> tree_get(PageStore& store, const TreeKind& kind,
                                           const std::optional<RootRecord>& root, Bytes key, bool clean,
                                           BranchPins* pins) {
    std::optional<EntryGuard> entry;
    if (!root) return entry;
    // The descent carries addresses packed, as branches store them: a PageAddress written field
    // by field and read whole stalls the load.
    std::uint64_t next = root->root.to_le();
    bool pinned = false;
    auto search_leaf = [&](const PageBuffer& buf, const LeafPage& leaf) {
        // The search reads an offset and then a key per step. Fetching all the offsets, and then
        // all the keys, leaves it about two memory waits instead of two per step.
        const std::uint8_t* p = buf->data();
        const std::size_t keys = leaf.key_start(0);
        for (std::size_t off = 0; off < keys; off += 64) __builtin_prefetch(p + off);
        for (std::size_t off = keys & ~std::size_t{63}, end = leaf.key_end(leaf.num_pairs() - 1); off < end; off += 64)
            __builtin_prefetch(p + off);
        // Taken before the search, so the wait for the count's cache line overlaps the search's.
        PageBuffer ref = buf;
        auto [pos, found] = leaf.position(key);
        if (found)
            entry.emplace(std::move(ref), buf->bytes(), leaf.key_start(pos), leaf.key_end(pos), leaf.value_start(pos),
                          leaf.value_end(pos));
    };
    auto search_branch = [&](const PageBuffer& buf, const BranchPage& br) {
        // Must run before `next` moves on, because the pin is filed under this page's own address.
        // A page that came from a pin is not stored again; `buf` then refers to the pin itself.
        if (pins && !pinned) pins->keep(next, buf);
        next = br.child_address(br.find_key(key)).to_le();
    };
    // One level: true when `next` moved on to the child, false at the leaf (`entry` is set when
    // it holds the key). Branches are only looked at, so only the leaf's buffer is referenced
    // (and pinned branches).
    auto visit = [&](const PageBuffer& buf) -> Result<bool> {
        const PageBytes& page = *buf;
        // Pages that pass sound_as take the trusted view. The others go through page_type and open
        // below, which can report corruption.
        if (sound_as(page, BRANCH, kind)) {
            search_branch(buf, BranchPage::trusted(page, kind));
            return true;
        }
        if (sound_as(page, LEAF, kind)) {
            search_leaf(buf, LeafPage::trusted(page, kind));
            return false;
        }
        const PageAddress where = PageAddress::from_le(next);
        VOST_TRY(type, page_type(page.bytes(), where));
        if (type == LEAF) {
            VOST_TRY(leaf, LeafPage::open(page, where, kind));
            search_leaf(buf, leaf);
            return false;
        }
        VOST_TRY(br, BranchPage::open(page, where, kind));
        search_branch(buf, br);
        return true;
    };
    // At most 64 pages are visited, root included, so a loop of damaged child addresses ends in
    // the error below.
    for (int depth = 0; depth < 64; ++depth) {
        const PageBuffer* held = pins ? pins->find(next) : nullptr;
        pinned = held != nullptr;
        VOST_TRY(deeper, held ? visit(*held) : store.visit_page(PageAddress::from_le(next), clean, visit));
        if (!deeper) return entry;
    }
    return std::unexpected(
        StoreError::corrupted("tree deeper than any sound tree at page " + PageAddress::from_le(next).to_string()));
}

Result<Checksum> page_checksum(Bytes page, const TreeKind& kind, PageAddress where) {
    VOST_TRY(type, page_type(page, where));
    std::size_t used;
    if (type == LEAF) {
        VOST_TRY(leaf, LeafPage::open(page, kind, where));
        used = leaf.total_length();
    } else {
        VOST_TRY(br, BranchPage::open(page, kind, where));
        used = br.total_length();
    }
    // Bytes past the used length are left out, so leftovers there cannot change the checksum.
    return xxh3_128(page.first(used));
}

namespace {
Result<Checksum> finalize_rec(PageStore& store, const TreeKind& kind, PageAddress page, int depth) {
    // Holds because both callers test first: finalize_root for the root, the loop below for each
    // child.
    VOST_ASSERT(store.uncommitted(page), "assertion failed: self.mem.uncommitted(page_number)");
    // A damaged child address can name a page this transaction allocated for something else.
    if (depth > 64)
        return std::unexpected(StoreError::corrupted("Branch page " + page.to_string() + " corrupted. Tree too deep"));
    VOST_TRY(shared, store.read_page(page, false));
    VOST_TRY(type, page_type(shared.mem(), page));
    if (type == BRANCH) {
        VOST_TRY(br, BranchPage::open(shared.mem(), kind, page));
        std::vector<std::pair<std::size_t, ChildRef>> done;
        for (std::size_t i = 0; i <= br.num_keys(); ++i) {
            PageAddress c = br.child_address(i);
            // A committed child keeps the checksum already in its slot, and nothing below it is
            // visited.
            if (!store.uncommitted(c)) continue;
            VOST_TRY(sum, finalize_rec(store, kind, c, depth + 1));
            done.push_back({i, ChildRef{c, sum}});
        }
        // The page is opened for writing only after every child has its sum. The page's own
        // checksum is then taken from the written buffer, since it has to cover the new child
        // sums.
        if (!done.empty()) {
            VOST_TRY(wp, store.file().write(store.page_offset(page), store.page_len(page), false));
            for (auto& [i, c] : done) branch_write_child(wp.mem(), i, c);
            return page_checksum(wp.mem(), kind, page);
        }
    }
    return page_checksum(shared.mem(), kind, page);
}
}  // namespace

Result<Checksum> finalize_checksums(PageStore& store, const TreeKind& kind, PageAddress page) {
    return finalize_rec(store, kind, page, 0);
}

Result<std::optional<RootRecord>> finalize_root(PageStore& store, const TreeKind& kind,
                                                std::optional<RootRecord> root) {
    // An empty tree or a committed root keeps its record as it is. Otherwise only the checksum
    // changes; address and length stay.
    if (!root || !store.uncommitted(root->root)) return root;
    VOST_TRY(sum, finalize_checksums(store, kind, root->root));
    root->checksum = sum;
    return root;
}

namespace {
Result<bool> verify_rec(PageStore& store, const TreeKind& kind, PageAddress page, Checksum expected, int depth) {
    if (depth > 64) return false;
    VOST_TRY(shared, store.read_page(page, false));
    auto sum = page_checksum(shared.mem(), kind, page);
    if (!sum) {
        // Only corruption found while checking the layout counts as a mismatch; other errors, and
        // any error from read_page, go to the caller.
        if (sum.error().kind() == StoreError::Kind::Corrupted) return false;
        return std::unexpected(sum.error());
    }
    // Compared before descending, so child addresses are followed only from a page whose bytes
    // matched.
    if (*sum != expected) return false;
    // page_checksum has already checked the type, so the first byte can be compared directly.
    if (shared.mem()[0] == BRANCH) {
        VOST_TRY(br, BranchPage::open(shared.mem(), kind, page));
        for (std::size_t i = 0; i <= br.num_keys(); ++i) {
            VOST_TRY(ok, verify_rec(store, kind, br.child_address(i), br.child_checksum(i), depth + 1));
            if (!ok) return false;
        }
    }
    return true;
}
}  // namespace

Result<bool> verify_checksums(PageStore& store, const TreeKind& kind, PageAddress page, Checksum expected) {
    return verify_rec(store, kind, page, expected, 0);
}

Result<void> visit_pages(PageStore& store, const TreeKind& kind, PageAddress root,
                         const std::function<Result<void>(PageAddress)>& visit) {
    std::vector<std::pair<PageAddress, int>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [addr, depth] = todo.back();
        todo.pop_back();
        if (depth > 64) return std::unexpected(StoreError::corrupted("tree too deep at page " + addr.to_string()));
        // Called before the page is read, so the callback can stop the walk at an address by
        // returning an error.
        VOST_TRY_VOID(visit(addr));
        VOST_TRY(page, store.read_page(addr, false));
        VOST_TRY(type, page_type(page.mem(), addr));
        if (type == BRANCH) {
            VOST_TRY(br, BranchPage::open(page, kind));
            // Pushed last to first so that child 0 is popped next: with two keys the pushes are 2,
            // 1, 0.
            for (std::size_t i = br.num_keys() + 1; i-- > 0;) todo.push_back({br.child_address(i), depth + 1});
        } else {
            // Opened only for its layout check; the view is dropped.
            VOST_TRY_VOID(LeafPage::open(page, kind));
        }
    }
    return {};
}

}  // namespace vost
