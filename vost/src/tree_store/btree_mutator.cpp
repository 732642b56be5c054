/*
 * Inserts into and removes from a B-tree stored in pages, editing pages of the running transaction
 * in place and building replacements for the others. Both operations walk down from the root
 * recursively, change one leaf, and pass an outcome back up; the branch above turns that outcome
 * into a slot write, an added child, a rebuild or a merge. tree_insert and tree_remove finally
 * store the new top and entry count in the caller's root record. MutatorCtx carries the state
 * shared along the walk: depth, the rightmost flag, the hint being recorded and the list of freed
 * pages. Replaced pages are given up only after their replacement was built, and references to
 * changed pages carry PENDING_CHECKSUM.
 */
#include "tree_store/btree_mutator.h"

namespace vost {

namespace {

ByteVec copy(Bytes b) { return ByteVec(b.begin(), b.end()); }

// Gives up a page that the tree no longer refers to. A page of this transaction goes back to the
// store at once; otherwise its address is queued in ctx.freed and nothing more happens to it here.
void free_page(MutatorCtx& ctx, PageAddress p) {
    if (ctx.modify_uncommitted && ctx.store.free_if_uncommitted(p, ctx.tracker)) return;
    ctx.freed.push_back(p);
}

// True when the page may be changed where it lies: the context permits it and the page is not
// committed. Otherwise the callers build a new page and leave the old bytes alone.
bool editable(MutatorCtx& ctx, PageAddress p) { return ctx.modify_uncommitted && ctx.store.uncommitted(p); }

Result<WritablePage> open_mut(MutatorCtx& ctx, PageAddress p) {
    return ctx.store.file().write(ctx.store.page_offset(p), ctx.store.page_len(p), false);
}

// What a subtree hands to its parent after an insert. When sibling is set, the subtree became two:
// new_root is the left part, and the pair holds the separator and the right part. Keys up to and
// including the separator route left, so the separator may be the left part's largest key.
// value_page and value_offset say where the new value's bytes begin.
struct InsertOutcome {
    std::optional<ByteVec> old_value;
    std::optional<std::pair<ByteVec, ChildRef>> sibling;
    ChildRef new_root;
    PageAddress value_page;
    std::size_t value_offset = 0;
};

std::size_t value_start_in(std::span<const std::uint8_t> page, const TreeKind& kind, PageAddress where, std::size_t i) {
    auto leaf = LeafPage::open(page, kind, where);
    VOST_ASSERT(leaf.has_value(), "freshly written leaf does not parse");
    return leaf->value_start(i);
}

Result<InsertOutcome> insert_rec(MutatorCtx& ctx, SharedPage page, Checksum checksum, Bytes key, Bytes value);

// The space test of an edit where the leaf lies. Besides the bytes, a page bounds its entry count
// (16 bits) and its offsets (32 bits); a page of several base pages takes new keys only at its end.
bool fits_in_place(const LeafPage& leaf, PageAddress addr, std::size_t page_bytes, std::size_t pos, bool found,
                   Bytes key, Bytes value, const TreeKind& kind) {
    const std::size_t n = leaf.num_pairs();
    // Growth of the offset tables per new entry: 4 bytes for the key and 4 for the value, each
    // only when its width is not fixed. With both variable, a leaf using 1000 bytes that takes a
    // 10-byte key and a 20-byte value needs 1000 + 8 + 30 = 1038.
    const std::size_t gr = (kind.key_width ? 0 : 4) + (kind.value_width ? 0 : 4);
    const std::size_t used = leaf.total_length();
    // An overwrite reuses the entry's offsets, so only the pair's own bytes are exchanged and the
    // entry count is left out of the test below.
    const std::size_t new_used = found ? used - leaf.length_of_pairs(pos, pos + 1) + key.size() + value.size()
                                       : used + gr + key.size() + value.size();
    return new_used <= page_bytes && new_used <= UINT32_MAX && (found || n < MAX_LEAF_PAIRS) &&
           (addr.order == 0 || found || pos == n);
}

// Inserts into (or overwrites in) a leaf of this transaction where it lies; `out` gets the value's
// place and keeps the leaf as the subtree's root.
Result<void> edit_in_place(MutatorCtx& ctx, SharedPage page, const LeafPage& leaf, std::size_t pos, bool found,
                           Bytes key, Bytes value, InsertOutcome& out) {
    const PageAddress addr = page.address();
    // The spot has to be taken before the reset below: leaf is a view of the page's bytes and must
    // not be read once the handle is gone.
    LeafSpot spot = LeafSpot::of(leaf, pos);
    page.reset();  // sole holder now: the edit needs no copy of the buffer
    VOST_TRY(wp, open_mut(ctx, addr));
    out.value_offset = leaf_insert_in_place(wp.mem(), ctx.kind, spot, pos, found, key, value);
    mark_sound(wp, LEAF, ctx.kind);
    out.new_root = {addr, PENDING_CHECKSUM};
    out.value_page = addr;
    ctx.leaf_in_place = true;
    return {};
}

// Puts the entry into one leaf by the first way that applies: a separate leaf beside a lone
// oversized entry, an edit in place, a new last leaf, or a rebuild that may split. The first and
// third keep the old page in the tree, so they do not free it; the rebuild does.
Result<InsertOutcome> insert_leaf(MutatorCtx& ctx, SharedPage page, Checksum checksum, Bytes key, Bytes value) {
    const PageAddress addr = page.address();
    VOST_TRY(leaf, LeafPage::open(page, ctx.kind));
    auto [pos, found] = leaf.position(key);
    const std::uint32_t ps = ctx.store.page_size();
    InsertOutcome out;
    const std::size_t n = leaf.num_pairs();

    if (n == 1 && leaf.total_length() >= ps && !found) {
        // A lone oversized entry keeps its page; the new entry gets a leaf of its own.
        LeafBuilder b(ctx.kind);
        b.push(key, value);
        VOST_TRY(np, b.build(ctx.store, ctx.tracker));
        out.value_page = np.address;
        out.value_offset = value_start_in(np.page.mem(), ctx.kind, np.address, 0);
        // With one entry, pos is 0 or 1. At 0 the new leaf goes left and the new key is its
        // largest, hence the separator; at 1 the old leaf stays left and its only key separates.
        // The old page is untouched, so its reference keeps the checksum it came with.
        if (pos == 0) {
            out.new_root = {np.address, PENDING_CHECKSUM};
            out.sibling = std::pair{copy(key), ChildRef{addr, checksum}};
        } else {
            out.new_root = {addr, checksum};
            out.sibling = std::pair{copy(leaf.key(0)), ChildRef{np.address, PENDING_CHECKSUM}};
        }
        return out;
    }

    // Copied now because an edit in place overwrites these bytes.
    if (found) out.old_value = copy(leaf.value(pos));
    const bool fits = fits_in_place(leaf, addr, page.mem().size(), pos, found, key, value, ctx.kind);
    // ctx.rightmost holds only if each branch on the way down took its last child, so together
    // with pos == n the key is greater than those on the path's right edge and no leaf follows
    // this one.
    const bool past_end = ctx.rightmost && pos == n && !found;
    if ((fits || past_end) && editable(ctx, addr)) {
        if (fits) {
            VOST_TRY_VOID(edit_in_place(ctx, std::move(page), leaf, pos, found, key, value, out));
            return out;
        }
        // A key past the end of the tree that does not fit: the leaf stays as it is, full, and
        // the new entry starts the next one (ascending loads fill their leaves).
        LeafBuilder b(ctx.kind);
        b.push(key, value);
        VOST_TRY(np, b.build(ctx.store, ctx.tracker, 0, &out.value_offset));
        out.new_root = {addr, PENDING_CHECKSUM};
        // The old leaf's last key becomes the separator: its entries are all at or below it, and
        // the new key is above it.
        out.sibling = std::pair{copy(leaf.key(n - 1)), ChildRef{np.address, PENDING_CHECKSUM}};
        out.value_page = np.address;
        return out;
    }
    LeafBuilder b(ctx.kind);
    b.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        // The new entry goes in front of the one at pos, or replaces it when the key was found.
        // With keys 10, 20, 30, inserting 25 gives pos 2 and the order 10, 20, 25, 30; inserting
        // 20 gives pos 1 and the old pair is skipped.
        if (i == pos) {
            b.push(key, value);
            if (found) continue;
        }
        b.push(leaf.key(i), leaf.value(i));
    }
    // The loop stops before n, so a key greater than all the others is added here; this also
    // covers an empty leaf.
    if (pos == n) b.push(key, value);
    if (b.should_split(ps)) {
        // As above for a committed leaf: its entries stay together in the left half.
        VOST_TRY(split, b.build_split(ctx.store, ctx.tracker, past_end ? n : 0));
        out.new_root = {split.left.address, PENDING_CHECKSUM};
        out.sibling = std::pair{std::move(split.separator), ChildRef{split.right.address, PENDING_CHECKSUM}};
        // pos counts over both halves. With 5 pairs on the left, pos 3 is entry 3 of the left page
        // and pos 7 is entry 2 of the right one.
        if (pos < split.left_pairs) {
            out.value_page = split.left.address;
            out.value_offset = value_start_in(split.left.page.mem(), ctx.kind, split.left.address, pos);
        } else {
            out.value_page = split.right.address;
            out.value_offset =
                value_start_in(split.right.page.mem(), ctx.kind, split.right.address, pos - split.left_pairs);
        }
    } else {
        VOST_TRY(np, b.build(ctx.store, ctx.tracker, pos, &out.value_offset));
        out.new_root = {np.address, PENDING_CHECKSUM};
        out.value_page = np.address;
    }
    // Last on purpose: a failed build returns earlier, with the old leaf still in the tree and not
    // freed.
    free_page(ctx, addr);
    return out;
}

// Inserts into the child that the key routes to, then takes the outcome into this branch. A split
// child is added in place if there is room, an unsplit one needs at most its slot rewritten, and
// the remaining cases rebuild the branch, which may split in turn and pass a sibling further up.
Result<InsertOutcome> insert_branch(MutatorCtx& ctx, SharedPage page, Bytes key, Bytes value) {
    const PageAddress addr = page.address();
    VOST_TRY(br, BranchPage::open(page, ctx.kind));
    std::size_t i = br.find_key(key);
    ChildRef child = br.child(i);
    VOST_TRY(cpage, ctx.store.read_page(child.address, false));
    // Must be narrowed before the descent, because the leaf reads it to decide whether the key
    // lies past the end of the tree.
    ctx.rightmost = ctx.rightmost && i == br.num_keys();
    VOST_TRY(out, insert_rec(ctx, std::move(cpage), child.checksum, key, value));
    if (ctx.route && ctx.leaf_in_place) {
        // The range that routes to the leaf; deeper branches, which return first, bound it tighter.
        InsertHint& r = *ctx.route;
        // Child i receives keys above key i - 1, up to and including key i. With keys 10, 20, 30
        // and i = 1, the leaf's range is above 10 and up to 20. The first and last child leave one
        // side open for a higher branch to bound; if none does, that side stays unbounded. The
        // bytes are copied, since the hint outlives this page handle.
        if (i > 0 && !r.bounded_below) {
            r.above.assign(br.key(i - 1).begin(), br.key(i - 1).end());
            r.bounded_below = true;
        }
        if (i < br.num_keys() && !r.bounded_above) {
            r.up_to.assign(br.key(i).begin(), br.key(i).end());
            r.bounded_above = true;
        }
    }
    if (out.sibling && editable(ctx, addr)) {
        // A split child: its new sibling joins the branch where it lies when the branch a builder
        // would make of them needs no split.
        const std::size_t size = br.total_length() + 24 + (ctx.kind.key_width ? 0 : 4) + out.sibling->first.size();
        // Tests the grown size against the nominal page size and against the bytes this page
        // really has. With variable keys, a branch of 4000 bytes and a 60-byte separator need 4000
        // + 24 + 4 + 60 = 4088, which fits a page of 4096; a 70-byte separator does not and leads
        // to the rebuild below.
        if (size <= ctx.store.page_size() && size <= page.mem().size() && br.num_keys() < MAX_BRANCH_KEYS) {
            page.reset();
            VOST_TRY(wp, open_mut(ctx, addr));
            branch_insert_in_place(wp.mem(), ctx.kind, i, out.new_root, out.sibling->first, out.sibling->second);
            mark_sound(wp, BRANCH, ctx.kind);
            out.new_root = {addr, PENDING_CHECKSUM};
            // The sibling now has its slot here. Left set, it would be added a second time by the
            // parent.
            out.sibling.reset();
            return out;
        }
    }
    if (!out.sibling && editable(ctx, addr)) {
        // The child was edited where it lies and its slot already says so: nothing to write.
        if (out.new_root.address == child.address && child.checksum == PENDING_CHECKSUM) {
            out.new_root = {addr, PENDING_CHECKSUM};
            return out;
        }
        page.reset();
        VOST_TRY(wp, open_mut(ctx, addr));
        branch_write_child(wp.mem(), i, out.new_root);
        mark_sound(wp, BRANCH, ctx.kind);
        out.new_root = {addr, PENDING_CHECKSUM};
        return out;
    }
    BranchBuilder b(ctx.kind);
    const std::size_t n = br.num_keys();
    // Copies children and keys in order, with the changed child, and its sibling if any, at place
    // i. For keys 10, 20 and a split of child 1 at 15, the result is child 0, 10, left, 15, right,
    // 20, child 2.
    for (std::size_t j = 0; j <= n; ++j) {
        if (j == i) {
            b.push_child(out.new_root);
            if (out.sibling) {
                b.push_key_owned(std::move(out.sibling->first));
                b.push_child(out.sibling->second);
            }
        } else {
            b.push_child(br.child(j));
        }
        if (j < n) b.push_key(br.key(j));
    }
    // The old sibling is now part of the builder and its key was moved out. If this branch splits
    // as well, a new pair takes its place for the parent.
    out.sibling.reset();
    if (b.should_split(ctx.store.page_size())) {
        VOST_TRY(split, b.build_split(ctx.store, ctx.tracker));
        out.new_root = {split.left.address, PENDING_CHECKSUM};
        out.sibling = std::pair{std::move(split.separator), ChildRef{split.right.address, PENDING_CHECKSUM}};
    } else {
        VOST_TRY(np, b.build(ctx.store, ctx.tracker));
        out.new_root = {np.address, PENDING_CHECKSUM};
    }
    free_page(ctx, addr);
    return out;
}

// Sends a page to the leaf or branch handler by its type byte. insert_branch calls back here for
// its child, so the depth test also ends a walk that damaged pages would lead in a circle.
Result<InsertOutcome> insert_rec(MutatorCtx& ctx, SharedPage page, Checksum checksum, Bytes key, Bytes value) {
    VOST_TRY(type, page_type(page.mem(), page.address()));
    if (ctx.depth > MAX_TREE_DEPTH)
        return std::unexpected(
            StoreError::corrupted("Branch page " + page.address().to_string() + " corrupted. Tree too deep"));
    // Counts this level and takes it off again on return, error returns included, so ctx.depth is
    // back at its old value for the next operation.
    struct Depth {
        int& d;
        explicit Depth(int& x) : d(++x) {}
        ~Depth() { --d; }
    } depth(ctx.depth);
    if (type == LEAF) return insert_leaf(ctx, std::move(page), checksum, key, value);
    return insert_branch(ctx, std::move(page), key, value);
}

// ---- delete ----------------------------------------------------------------------------------

enum class Shape { NewRoot, EmptyLeaf, UnderfullLeaf, UnderfullBranch, OnlyChild };

// What a subtree hands to its parent after a delete. An empty removed means that the key was not
// there and nothing changed. NewRoot, UnderfullBranch and OnlyChild give a usable reference in
// child; OnlyChild's is the last child of a branch that was not written. EmptyLeaf leaves nothing
// to refer to, and UnderfullLeaf leaves the remaining entries unwritten, to be taken from leaf
// without removed_index.
struct DeleteOutcome {
    Shape shape = Shape::NewRoot;
    ChildRef child{};
    std::optional<SharedPage> leaf;  // UnderfullLeaf: the old leaf's bytes
    std::size_t removed_index = 0;
    std::optional<ByteVec> removed;
};

Result<DeleteOutcome> delete_rec(MutatorCtx& ctx, SharedPage page, Checksum checksum, Bytes key);

Result<DeleteOutcome> delete_leaf(MutatorCtx& ctx, SharedPage page, Checksum checksum, Bytes key) {
    const PageAddress addr = page.address();
    VOST_TRY(leaf, LeafPage::open(page, ctx.kind));
    auto [pos, found] = leaf.position(key);
    DeleteOutcome out;
    // Returning the reference with its original checksum lets the levels above leave their pages
    // as they are.
    if (!found) {
        out.child = {addr, checksum};
        return out;
    }
    const std::size_t n = leaf.num_pairs();
    const std::uint32_t ps = ctx.store.page_size();
    // Size of the leaf without the entry: the fixed part for n - 1 entries plus the key and value
    // bytes of the others.
    std::size_t remaining =
        leaf_size(ctx.kind, n - 1, 0, 0) + leaf.length_of_pairs(0, n) - leaf.length_of_pairs(pos, pos + 1);
    out.removed = copy(leaf.value(pos));
    // For pages of 4096 bytes the limits are 2048 and 1365. With 3000 bytes left, an editable leaf
    // is edited in place; with 1500 it is rebuilt in a new page; with 1200 it goes to the parent
    // for merging. A committed leaf with 3000 left is rebuilt too.
    if (n != 1 && remaining >= ps / 2 && editable(ctx, addr)) {
        LeafSpot spot = LeafSpot::of(leaf, pos);
        page.reset();
        VOST_TRY(wp, open_mut(ctx, addr));
        leaf_remove_in_place(wp.mem(), ctx.kind, spot, pos);
        mark_sound(wp, LEAF, ctx.kind);
        out.child = {addr, PENDING_CHECKSUM};
        return out;
    }
    if (n == 1) {
        out.shape = Shape::EmptyLeaf;
    } else if (remaining < ps / 3) {
        out.shape = Shape::UnderfullLeaf;
        // This second handle keeps the bytes readable for the caller after the address is given up
        // below.
        out.leaf = page;
        out.removed_index = pos;
    } else {
        LeafBuilder b(ctx.kind);
        b.push_all_except(leaf, pos);
        VOST_TRY(np, b.build(ctx.store, ctx.tracker));
        out.child = {np.address, PENDING_CHECKSUM};
    }
    free_page(ctx, addr);
    return out;
}

// One child, or two with the separator between them.
struct Merged {
    ChildRef first;
    std::optional<std::pair<ByteVec, ChildRef>> second;
};

// Writes the joined entries as one page or two. It frees nothing; the source pages remain the
// caller's to give up.
Result<Merged> build_leaf_or_split(MutatorCtx& ctx, LeafBuilder& b) {
    if (b.should_split(ctx.store.page_size())) {
        VOST_TRY(s, b.build_split(ctx.store, ctx.tracker));
        return Merged{{s.left.address, PENDING_CHECKSUM},
                      std::pair{std::move(s.separator), ChildRef{s.right.address, PENDING_CHECKSUM}}};
    }
    VOST_TRY(p, b.build(ctx.store, ctx.tracker));
    return Merged{{p.address, PENDING_CHECKSUM}, std::nullopt};
}

Result<Merged> build_branch_or_split(MutatorCtx& ctx, BranchBuilder& b) {
    if (b.should_split(ctx.store.page_size())) {
        VOST_TRY(s, b.build_split(ctx.store, ctx.tracker));
        return Merged{{s.left.address, PENDING_CHECKSUM},
                      std::pair{std::move(s.separator), ChildRef{s.right.address, PENDING_CHECKSUM}}};
    }
    VOST_TRY(p, b.build(ctx.store, ctx.tracker));
    return Merged{{p.address, PENDING_CHECKSUM}, std::nullopt};
}

// Finishes a branch that may have lost a child. With one child left no page is written, and the
// child is handed up for the parent to attach elsewhere. A branch below a third of a page is
// written all the same and reported as underfull, so that the root can use it as it is and a
// parent can merge it.
Result<DeleteOutcome> build_or_collapse(MutatorCtx& ctx, BranchBuilder& b) {
    DeleteOutcome out;
    VOST_ASSERT(b.num_children() >= 1, "rebuilt branch without children");
    if (b.num_children() == 1) {
        out.shape = Shape::OnlyChild;
        out.child = b.children()[0];
        return out;
    }
    std::size_t used = b.size();
    VOST_TRY(p, b.build(ctx.store, ctx.tracker));
    out.child = {p.address, PENDING_CHECKSUM};
    out.shape = used < ctx.store.page_size() / 3 ? Shape::UnderfullBranch : Shape::NewRoot;
    return out;
}

// Removes the key below child i and repairs this branch. A replaced child needs only its slot, an
// empty leaf takes a key with it, and an underfull or lone child is merged with a neighbour, after
// which this branch may itself be underfull or down to one child.
Result<DeleteOutcome> delete_branch(MutatorCtx& ctx, SharedPage page, Checksum checksum, Bytes key) {
    const PageAddress addr = page.address();
    VOST_TRY(br, BranchPage::open(page, ctx.kind));
    const std::size_t n = br.num_keys();
    const std::size_t i = br.find_key(key);
    ChildRef child = br.child(i);
    VOST_TRY(cpage, ctx.store.read_page(child.address, false));
    VOST_TRY(sub, delete_rec(ctx, std::move(cpage), child.checksum, key));
    DeleteOutcome out;
    // The key was not found below, so this page keeps its address and checksum.
    if (!sub.removed) {
        out.child = {addr, checksum};
        return out;
    }
    auto removed = std::move(sub.removed);
    const std::uint32_t ps = ctx.store.page_size();

    if (sub.shape == Shape::NewRoot) {
        if (editable(ctx, addr)) {
            if (sub.child.address != child.address || child.checksum != PENDING_CHECKSUM) {
                page.reset();
                VOST_TRY(wp, open_mut(ctx, addr));
                branch_write_child(wp.mem(), i, sub.child);
                mark_sound(wp, BRANCH, ctx.kind);
            }
            out.child = {addr, PENDING_CHECKSUM};
            out.removed = std::move(removed);
            return out;
        }
        // Only one child reference differs and the keys are the same, so the size does not change
        // and neither a split nor an underfull test is needed.
        BranchBuilder b(ctx.kind);
        for (std::size_t j = 0; j <= n; ++j) {
            b.push_child(j == i ? sub.child : br.child(j));
            if (j < n) b.push_key(br.key(j));
        }
        VOST_TRY(np, b.build(ctx.store, ctx.tracker));
        free_page(ctx, addr);
        out.child = {np.address, PENDING_CHECKSUM};
        out.removed = std::move(removed);
        return out;
    }

    if (sub.shape == Shape::EmptyLeaf) {
        BranchBuilder b(ctx.kind);
        // Dropping a child drops one key beside it: the one to its right, or the last key if the
        // last child goes. With keys 10, 20, removing child 0 leaves 20 between the other two, and
        // removing child 2 leaves 10.
        std::size_t skip_key = i < n ? i : n - 1;
        for (std::size_t j = 0; j <= n; ++j) {
            if (j != i) b.push_child(br.child(j));
            if (j < n && j != skip_key) b.push_key(br.key(j));
        }
        VOST_TRY(res, build_or_collapse(ctx, b));
        free_page(ctx, addr);
        res.removed = std::move(removed);
        return res;
    }

    // Merge the underfull child with its left neighbour (or the right one for child 0).
    const std::size_t s = i > 0 ? i - 1 : 1;
    const bool child_left = i < s;
    // The key between the two children. For i = 2 the neighbour is 1 and the key is number 1; for
    // i = 0 the neighbour is 1 and the key is number 0. It is a view into this page, whose handle
    // is held to the end on this path.
    const Bytes separator = br.key(std::min(i, s));
    ChildRef nb = br.child(s);
    VOST_TRY(nb_page, ctx.store.read_page(nb.address, false));
    std::optional<Merged> merged;
    std::optional<SharedPage> extra_page;  // the underfull branch whose children moved
    bool free_neighbour = true;

    if (sub.shape == Shape::UnderfullLeaf) {
        VOST_TRY(old_leaf, LeafPage::open(sub.leaf->mem(), ctx.kind, sub.leaf->address()));
        VOST_TRY(nb_leaf, LeafPage::open(nb_page.mem(), ctx.kind, nb.address));
        // A lone oversized entry is not joined with others, as on insert. The shrunken leaf is
        // written on its own, and the neighbour keeps its page and is not freed. The old leaf was
        // already given up in delete_leaf.
        if (nb_leaf.num_pairs() == 1 && nb_leaf.total_length() >= ps) {
            LeafBuilder lb(ctx.kind);
            lb.push_all_except(old_leaf, sub.removed_index);
            VOST_TRY(np, lb.build(ctx.store, ctx.tracker));
            BranchBuilder b(ctx.kind);
            for (std::size_t j = 0; j <= n; ++j) {
                b.push_child(j == i ? ChildRef{np.address, PENDING_CHECKSUM} : br.child(j));
                if (j < n) b.push_key(br.key(j));
            }
            VOST_TRY(res, build_or_collapse(ctx, b));
            free_page(ctx, addr);
            res.removed = std::move(removed);
            return res;
        }
        LeafBuilder lb(ctx.kind);
        // Entries must be pushed in key order, so the left page goes first. Leaves hold their own
        // keys, so the separator is not needed and simply falls away.
        if (child_left) {
            lb.push_all_except(old_leaf, sub.removed_index);
            lb.push_all_except(nb_leaf, std::nullopt);
        } else {
            lb.push_all_except(nb_leaf, std::nullopt);
            lb.push_all_except(old_leaf, sub.removed_index);
        }
        auto m = build_leaf_or_split(ctx, lb);
        if (!m) return std::unexpected(m.error());
        merged.emplace(std::move(*m));
    } else {
        VOST_TRY(nb_br, BranchPage::open(nb_page.mem(), ctx.kind, nb.address));
        BranchBuilder mb(ctx.kind);
        if (sub.shape == Shape::UnderfullBranch) {
            VOST_TRY(cp, ctx.store.read_page(sub.child.address, false));
            // Outlives this block, where cp ends, so the moved children's page stays held through
            // the build below; it also records that this page must be freed. OnlyChild leaves it
            // empty because no page was written for that branch.
            extra_page = cp;
            VOST_TRY(c_br, BranchPage::open(cp.mem(), ctx.kind, sub.child.address));
            // The separator comes down between the two halves, since a branch has one key fewer
            // than children. Keys 10 and 30 with separator 20 become 10, 20, 30 over four
            // children.
            if (child_left) {
                mb.push_all(c_br);
                mb.push_key(separator);
                mb.push_all(nb_br);
            } else {
                mb.push_all(nb_br);
                mb.push_key(separator);
                mb.push_all(c_br);
            }
        } else {  // OnlyChild
            // The lone child joins the neighbour as its first or last child, at the same height as
            // the neighbour's own children, so the leaves stay at equal depth.
            if (child_left) {
                mb.push_child(sub.child);
                mb.push_key(separator);
                mb.push_all(nb_br);
            } else {
                mb.push_all(nb_br);
                mb.push_key(separator);
                mb.push_child(sub.child);
            }
        }
        auto m = build_branch_or_split(ctx, mb);
        if (!m) return std::unexpected(m.error());
        merged.emplace(std::move(*m));
    }

    BranchBuilder b(ctx.kind);
    const std::size_t hi = std::max(i, s);
    // Puts the merged result in the place of children i and s. With keys 10, 20, 30, i = 2 and s =
    // 1, this gives child 0, 10, merged, 30, child 3: key 20 is gone, unless the merge split again
    // and brought a new separator. The key at hi is the one to the right of the pair, and is
    // absent when the pair was last.
    for (std::size_t j = 0; j <= n; ++j) {
        if (j == i) continue;
        if (j != s) {
            b.push_child(br.child(j));
            if (j < n) b.push_key(br.key(j));
            continue;
        }
        b.push_child(merged->first);
        if (merged->second) {
            b.push_key_owned(std::move(merged->second->first));
            b.push_child(merged->second->second);
        }
        if (hi < n) b.push_key(br.key(hi));
    }
    VOST_TRY(res, build_or_collapse(ctx, b));
    // Freed only now that the merged pages and this branch's successor are built. An OnlyChild
    // reference is not freed, since it lives on inside the merged branch.
    if (free_neighbour) free_page(ctx, nb.address);
    if (extra_page) free_page(ctx, sub.child.address);
    free_page(ctx, addr);
    res.removed = std::move(removed);
    return res;
}

// The counterpart of insert_rec for deletes, with the same depth limit and the same restoring of
// ctx.depth.
Result<DeleteOutcome> delete_rec(MutatorCtx& ctx, SharedPage page, Checksum checksum, Bytes key) {
    VOST_TRY(type, page_type(page.mem(), page.address()));
    if (ctx.depth > MAX_TREE_DEPTH)
        return std::unexpected(
            StoreError::corrupted("Branch page " + page.address().to_string() + " corrupted. Tree too deep"));
    struct Depth {
        int& d;
        explicit Depth(int& x) : d(++x) {}
        ~Depth() { --d; }
    } depth(ctx.depth);
    if (type == LEAF) return delete_leaf(ctx, std::move(page), checksum, key);
    return delete_branch(ctx, std::move(page), checksum, key);
}

}  // namespace

