// Handles on one stored tree: lookups, checksum finalisation at commit, verification and page
// walks for repair.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "tree_store/btree_base.h"
#include "tree_store/btree_iters.h"

namespace vost {

// Branch pages a read handle has visited, kept referenced while the handle lives. A reader's
// snapshot never changes, so later lookups through the handle find its upper levels here, without
// the shared cache's lock and table. Direct-mapped: a pin only replaces another.
class BranchPins {
  public:
    // Pages by their packed address (PageAddress::to_le).
    const PageBuffer* find(std::uint64_t page) const {
        if (pins_.empty()) return nullptr;
        const Pin& p = pins_[slot(page)];
        return p.buf && p.page == page ? &p.buf : nullptr;
    }
    void keep(std::uint64_t page, const PageBuffer& buf) {
        if (pins_.empty()) pins_.resize(SLOTS);
        Pin& p = pins_[slot(page)];
        p.page = page;
        p.buf = buf;
    }

  private:
    static constexpr int SLOT_BITS = 8;
    static constexpr std::size_t SLOTS = std::size_t{1} << SLOT_BITS;
    struct Pin {
        std::uint64_t page = 0;
        PageBuffer buf;
    };
    // Multiplicative hashing: the high bits of the product mix every bit of the address.
    static std::size_t slot(std::uint64_t page) { return (page * 0x9E3779B97F4A7C15ULL) >> (64 - SLOT_BITS); }
    std::vector<Pin> pins_;
};

// `pins`, for a clean read only, supplies and collects the branches of the descent.
Result<std::optional<EntryGuard>> tree_get(PageStore& store, const TreeKind& kind,
                                           const std::optional<RootRecord>& root, Bytes key, bool clean,
                                           BranchPins* pins = nullptr);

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
