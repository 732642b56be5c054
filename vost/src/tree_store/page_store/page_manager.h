// The transactional page store: page reads, allocation with growth, frees, the in-memory header
// and the allocator state of one database file.
//
// Locks, in order: state mutex (header + allocators), then the allocated-since-commit mutex;
// state mutex, then the cached file's write-buffer mutex, then one shard lock. Free takes the
// allocated-set mutex and drops it before the state mutex. Reads take no page-store lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "error.h"
#include "tree_store/page_store/base.h"
#include "tree_store/page_store/cached_file.h"
#include "tree_store/page_store/header.h"
#include "tree_store/page_store/layout.h"
#include "tree_store/page_store/region.h"
#include "types.h"

namespace vost {

// A read-only page; its buffer stays valid for as long as it is held, even after a free.
class SharedPage {
  public:
    SharedPage(PageBuffer buf, PageAddress addr) : buf_(std::move(buf)), addr_(addr) {}
    std::span<const std::uint8_t> mem() const { return {buf_->data(), buf_->size()}; }
    PageAddress address() const { return addr_; }
    std::atomic<std::uint64_t>& checked() const { return buf_->checked; }
    // Drops this reference early, so a writer can take the buffer without copying it.
    void reset() { buf_.reset(); }
    PageBuffer take_buffer() && { return std::move(buf_); }
    const PageBuffer& buffer() const { return buf_; }

  private:
    PageBuffer buf_;
    PageAddress addr_;
};

struct AllocatedPage {
    WritablePage page;
    PageAddress address;
};

class PageStore {
  public:
    PageStore(std::unique_ptr<CachedFile> file, DbHeader header, RegionAllocators allocators, bool needs_recovery,
              std::uint8_t format_version);
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;
    ~PageStore();

    // Writes the contents of a new database into an empty file: the set-up header without the
    // magic, the allocator state, a sync, then the magic and another sync.
    static Result<void> create_file(CachedFile& file, std::uint32_t page_size, std::uint32_t page_capacity,
                                    bool format3);
    // Allocator state for an opened header: fresh for format 3 or a file needing recovery, else
    // decoded from the region-tracker page and the region headers.
    static Result<RegionAllocators> load_allocators(const DbHeader& header, CachedFile& file, std::uint8_t version);

    Result<SharedPage> read_page(PageAddress page, bool clean);
    // Calls `f(const PageBuffer&)`, which returns a Result, on the page; a clean page is lent
    // from the cache (CachedFile::visit_clean).
    template <class F>
    auto visit_page(PageAddress page, bool clean, F&& f) -> decltype(f(std::declval<const PageBuffer&>())) {
        if (!clean) {
            VOST_TRY(shared, read_page(page, false));
            return f(shared.buffer());
        }
        if (!in_bounds(page))
            return std::unexpected(StoreError::corrupted("page " + page.to_string() + " is outside the file"));
        return file_->visit_clean(page_offset(page), page_len(page), f);
    }
    Result<AllocatedPage> allocate(std::size_t bytes, bool record);
    Result<AllocatedPage> allocate_tracked(std::size_t bytes, PageTracker& tracker);
    void free(PageAddress page, PageTracker& tracker);
    bool free_if_uncommitted(PageAddress page, PageTracker& tracker);
    bool uncommitted(PageAddress page);

    std::optional<RootRecord> get_data_root();
    std::optional<RootRecord> get_system_root();
    std::optional<RootRecord> get_freed_root();
    Result<TransactionId> get_last_committed_transaction_id();

    Result<void> write_header();
    Result<void> write_allocator_state(const DbLayout& layout, PageAddress tracker_page);
    Result<void> reserve_region_tracker_page();
    Result<void> begin_writable();

