// Copy-on-write insert and delete of one key. A committed page is never changed: a changed page
// is written anew and the old one goes to `freed`; a page written in this transaction is edited
// where it lies when the change fits, and freed at once when it is replaced. Every page written
// carries PENDING_CHECKSUM in its parent (or the root record) until commit.
// Removed and overwritten values are handed back as owned copies, so no removal is ever left
// pending behind a reader of the old bytes.
#pragma once

#include <optional>
#include <vector>

#include "tree_store/btree_base.h"

namespace vost {

// Where the last insert into a tree landed when it changed nothing but one leaf, in place: that
// leaf (written in this transaction) and the key range that routes to it. While nothing else
// changes the tree, an insert whose key lies in the range and fits the leaf where it lies goes
// straight there instead of descending from the root; ascending loads keep hitting it.
struct InsertHint {
    bool valid = false;
    PageAddress leaf;
    bool bounded_below = false, bounded_above = false;
    ByteVec above;  // keys greater than this reach the leaf (when bounded below)
    ByteVec up_to;  // and keys up to this one (when bounded above); both kept between uses, so
                    // renewing a hint seldom allocates
};

struct MutatorCtx {
    PageStore& store;
    const TreeKind& kind;
    std::vector<PageAddress>& freed;
    PageTracker& tracker;
    bool modify_uncommitted = true;
    int depth = 0;  // of the step running now; a damaged file may hold a cycle
    InsertHint* route = nullptr;  // when set, the descent records its key range and in-place leaf
    bool leaf_in_place = false;
    bool rightmost = false;  // the descent has so far taken every branch's last child
};

inline constexpr int MAX_TREE_DEPTH = 64;

struct InsertResult {
    std::optional<ByteVec> old_value;
    PageAddress value_page;        // the leaf that holds the new value
    std::size_t value_offset = 0;  // where the value starts in that page
};

// Inserts or overwrites; `root` changes only on success. With `hint`, a valid hint is used and
// then renewed or forgotten; the caller forgets it (valid = false) whenever it changes the tree
// in any other way.
Result<InsertResult> tree_insert(MutatorCtx& ctx, std::optional<RootRecord>& root, Bytes key, Bytes value,
                                 InsertHint* hint = nullptr);
// Removes a key if present; `root` changes only on success.
Result<std::optional<ByteVec>> tree_remove(MutatorCtx& ctx, std::optional<RootRecord>& root, Bytes key);

}  // namespace vost