namespace {

// True if a walk from the root would reach the hinted leaf. The lower bound is exclusive and the
// upper inclusive, as in the branches: with bounds 10 and 20, key 20 belongs to the leaf and key
// 10 to the one before. A side without a bound accepts any key.
bool routes_to(const TreeKind& kind, const InsertHint& hint, Bytes key) {
    return (!hint.bounded_below || kind.compare(key, hint.above) > 0) &&
           (!hint.bounded_above || kind.compare(key, hint.up_to) <= 0);
}

// The insert at a hinted leaf when it can be made there in place (into `res`); false otherwise.
// The hinted leaf was written in this transaction and only this table's changes free it, each of
// which forgets the hint first; so the page is checked out for writing at once, one round trip to
// the write buffer instead of a read, a check of its state and a checkout.
Result<bool> insert_at_hint(MutatorCtx& ctx, PageAddress addr, Bytes key, Bytes value, InsertResult& res) {
    if (!ctx.modify_uncommitted) return false;
    VOST_TRY(wp, open_mut(ctx, addr));
    // The refusals in this function return before anything is written, so the caller can start
    // again from the root.
    if (wp.mem().size() < 4 || wp.mem()[0] != LEAF) {
        keep_soundness(wp);
        return false;
    }
    auto opened = LeafPage::open(wp, ctx.kind, addr);
    if (!opened) return std::unexpected(opened.error());
    const LeafPage& leaf = *opened;  // not copied: this runs once per hinted insert
    // Hinted inserts mostly come in ascending order: one comparison with the last key places an
    // append without a search.
    const std::size_t n = leaf.num_pairs();
    // The n > 0 test also keeps n - 1 from wrapping around on an empty leaf. With a last key of
    // 30, key 40 goes straight to pos n; key 30 is not greater and is found by the search.
    auto [pos, found] = n > 0 && ctx.kind.compare(key, leaf.key(n - 1)) > 0 ? std::pair<std::size_t, bool>{n, false}
                                                                            : leaf.position(key);
    const bool lone_oversized = leaf.num_pairs() == 1 && leaf.total_length() >= ctx.store.page_size() && !found;
    // Both cases may need a new page, and with it a change in the parent, which only the walk from
    // the root can make.
    if (lone_oversized || !fits_in_place(leaf, addr, wp.mem().size(), pos, found, key, value, ctx.kind)) {
        keep_soundness(wp);
        return false;
    }
    if (found) res.old_value = copy(leaf.value(pos));
    // The leaf view lies over the bytes edited next, so the old value and the spot are taken first
    // and the view is not used afterwards.
    const LeafSpot spot = LeafSpot::of(leaf, pos);
    res.value_offset = leaf_insert_in_place(wp.mem(), ctx.kind, spot, pos, found, key, value);
    mark_sound(wp, LEAF, ctx.kind);
    res.value_page = addr;
    return true;
}

// Inserts by a full walk and replaces the root record only at the end, so an error leaves the
// caller's record as it was. An empty tree gets a single leaf and length 1.
Result<InsertResult> insert_from_root(MutatorCtx& ctx, std::optional<RootRecord>& root, Bytes key, Bytes value) {
    InsertResult res;
    if (!root) {
        LeafBuilder b(ctx.kind);
        b.push(key, value);
        VOST_TRY(np, b.build(ctx.store, ctx.tracker));
        res.value_page = np.address;
        res.value_offset = value_start_in(np.page.mem(), ctx.kind, np.address, 0);
        root = RootRecord{np.address, PENDING_CHECKSUM, 1};
        return res;
    }
    VOST_TRY(page, ctx.store.read_page(root->root, false));
    // Nothing lies to the right of the root; the branches narrow this on the way down.
    ctx.rightmost = true;
    VOST_TRY(out, insert_rec(ctx, std::move(page), root->checksum, key, value));
    ChildRef top = out.new_root;
    // The top page split, so a new branch with one key and two children goes above it and the tree
    // grows by a level.
    if (out.sibling) {
        BranchBuilder b(ctx.kind);
        b.push_child(out.new_root);
        b.push_key(out.sibling->first);
        b.push_child(out.sibling->second);
        VOST_TRY(np, b.build(ctx.store, ctx.tracker));
        top = {np.address, PENDING_CHECKSUM};
    }
    // Overwriting an existing key leaves the count unchanged.
    std::uint64_t len = root->length + (out.old_value ? 0 : 1);
    root = RootRecord{top.address, top.checksum, len};
    res.old_value = std::move(out.old_value);
    res.value_page = out.value_page;
    res.value_offset = out.value_offset;
    return res;
}

}  // namespace

