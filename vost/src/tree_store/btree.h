// Handles on one stored tree: lookups, checksum finalisation at commit, verification and page
// walks for repair.
#pragma once

#include <functional>
#include <optional>

#include "tree_store/btree_base.h"
#include "tree_store/btree_iters.h"

namespace vost {

Result<std::optional<EntryGuard>> tree_get(PageStore& store, const TreeKind& kind,
                                           const std::optional<RootRecord>& root, Bytes key, bool clean);

// Computes the checksums of every page below `page` written in this transaction, bottom-up,
// writing them into their parents' slots; returns the page's own checksum.
Result<Checksum> finalize_checksums(PageStore& store, const TreeKind& kind, PageAddress page);
// Root record with final checksums (only when the root was written in this transaction).
Result<std::optional<RootRecord>> finalize_root(PageStore& store, const TreeKind& kind, std::optional<RootRecord> root);

// True when the page and all below match their stored checksums; damaged layout gives false.
Result<bool> verify_checksums(PageStore& store, const TreeKind& kind, PageAddress page, Checksum expected);

// Calls `visit` for every page of the tree, depth first.
Result<void> visit_pages(PageStore& store, const TreeKind& kind, PageAddress root,
                         const std::function<Result<void>(PageAddress)>& visit);

// Checksum of a page's used bytes (its layout checked).
Result<Checksum> page_checksum(Bytes page, const TreeKind& kind, PageAddress where);

}  // namespace vost
