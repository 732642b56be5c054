// Ordered iteration over a tree. Each entry keeps its page alive; a damaged page ends the walk
// with an error instead of being skipped.
#pragma once

#include <optional>
#include <vector>

#include "tree_store/btree_base.h"

namespace vost {

// Key and value bytes of one stored entry, valid while the guard lives.
class EntryGuard {
  public:
    EntryGuard(SharedPage page, std::size_t ks, std::size_t ke, std::size_t vs, std::size_t ve)
        : page_(std::move(page)), ks_(ks), ke_(ke), vs_(vs), ve_(ve) {}
    Bytes key() const { return page_.mem().subspan(ks_, ke_ - ks_); }
    Bytes value() const { return page_.mem().subspan(vs_, ve_ - vs_); }
    // The page buffer that keeps key() and value() valid.
    PageBuffer take_buffer() && { return std::move(page_).take_buffer(); }

  private:
    SharedPage page_;
    std::size_t ks_, ke_, vs_, ve_;
};

class RangeIter {
  public:
    // Entries with start <= key (or from the first) and key < end (or to the last).
    static Result<RangeIter> open(PageStore& store, const TreeKind& kind, const std::optional<RootRecord>& root,
                                  std::optional<ByteVec> start, std::optional<ByteVec> end, bool clean);
    // After an error every later call answers none.
    Result<std::optional<EntryGuard>> next();

  private:
    RangeIter(PageStore& store, const TreeKind& kind, std::optional<ByteVec> end, bool clean)
        : store_(&store), kind_(kind), end_(std::move(end)), clean_(clean) {}
    Result<void> descend(PageAddress addr, const std::optional<ByteVec>& start);
    Result<std::optional<EntryGuard>> step();
    struct Frame {
        SharedPage page;
        std::size_t index;
        std::optional<LeafPage> leaf;  // validated once per page, not once per entry
        std::optional<BranchPage> branch;
    };
    PageStore* store_;
    TreeKind kind_;
    std::optional<ByteVec> end_;
    bool clean_;
    std::vector<Frame> stack_;
    bool done_ = false;
};

}  // namespace vost
