#include "tree_store/btree_iters.h"

namespace vost {

Result<RangeIter> RangeIter::open(PageStore& store, const TreeKind& kind, const std::optional<RootRecord>& root,
                                  std::optional<ByteVec> start, std::optional<ByteVec> end, bool clean) {
    RangeIter it(store, kind, std::move(end), clean);
    if (!root) {
        it.done_ = true;
        return it;
    }
    VOST_TRY_VOID(it.descend(root->root, start));
    return it;
}

Result<void> RangeIter::descend(PageAddress addr, const std::optional<ByteVec>& start) {
    // Bounded by the tree's height; a cycle in a damaged file cannot exceed this.
    for (int depth = 0; depth < 64; ++depth) {
        VOST_TRY(page, store_->read_page(addr, clean_));
        VOST_TRY(type, page_type(page.mem(), addr));
        if (type == LEAF) {
            VOST_TRY(leaf, LeafPage::open(page, kind_));
            std::size_t pos = start ? leaf.position(*start).first : 0;
            // The walk reads the offsets, keys and values as four streams; asking for the used
            // part of the page at once overlaps the misses the streams would take one by one.
            if (!start) {
                const std::uint8_t* p = page.mem().data();
                const std::size_t used = leaf.total_length();
                for (std::size_t off = 0; off < used; off += 64) __builtin_prefetch(p + off);
            }
            stack_.push_back({std::move(page), pos, leaf, std::nullopt});
            return {};
        }
        VOST_TRY(br, BranchPage::open(page, kind_));
        std::size_t i = start ? br.find_key(*start) : 0;
        addr = br.child_address(i);
        stack_.push_back({std::move(page), i, std::nullopt, br});
    }
    return std::unexpected(StoreError::corrupted("tree deeper than any sound tree at page " + addr.to_string()));
}

Result<std::optional<EntryGuard>> RangeIter::next() {
    VOST_TRY(e, next_ref());
    if (!e) return std::optional<EntryGuard>();
    return std::optional<EntryGuard>(std::in_place, PageBuffer(*e->page), e->key, e->value);
}

Result<std::optional<EntryRef>> RangeIter::next_ref() {
    auto r = step();
    if (!r) {
        // The frames have already moved past the damaged page: resuming would skip it silently.
        done_ = true;
        stack_.clear();
    }
    return r;
}

Result<std::optional<EntryRef>> RangeIter::step() {
    while (!done_ && !stack_.empty()) {
        Frame& top = stack_.back();
        if (top.leaf) {
            const LeafPage& leaf = *top.leaf;
            if (top.index < leaf.num_pairs()) {
                std::size_t i = top.index++;
                if (end_ && kind_.compare(leaf.key(i), *end_) >= 0) {
                    done_ = true;
                    break;
                }
                return std::optional<EntryRef>(std::in_place, &top.page.buffer(), leaf.key(i), leaf.value(i));
            }
            stack_.pop_back();
            continue;
        }
        const BranchPage& br = *top.branch;
        if (top.index < br.num_keys()) {
            std::size_t next = ++top.index;
            PageAddress child = br.child_address(next);
            if (stack_.size() > 64) return std::unexpected(StoreError::corrupted("tree too deep"));
            VOST_TRY_VOID(descend(child, std::nullopt));
            continue;
        }
        stack_.pop_back();
    }
    done_ = true;
    return std::optional<EntryRef>();
}

}  // namespace vost
