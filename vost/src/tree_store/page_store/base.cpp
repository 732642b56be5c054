/*
 * Renders page addresses as text, packs root records to and from their 32-byte form, and makes a
 * transaction's page tracker reject a page added twice or removed without being tracked.
 */
#include "tree_store/page_store/base.h"

namespace vost {

std::string PageAddress::to_string() const {
    std::string s = "r";
    s += std::to_string(region);
    s += '.';
    s += std::to_string(index);
    s += '/';
    s += std::to_string(order);
    return s;
}

void RootRecord::to_bytes(std::span<std::uint8_t, SIZE> out) const {
    put_u64(out.data(), root.to_le());
    put_checksum(out.data() + 8, checksum);
    put_u64(out.data() + 24, length);
}

RootRecord RootRecord::from_bytes(std::span<const std::uint8_t, SIZE> in) {
    RootRecord r;
    r.root = PageAddress::from_le(get_u64(in.data()));
    r.checksum = get_checksum(in.data() + 8);
    r.length = get_u64(in.data() + 24);
    return r;
}

void PageTracker::insert(PageAddress p) {
    VOST_ASSERT(state_ != State::Closed, "Page tracker is closed");
    // An Off tracker accepts the call and records nothing, so callers need no branch of their own.
    if (state_ == State::Open) VOST_ASSERT(pages_.insert(p).second, "page tracked twice");
}

void PageTracker::remove(PageAddress p) {
    VOST_ASSERT(state_ != State::Closed, "Page tracker is closed");
    if (state_ == State::Open) VOST_ASSERT(pages_.erase(p) == 1, "freed page was not tracked");
}

// Closes the tracker even when it was Off, in which case the set is empty. After that, insert,
// remove and a second take fail their assertion.
std::unordered_set<PageAddress, PageAddressHash> PageTracker::take() {
    VOST_ASSERT(state_ != State::Closed, "Page tracker is closed");
    state_ = State::Closed;
    return std::move(pages_);
}

}  // namespace vost