// Tries the hinted leaf first and otherwise walks from the root, recording a new hint on the way
// if the caller passed one. The result holds the overwritten value, if any, and the place of the
// new one.
Result<InsertResult> tree_insert(MutatorCtx& ctx, std::optional<RootRecord>& root, Bytes key, Bytes value,
                                 InsertHint* hint) {
    if (hint && hint->valid && root && routes_to(ctx.kind, *hint, key)) {
        InsertResult direct;
        VOST_TRY(done, insert_at_hint(ctx, hint->leaf, key, value, direct));
        if (done) {
            // The walk that recorded the hint left PENDING_CHECKSUM from the leaf's slot up to the
            // root record, so only the count needs changing here.
            if (!direct.old_value) ++root->length;
            return direct;
        }
    }
    if (hint) {
        // Cleared before the walk, which may free the hinted leaf; after an error the hint
        // therefore stays invalid. The bounds start open so that insert_branch can fill them from
        // the lowest branch upwards.
        hint->valid = hint->bounded_below = hint->bounded_above = false;
        ctx.route = hint;
        ctx.leaf_in_place = false;
    }
    auto res = insert_from_root(ctx, root, key, value);
    // Stops later inserts without a hint from writing bounds into this caller's object.
    ctx.route = nullptr;
    // A leaf edited in place means no page above it changed either: the recorded range holds.
    if (res && hint && ctx.leaf_in_place) {
        hint->leaf = res->value_page;
        hint->valid = true;
    }
    return res;
}

