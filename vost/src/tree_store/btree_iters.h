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
    EntryGuard(const SharedPage& page, std::size_t ks, std::size_t ke, std::size_t vs, std::size_t ve)
        : EntryGuard(PageBuffer(page.buffer()), page.mem(), ks, ke, vs, ve) {}
    EntryGuard(SharedPage&& page, std::size_t ks, std::size_t ke, std::size_t vs, std::size_t ve) {
        Bytes mem = page.mem();
        key_ = mem.subspan(ks, ke - ks);
        value_ = mem.subspan(vs, ve - vs);
        buf_ = std::move(page).take_buffer();
    }
    Bytes key() const { return key_; }
    Bytes value() const { return value_; }
    // The page buffer that keeps key() and value() valid.
    PageBuffer take_buffer() && { return std::move(buf_); }

    // Only the buffer is kept: copying the page's address as well costs a stalled load per entry.
    EntryGuard(PageBuffer buf, Bytes mem, std::size_t ks, std::size_t ke, std::size_t vs, std::size_t ve)
        : buf_(std::move(buf)), key_(mem.subspan(ks, ke - ks)), value_(mem.subspan(vs, ve - vs)) {}
    EntryGuard(PageBuffer buf, Bytes key, Bytes value) : buf_(std::move(buf)), key_(key), value_(value) {}

  private:
    PageBuffer buf_;
    Bytes key_, value_;
};

// One entry where it lies, without a reference on its page: valid until its iterator moves on.
struct EntryRef {
    const PageBuffer* page;
    Bytes key, value;
};

class RangeIter {
  public:
    // Entries with start <= key (or from the first) and key < end (or to the last).
    static Result<RangeIter> open(PageStore& store, const TreeKind& kind, const std::optional<RootRecord>& root,
                                  std::optional<ByteVec> start, std::optional<ByteVec> end, bool clean);
    // After an error every later call answers none.
    Result<std::optional<EntryGuard>> next();
    // The same step, leaving it to the caller to reference the page if it keeps the entry.
    Result<std::optional<EntryRef>> next_ref();

  private:
    RangeIter(PageStore& store, const TreeKind& kind, std::optional<ByteVec> end, bool clean)
        : store_(&store), kind_(kind), end_(std::move(end)), clean_(clean) {}
    Result<void> descend(PageAddress addr, const std::optional<ByteVec>& start);
    Result<std::optional<EntryRef>> step();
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