    // Makes the roots the committed state: writes the secondary slot, flips it to primary (after
    // a sync of its own when two-phase) and syncs; shrinks the file once the header is durable.
    Result<void> commit(std::optional<RootRecord> user, std::optional<RootRecord> system,
                        std::optional<RootRecord> freed, TransactionId id, bool eventual, bool two_phase);
    // Roots held in memory only: dirty pages reach the file, the header does not.
    Result<void> non_durable_commit(std::optional<RootRecord> user, std::optional<RootRecord> system,
                                    std::optional<RootRecord> freed, TransactionId id);
    // Frees every page allocated since the last commit.
    void rollback_uncommitted();
    // Repair: marks a reachable page allocated; a page outside the file or reached twice is
    // corruption, never a broken allocator.
    Result<void> mark_allocated_checked(PageAddress page);
    // Frees a committed page named by a stored page list; a page that is outside the file or not
    // allocated is corruption.
    Result<void> free_listed(PageAddress page);
    // Allocator state as quick repair will load it: the region tracker and every region's
    // allocator, with the region-tracker page free (open reserves it again).
    struct SavedAllocators {
        std::vector<std::uint8_t> tracker;
        std::vector<std::vector<std::uint8_t>> regions;
        bool operator==(const SavedAllocators&) const = default;
    };
    SavedAllocators serialize_allocator_state();
    // Quick repair: installs saved allocators for the current layout; a state that does not fit
    // the layout is refused (the caller then runs a full repair).
    Result<void> install_saved_allocators(RegionAllocators allocators);
    // Quick repair: the saved state is in use; recovery is no longer needed.
    void end_quick_repair();
    // Repair: replaces the allocators with all-free ones for the header's layout.
    void reset_allocators();
    // Repair: writes the rebuilt allocator state and a header without recovery_required.
    Result<void> end_repair();
    bool used_two_phase_commit();
    void flip_primary_for_repair();

    // One shrink step of the last region when at least half its tail is free; returns the new
    // layout (already applied to the allocators and the in-memory header) or none.
    std::optional<DbLayout> try_shrink();

    std::uint64_t page_offset(PageAddress page) const {
        return std::uint64_t{page.region} * region_bytes_ + page_size_ + region_data_offset_ +
               std::uint64_t{page.index} * (std::uint64_t{page_size_} << page.order);
    }
    std::size_t page_len(PageAddress page) const { return std::size_t{page_size_} << page.order; }
    std::uint32_t page_size() const { return page_size_; }
    // The largest page one allocation can give: a block of the region's top order.
    std::uint64_t largest_page_bytes() const {
        return std::uint64_t{page_size_} << std::min<int>(std::bit_width(page_capacity_) - 1, MAX_ORDER);
    }
    std::uint8_t format_version() const { return format_version_; }
    bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
    void set_needs_recovery() { needs_recovery_.store(true, std::memory_order_release); }
    CachedFile& file() { return *file_; }

    // Test and commit access to the header and allocators under the state lock.
    template <class F>
    auto with_state(F&& f) {
        std::lock_guard lock(state_mutex_);
        return f(header_, allocators_);
    }
    void clear_allocated_since_commit();

    static std::uint8_t order_for(std::size_t bytes, std::uint32_t page_size);

  private:
    Result<void> write_header_locked();
    Result<void> write_allocator_state_locked(const DbLayout& layout, PageAddress tracker_page);
    Result<AllocatedPage> allocate_locked(std::unique_lock<std::mutex>& lock, std::size_t bytes, bool record);
    void free_in_allocator(PageAddress page, PageTracker& tracker);
    void close();
    bool in_bounds(PageAddress page) const {
        if (page.order > MAX_ORDER) return false;
        std::uint64_t end_page = (std::uint64_t{page.index} + 1) << page.order;
        if (end_page > page_capacity_) return false;
        return page_offset(page) + page_len(page) <= layout_len_.load(std::memory_order_acquire);
    }

    std::unique_ptr<CachedFile> file_;
    std::mutex state_mutex_;
    DbHeader header_;
    RegionAllocators allocators_;
    std::mutex allocated_mutex_;
    std::unordered_set<PageAddress, PageAddressHash> allocated_since_commit_;
    std::uint64_t region_bytes_;
    std::uint64_t region_data_offset_;
    std::uint32_t page_size_;
    std::uint32_t page_capacity_;
    std::atomic<std::uint64_t> layout_len_;
    std::atomic<bool> needs_recovery_;
    bool read_from_secondary_ = false;
    std::uint8_t format_version_;
};

}  // namespace vost