// Removes the key and returns its value, or none if the tree is empty or lacks the key. It takes
// no hint and clears none, so a caller that holds one must drop it first, because the hinted leaf
// may be freed here.
Result<std::optional<ByteVec>> tree_remove(MutatorCtx& ctx, std::optional<RootRecord>& root, Bytes key) {
    if (!root) return std::optional<ByteVec>();
    VOST_TRY(page, ctx.store.read_page(root->root, false));
    VOST_TRY(out, delete_rec(ctx, std::move(page), root->checksum, key));
    if (!out.removed) return std::optional<ByteVec>();
    std::uint64_t len = root->length - 1;
    // The root has no neighbour to merge with, so an underfull branch is kept as it is. OnlyChild
    // makes the tree one level lower, and an emptied leaf leaves no root at all.
    switch (out.shape) {
        case Shape::NewRoot:
        case Shape::UnderfullBranch:
        case Shape::OnlyChild:
            root = RootRecord{out.child.address, out.child.checksum, len};
            break;
        case Shape::EmptyLeaf:
            root.reset();
            break;
        case Shape::UnderfullLeaf: {
            // delete_leaf left these entries unwritten for a merge and gave up their page, so they
            // are written to a new leaf here, however small.
            VOST_TRY(old_leaf, LeafPage::open(out.leaf->mem(), ctx.kind, out.leaf->address()));
            LeafBuilder b(ctx.kind);
            b.push_all_except(old_leaf, out.removed_index);
            VOST_TRY(np, b.build(ctx.store, ctx.tracker));
            root = RootRecord{np.address, PENDING_CHECKSUM, len};
            break;
        }
    }
    return std::move(out.removed);
}

}  // namespace vost
