// Multimap tables, as far as this system meets them: found in a file, never created. The outer
// tree is keyed like the table and its values are tagged value sets: tag 1, the set is stored
// inline; tag 3, a 32-byte subtree reference follows (packed address, checksum, length) whose tree
// holds the set's values as keys with empty values. Repair verifies and marks the subtrees too.
#pragma once

#include <functional>
#include <vector>

#include "tree_store/btree.h"
#include "tree_store/table_tree_base.h"

namespace vost {

inline constexpr std::uint8_t MULTIMAP_INLINE = 1;
inline constexpr std::uint8_t MULTIMAP_SUBTREE = 3;

TreeKind multimap_outer_kind(const TableDefinition& def);
TreeKind multimap_subtree_kind(const TableDefinition& def);

// The subtree references of a leaf's entries in entry order; a damaged value is corruption.
Result<std::vector<RootRecord>> multimap_subtree_roots(const LeafPage& leaf, PageAddress where);

// True when the outer tree and every subtree match their stored checksums.
Result<bool> verify_multimap(PageStore& store, const TableDefinition& def);

// Calls `visit` for every page of the outer tree, then for every page of each subtree.
Result<void> visit_multimap_pages(PageStore& store, const TableDefinition& def,
                                  const std::function<Result<void>(PageAddress)>& visit);

}  // namespace vost
