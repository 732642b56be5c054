/*
 * Reads the subtree references out of a multimap table's outer tree, so that checksum checks and
 * page walks reach the subtrees as well. Both table-level functions return early for a table
 * without a root, handle the outer tree first, then gather the references from its leaves and take
 * the subtrees one by one.
 */
#include "multimap_table.h"

namespace vost {

// Value sets differ in length, so the outer tree has no fixed value width even when the table's
// values have one.
TreeKind multimap_outer_kind(const TableDefinition& def) {
    return TreeKind{def.fixed_key_width, std::nullopt, KeyOrder::Bytes};
}

// The values of a set are the keys of this tree, so the table's value width becomes the key width.
TreeKind multimap_subtree_kind(const TableDefinition& def) {
    return TreeKind{def.fixed_value_width, 0, KeyOrder::Bytes};
}

Result<std::vector<RootRecord>> multimap_subtree_roots(const LeafPage& leaf, PageAddress where) {
    std::vector<RootRecord> roots;
    for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
        Bytes v = leaf.value(i);
        auto bad = [&](const std::string& what) {
            return std::unexpected(
                StoreError::corrupted("Multimap leaf page " + where.to_string() + " corrupted. " + what));
        };
        // The tag is read from byte 0 next, so an empty value has to be turned away first.
        if (v.empty()) return bad("Empty value of entry " + std::to_string(i));
        if (v[0] == MULTIMAP_INLINE) continue;
        if (v[0] != MULTIMAP_SUBTREE) return bad("Unknown value tag " + std::to_string(v[0]));
        // The tag byte comes on top of the record: with a 32-byte record, a value of 32 bytes is
        // refused and one of 33 passes.
        if (v.size() < 1 + RootRecord::SIZE)
            return bad("Subtree reference of entry " + std::to_string(i) + " too short");
        roots.push_back(RootRecord::from_bytes(v.subspan(1).first<RootRecord::SIZE>()));
    }
    return roots;
}

namespace {
// Subtree roots of every leaf of the outer tree, in key order.
Result<std::vector<RootRecord>> all_subtree_roots(PageStore& store, const TreeKind& outer, PageAddress root) {
    // The visitor is given only an address, so the addresses are gathered first and each page is
    // read again below.
    std::vector<PageAddress> pages;
    VOST_TRY_VOID(visit_pages(store, outer, root, [&](PageAddress p) -> Result<void> {
        pages.push_back(p);
        return {};
    }));
    std::vector<RootRecord> roots;
    for (PageAddress p : pages) {
        VOST_TRY(page, store.read_page(p, false));
        VOST_TRY(type, page_type(page.mem(), p));
        if (type != LEAF) continue;
        VOST_TRY(leaf, LeafPage::open(page, outer));
        VOST_TRY(found, multimap_subtree_roots(leaf, p));
        roots.insert(roots.end(), found.begin(), found.end());
    }
    return roots;
}
}  // namespace

Result<bool> verify_multimap(PageStore& store, const TableDefinition& def) {
    if (!def.root) return true;
    TreeKind outer = multimap_outer_kind(def), sub = multimap_subtree_kind(def);
    // The outer tree is checked before its leaves are read, because the subtree checksums come
    // from those leaves.
    VOST_TRY(ok, verify_checksums(store, outer, def.root->root, def.root->checksum));
    if (!ok) return false;
    auto roots = all_subtree_roots(store, outer, def.root->root);
    if (!roots) {
        // A layout damaged under a matching checksum is a mismatch like any other.
        if (roots.error().kind() == StoreError::Kind::Corrupted) return false;
        return std::unexpected(roots.error());
    }
    for (const RootRecord& r : *roots) {
        VOST_TRY(sub_ok, verify_checksums(store, sub, r.root, r.checksum));
        if (!sub_ok) return false;
    }
    return true;
}

Result<void> visit_multimap_pages(PageStore& store, const TableDefinition& def,
                                  const std::function<Result<void>(PageAddress)>& visit) {
    if (!def.root) return {};
    TreeKind outer = multimap_outer_kind(def), sub = multimap_subtree_kind(def);
    VOST_TRY_VOID(visit_pages(store, outer, def.root->root, visit));
    VOST_TRY(roots, all_subtree_roots(store, outer, def.root->root));
    for (const RootRecord& r : roots) VOST_TRY_VOID(visit_pages(store, sub, r.root, visit));
    return {};
}

}  // namespace vost
