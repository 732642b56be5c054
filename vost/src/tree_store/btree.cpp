#include "tree_store/btree.h"

namespace vost {

Result<std::optional<EntryGuard>> tree_get(PageStore& store, const TreeKind& kind,
                                           const std::optional<RootRecord>& root, Bytes key, bool clean,
                                           BranchPins* pins) {
    if (!root) return std::optional<EntryGuard>();
    // One level: the child to visit next, or the end of the descent with what the leaf holds.
    struct Step {
        PageAddress next;
        bool at_leaf = false;
        std::optional<EntryGuard> entry;
    };
    PageAddress addr = root->root;
    bool pinned = false;
    // Branches are only looked at, so only the leaf's buffer is referenced (and pinned branches).
    auto visit = [&](const PageBuffer& buf) -> Result<Step> {
        VOST_TRY(type, page_type(buf->bytes(), addr));
        if (type == LEAF) {
            // Taken before the search, so the wait for the count's cache line overlaps the search's.
            PageBuffer ref = buf;
            VOST_TRY(leaf, LeafPage::open(*buf, addr, kind));
            // The search reads an offset and then a key per step: fetching all the offsets at
            // once leaves it one memory wait per step instead of two.
            const std::uint8_t* p = buf->data();
            for (std::size_t off = 0, end = leaf.key_start(0); off < end; off += 64) __builtin_prefetch(p + off);
            auto [pos, found] = leaf.position(key);
            if (!found) return Step{addr, true, std::nullopt};
            return Step{addr, true,
                        EntryGuard(std::move(ref), buf->bytes(), leaf.key_start(pos), leaf.key_end(pos),
                                   leaf.value_start(pos), leaf.value_end(pos))};
        }
        VOST_TRY(br, BranchPage::open(*buf, addr, kind));
        if (pins && !pinned) pins->keep(addr, buf);
        return Step{br.child_address(br.find_key(key)), false, std::nullopt};
    };
    for (int depth = 0; depth < 64; ++depth) {
        const PageBuffer* held = pins ? pins->find(addr) : nullptr;
        pinned = held != nullptr;
        VOST_TRY(step, held ? visit(*held) : store.visit_page(addr, clean, visit));
        if (step.at_leaf) return std::move(step.entry);
        addr = step.next;
    }
    return std::unexpected(StoreError::corrupted("tree deeper than any sound tree at page " + addr.to_string()));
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
    return xxh3_128(page.first(used));
}

namespace {
Result<Checksum> finalize_rec(PageStore& store, const TreeKind& kind, PageAddress page, int depth) {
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
            if (!store.uncommitted(c)) continue;
            VOST_TRY(sum, finalize_rec(store, kind, c, depth + 1));
            done.push_back({i, ChildRef{c, sum}});
        }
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
        if (sum.error().kind() == StoreError::Kind::Corrupted) return false;
        return std::unexpected(sum.error());
    }
    if (*sum != expected) return false;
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
        VOST_TRY_VOID(visit(addr));
        VOST_TRY(page, store.read_page(addr, false));
        VOST_TRY(type, page_type(page.mem(), addr));
        if (type == BRANCH) {
            VOST_TRY(br, BranchPage::open(page, kind));
            for (std::size_t i = br.num_keys() + 1; i-- > 0;) todo.push_back({br.child_address(i), depth + 1});
        } else {
            VOST_TRY_VOID(LeafPage::open(page, kind));
        }
    }
    return {};
}

}  // namespace vost
