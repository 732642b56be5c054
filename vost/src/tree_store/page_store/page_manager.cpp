/*
 * Hands out and takes back page blocks of the database file, and makes commits durable by
 * switching between two header slots. The live header and the allocators are guarded by
 * state_mutex_, the set of pages allocated since the last commit by allocated_mutex_; where both
 * are held, state_mutex_ is taken first. Allocation grows the file when no block is free, and a
 * durable commit may shrink it again. begin_writable sets a recovery flag on disk before changes
 * start, and close clears it only after everything else has been synced. The repair methods
 * rebuild or install allocator state and then clear the same flag.
 */
#include "tree_store/page_store/page_manager.h"

#include <algorithm>
#include <bit>

namespace vost {

namespace {
constexpr std::uint64_t MIN_USABLE_BYTES = 1024 * 1024;
// The page minimum takes over only for large pages: ten pages of 4096 bytes are 40960 bytes, well
// under 1 MiB, but ten of 131072 bytes are 1310720.
constexpr std::uint32_t MIN_USABLE_PAGES = 10;
}  // namespace

// Returns the smallest order whose block of page_size << order holds the bytes. With 4096-byte
// pages, 4096 bytes give order 0, 4097 give order 1, and 20000 need 5 pages, so bit_width(4) = 3
// and a block of 8 pages.
std::uint8_t PageStore::order_for(std::size_t bytes, std::uint32_t page_size) {
    std::uint64_t pages = (bytes + page_size - 1) / page_size;
    if (pages <= 1) return 0;
    return static_cast<std::uint8_t>(std::bit_width(pages - 1));
}

// The region geometry is derived from the header once here. layout_len_ mirrors the length of the
// header's layout, so code that changes the layout must store it again, as allocate_locked and
// try_shrink do.
PageStore::PageStore(std::unique_ptr<CachedFile> file, DbHeader header, RegionAllocators allocators,
                     bool needs_recovery, std::uint8_t format_version)
    : file_(std::move(file)),
      header_(header),
      allocators_(std::move(allocators)),
      region_bytes_((std::uint64_t{header.region_header_pages} + header.region_max_data_pages) * header.page_size),
      region_data_offset_(std::uint64_t{header.region_header_pages} * header.page_size),
      page_size_(header.page_size),
      page_capacity_(header.region_max_data_pages),
      layout_len_(header.layout().len()),
      needs_recovery_(needs_recovery),
      format_version_(format_version) {}

// close() reports no error; if it stops early, the recovery flag set by begin_writable is still on
// disk and the next open sees it.
PageStore::~PageStore() { close(); }

Result<void> PageStore::create_file(CachedFile& file, std::uint32_t page_size, std::uint32_t page_capacity,
                                    bool format3) {
    std::uint64_t tracker_len = RegionTracker(MIN_TRACKED_REGIONS).to_bytes().size();
    // The tracker's size is rounded up to whole pages and added on top, so the tracker page does
    // not eat into the usable minimum.
    std::uint64_t desired = std::max<std::uint64_t>(MIN_USABLE_BYTES, std::uint64_t{MIN_USABLE_PAGES} * page_size) +
                            (tracker_len + page_size - 1) / page_size * page_size;
    DbLayout layout = DbLayout::calculate(desired, page_capacity, page_size);
    VOST_TRY(len, file.raw_file_len());
    // The file is only ever extended here; one that is already longer keeps its length.
    if (layout.len() > len) VOST_TRY_VOID(file.resize(layout.len()));

    RegionAllocators allocators = RegionAllocators::new_for_layout(layout);
    std::uint64_t l = allocators.tracker().to_bytes().size();
    std::uint8_t order = order_for(l, page_size);
    // The tracker's block is taken before the regions are encoded below, so the stored region
    // header already shows it as allocated.
    auto index = allocators.regions()[0].alloc(order);
    VOST_ASSERT(index.has_value(), "new layout has no room for the region tracker");
    PageAddress tracker{0, *index, order};

    DbHeader header(layout, tracker, format3 ? FILE_FORMAT_VERSION3 : FILE_FORMAT_VERSION2);
    header.two_phase_commit = true;
    {
        VOST_TRY(page, file.write(0, DB_HEADER_SIZE, true));
        auto bytes = header.to_bytes(false);
        std::copy(bytes.begin(), bytes.end(), page.mem().begin());
    }
    {
        // A page store over the same file would own it; encode the state directly instead.
        std::uint64_t region_bytes = layout.full_region.len();
        // Skips the file header page, then region 0's header, then the blocks before the tracker.
        // With 4096-byte pages, one header page, index 2 and order 1 this is 4096 + 4096 + 2 *
        // 8192 = 24576.
        std::uint64_t tracker_off = page_size + std::uint64_t{header.region_header_pages} * page_size +
                                    std::uint64_t{tracker.index} * (std::uint64_t{page_size} << order);
        VOST_TRY(tpage, file.write(tracker_off, std::size_t{page_size} << order, false));
        auto tbytes = allocators.tracker().to_bytes();
        VOST_ASSERT(tbytes.size() <= tpage.mem().size(), "region tracker does not fit its page");
        std::copy(tbytes.begin(), tbytes.end(), tpage.mem().begin());
        for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
            VOST_TRY(hpage, file.write(page_size + r * region_bytes,
                                       std::size_t{header.region_header_pages} * page_size, false));
            RegionHeader::encode(allocators.regions()[r], hpage.mem());
        }
    }
    // The to_bytes(true) form of the header is written only after the allocator state has been
    // flushed, so it never describes a file whose state was not yet handed over.
    VOST_TRY_VOID(file.flush());
    {
        VOST_TRY(page, file.write(0, DB_HEADER_SIZE, true));
        auto bytes = header.to_bytes(true);
        std::copy(bytes.begin(), bytes.end(), page.mem().begin());
    }
    return file.flush();
}

// Reads the stored allocator state only for a file of an older format that was closed properly.
// Otherwise it returns fresh allocators, to be filled by mark_allocated_checked or replaced by
// install_saved_allocators.
Result<RegionAllocators> PageStore::load_allocators(const DbHeader& header, CachedFile& file, std::uint8_t version) {
    DbLayout layout = header.layout();
    if (version >= FILE_FORMAT_VERSION3 || header.recovery_required) return RegionAllocators::new_for_layout(layout);
    if (header.region_max_data_pages == 0)
        return std::unexpected(StoreError::corrupted("header has no region capacity"));
    const std::uint64_t ps = header.page_size;
    // The order of the tests below matters: the order is bounded before it is used as a shift, and
    // the region before region_layout, which asserts on a bad one. Index 3 at order 2 covers pages
    // 12 to 15, so the region needs at least 16.
    const PageAddress t = header.region_tracker;
    // The tracker page must be a real page of an existing region.
    if (t.order > MAX_ORDER || t.region >= layout.num_regions() ||
        ((std::uint64_t{t.index} + 1) << t.order) > layout.region_layout(t.region).num_pages)
        return std::unexpected(StoreError::corrupted("region tracker page " + t.to_string() + " is outside the file"));
    std::uint64_t region_bytes = layout.full_region.len();
    std::uint64_t toff = ps + t.region * region_bytes + std::uint64_t{header.region_header_pages} * ps +
                         std::uint64_t{t.index} * (ps << t.order);
    VOST_TRY(tbytes, file.read_direct(toff, static_cast<std::size_t>(ps << t.order)));
    VOST_TRY(tracker, RegionTracker::from_bytes(tbytes));
    // A tracker may cover more regions than the file has; only a smaller one is refused.
    if (tracker.len() < layout.num_regions())
        return std::unexpected(StoreError::corrupted("region tracker is smaller than the file"));
    std::vector<BuddyAllocator> regions;
    for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
        VOST_TRY(hbytes, file.read_direct(ps + r * region_bytes,
                                          static_cast<std::size_t>(std::uint64_t{header.region_header_pages} * ps)));
        VOST_TRY(alloc, RegionHeader::decode(hbytes));
        // The capacity must equal that of a full region even for a short trailing region; only its
        // length may be smaller.
        if (alloc.capacity() != header.region_max_data_pages || alloc.len() != layout.region_layout(r).num_pages)
            return std::unexpected(
                StoreError::corrupted("region header " + std::to_string(r) + " disagrees with the layout"));
        regions.push_back(std::move(alloc));
    }
    return RegionAllocators(std::move(tracker), std::move(regions));
}

// The address is checked before the read, so a damaged reference found in a page comes back as a
// corruption error.
Result<SharedPage> PageStore::read_page(PageAddress page, bool clean) {
    if (!in_bounds(page))
        return std::unexpected(StoreError::corrupted("page " + page.to_string() + " is outside the file"));
    VOST_TRY(buf, file_->read(page_offset(page), page_len(page), clean));
    return SharedPage(std::move(buf), page);
}

// The caller must hold state_mutex_; the lock parameter only documents that and is not used.
Result<AllocatedPage> PageStore::allocate_locked(std::unique_lock<std::mutex>&, std::size_t bytes, bool record) {
    std::uint8_t order = order_for(bytes, page_size_);
    // Inserts refuse entries whose own page would not fit; what still asks for more (a leaf of
    // several large entries that cannot be split) is refused here, not a fault.
    if (bytes > largest_page_bytes()) return std::unexpected(StoreError::value_too_large(bytes));
    auto page = allocators_.allocate(order);
    if (!page) {
        // The request is the whole block, not the bytes asked for: order 3 with 4096-byte pages
        // asks for 32768. grown_for plans for twice that, since a block starts at a multiple of
        // its own size and a free run may begin off that boundary.
        DbLayout grown = header_.layout().grown_for(std::uint64_t{page_size_} << order);
        file_->clear_read_cache();
        if (file_->io_failed()) {
            set_needs_recovery();
            return std::unexpected(StoreError::previous_io());
        }
        // The file grows before the allocators and the header learn of it, so a failed resize
        // leaves both on the old layout and no page past the end is handed out.
        if (auto r = file_->resize(grown.len()); !r) {
            set_needs_recovery();
            return std::unexpected(r.error());
        }
        allocators_.resize(grown);
        header_.set_layout(grown);
        // The new length is published last, once the file really has that size.
        layout_len_.store(grown.len(), std::memory_order_release);
        page = allocators_.allocate(order);
        VOST_ASSERT(page.has_value(), "allocation failed after growth");
    }
    // The region tracker's page is allocated with record off, so rollback_uncommitted does not
    // free it.
    if (record) {
        // This is the one place that takes allocated_mutex_ while state_mutex_ is held. Taking
        // them the other way round elsewhere could deadlock.
        std::lock_guard al(allocated_mutex_);
        allocated_since_commit_.insert(*page);
    }
    VOST_TRY(wp, file_->write(page_offset(*page), page_len(*page), true));
    return AllocatedPage{std::move(wp), *page};
}

Result<AllocatedPage> PageStore::allocate(std::size_t bytes, bool record) {
    std::unique_lock lock(state_mutex_);
    return allocate_locked(lock, bytes, record);
}

Result<AllocatedPage> PageStore::allocate_tracked(std::size_t bytes, PageTracker& tracker) {
    auto r = allocate(bytes, true);
    // A failed allocation leaves the tracker untouched.
    if (r) tracker.insert(r->address);
    return r;
}

// The callers have already taken the page out of allocated_since_commit_, otherwise a later
// rollback would free it a second time.
void PageStore::free_in_allocator(PageAddress page, PageTracker& tracker) {
    tracker.remove(page);
    // The lock covers the cache calls too. If it ended after the allocator's free, another thread
    // could be given the same block, and its new buffer would then be cancelled.
    std::lock_guard lock(state_mutex_);
    allocators_.free(page);
    file_->invalidate(page_offset(page), page_len(page));
    file_->cancel_write(page_offset(page));
}

// Frees the page whether or not it belongs to a commit, so the caller must know that no reader
// still needs it.
void PageStore::free(PageAddress page, PageTracker& tracker) {
    {
        std::lock_guard al(allocated_mutex_);
        allocated_since_commit_.erase(page);
    }
    free_in_allocator(page, tracker);
}

bool PageStore::free_if_uncommitted(PageAddress page, PageTracker& tracker) {
    {
        std::lock_guard al(allocated_mutex_);
        // Test and removal are one step under the lock, so two callers cannot both free the same
        // page. False means the page was not allocated since the last commit and stays allocated.
        if (allocated_since_commit_.erase(page) == 0) return false;
    }
    free_in_allocator(page, tracker);
    return true;
}

bool PageStore::uncommitted(PageAddress page) {
    std::lock_guard al(allocated_mutex_);
    return allocated_since_commit_.contains(page);
}

void PageStore::clear_allocated_since_commit() {
    std::lock_guard al(allocated_mutex_);
    allocated_since_commit_.clear();
}

std::optional<RootRecord> PageStore::get_data_root() {
    std::lock_guard lock(state_mutex_);
    // After a non-durable commit the newest roots sit in the secondary slot, and they stay there
    // until a durable commit makes them primary. The other getters choose their slot the same way.
    return (read_from_secondary_ ? header_.secondary() : header_.primary()).user_root;
}
std::optional<RootRecord> PageStore::get_system_root() {
    std::lock_guard lock(state_mutex_);
    return (read_from_secondary_ ? header_.secondary() : header_.primary()).system_root;
}
std::optional<RootRecord> PageStore::get_freed_root() {
    std::lock_guard lock(state_mutex_);
    return (read_from_secondary_ ? header_.secondary() : header_.primary()).freed_root;
}
Result<TransactionId> PageStore::get_last_committed_transaction_id() {
    // std::mutex cannot be poisoned: a thread that fails while holding it releases it on unwind.
    std::lock_guard lock(state_mutex_);
    return (read_from_secondary_ ? header_.secondary() : header_.primary()).transaction_id;
}

// Only fills the write buffer. Callers that need the header on disk must follow with
// flush_write_buffer and sync.
Result<void> PageStore::write_header_locked() {
    VOST_TRY(page, file_->write(0, DB_HEADER_SIZE, true));
    VOST_ASSERT(page.mem().size() == DB_HEADER_SIZE, "header page has the wrong size");
    auto bytes = header_.to_bytes(true);
    std::copy(bytes.begin(), bytes.end(), page.mem().begin());
    return {};
}

Result<void> PageStore::write_header() {
    std::lock_guard lock(state_mutex_);
    return write_header_locked();
}

// The tracker page must already be allocated when this runs, because the region headers encoded
// here have to show it as taken.
Result<void> PageStore::write_allocator_state_locked(const DbLayout& layout, PageAddress tracker_page) {
    {
        VOST_TRY(page, file_->write(page_offset(tracker_page), page_len(tracker_page), false));
        auto bytes = allocators_.tracker().to_bytes();
        VOST_ASSERT(bytes.size() <= page.mem().size(), "region tracker does not fit its page");
        std::copy(bytes.begin(), bytes.end(), page.mem().begin());
    }
    VOST_ASSERT(allocators_.regions().size() == layout.num_regions(), "allocator count differs from the layout");
    for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
        // region_data_offset_ is the byte length of a region's header pages, so this buffer covers
        // exactly the header and no data page.
        VOST_TRY(page, file_->write(page_size_ + r * region_bytes_, region_data_offset_, false));
        RegionHeader::encode(allocators_.regions()[r], page.mem());
    }
    return {};
}

Result<void> PageStore::write_allocator_state(const DbLayout& layout, PageAddress tracker_page) {
    std::lock_guard lock(state_mutex_);
    return write_allocator_state_locked(layout, tracker_page);
}

Result<void> PageStore::reserve_region_tracker_page() {
    std::unique_lock lock(state_mutex_);
    VOST_ASSERT(header_.primary().version != FILE_FORMAT_VERSION3, "format 3 keeps no region tracker");
    std::size_t l = allocators_.tracker().to_bytes().size();
    PageAddress t = header_.region_tracker;
    VOST_ASSERT(t.region < allocators_.regions().size(), "region tracker in a missing region");
    auto& region = allocators_.regions()[t.region];
    // The former place is taken again if it is free and still large enough. The header already
    // names it, so nothing has to be written in that case.
    if (!region.is_allocated(t.index, t.order) && region.is_inside_free(t.index, t.order) && page_len(t) >= l) {
        region.record_alloc(t.index, t.order);
        return {};
    }
    // allocate locks state_mutex_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    PageAddress fresh;
    {
        VOST_TRY(page, allocate(l, false));
        fresh = page.address;
    }
    lock.lock();
    // The header that names the new page is synced before the method returns, so the tracker is
    // not written to a place the header on disk does not know.
    header_.region_tracker = fresh;
    VOST_TRY_VOID(write_header_locked());
    VOST_TRY_VOID(file_->flush_write_buffer());
    return file_->sync(false);
}

Result<void> PageStore::begin_writable() {
    std::lock_guard lock(state_mutex_);
    VOST_ASSERT(!header_.recovery_required, "database already open for writing");
    // The flag must reach the disk before other changes do. If the process then dies, the next
    // load_allocators sees it and ignores the stored allocator state.
    header_.recovery_required = true;
    VOST_TRY_VOID(write_header_locked());
    VOST_TRY_VOID(file_->flush_write_buffer());
    return file_->sync(false);
}

// Shrinks only the allocators and the header in memory; commit cuts the file later. From here on,
// no page in the removed range can be handed out.
std::optional<DbLayout> PageStore::try_shrink() {
    std::lock_guard lock(state_mutex_);
    DbLayout layout = header_.layout();
    if (allocators_.regions().empty()) return std::nullopt;
    const BuddyAllocator& last = allocators_.regions().back();
    std::uint32_t f = last.len();
    std::uint32_t tail = last.trailing_free_pages();
    if (tail == 0 || tail < f / 2) return std::nullopt;
    // With 1000 pages in the last region, a free tail of 499 changes nothing and one of 500
    // removes 250. A tail of 1000 removes the whole region, or 500 pages if it is the only region.
    std::uint32_t remove = (tail == f && layout.num_regions() >= 2) ? tail : tail / 2;
    // A tail of a single page halves to zero.
    if (remove == 0) return std::nullopt;
    DbLayout smaller = layout.shrunk_by(remove);
    allocators_.resize(smaller);
    header_.set_layout(smaller);
    layout_len_.store(smaller.len(), std::memory_order_release);
    return smaller;
}

// Stores the new roots in the slot that is not primary, syncs, and makes that slot primary. The
// previous durable commit stays intact in the other slot.
Result<void> PageStore::commit(std::optional<RootRecord> user, std::optional<RootRecord> system,
                               std::optional<RootRecord> freed, TransactionId id, bool eventual, bool two_phase) {
    VOST_ASSERT(!needs_recovery(), "commit while the database needs recovery");
    std::optional<DbLayout> shrunk = try_shrink();
    DbHeader copy;
    {
        std::lock_guard lock(state_mutex_);
        // The work is done on a copy, so the getters keep returning the old roots until the new
        // ones are durable, and a failed commit leaves the live slots as they were.
        copy = header_;
    }
    CommitSlot& slot = copy.secondary();
    slot.version = format_version_;
    slot.user_root = user;
    slot.system_root = system;
    slot.freed_root = freed;
    slot.transaction_id = id;
    slot.corrupted = false;
    auto write_copy = [&]() -> Result<void> {
        VOST_TRY(page, file_->write(0, DB_HEADER_SIZE, true));
        auto bytes = copy.to_bytes(true);
        std::copy(bytes.begin(), bytes.end(), page.mem().begin());
        return {};
    };
    auto steps = [&]() -> Result<void> {
        // With two phases, the new slot is synced while the old one is still primary, and a second
        // write then switches over. With one phase, the slot and the switch go out in a single
        // header write.
        if (two_phase) {
            VOST_TRY_VOID(write_copy());
            VOST_TRY_VOID(file_->flush_write_buffer());
            VOST_TRY_VOID(file_->sync(eventual));
            copy.swap_primary();
            copy.two_phase_commit = true;
        } else {
            copy.swap_primary();
            copy.two_phase_commit = false;
        }
        VOST_TRY_VOID(write_copy());
        VOST_TRY_VOID(file_->flush_write_buffer());
        VOST_TRY_VOID(file_->sync(eventual));
        // The file is cut only after the header with the smaller layout is synced; the other order
        // could leave a header on disk that describes pages past the end of the file.
        if (shrunk) VOST_TRY_VOID(file_->resize(shrunk->len()));
        return {};
    };
    // After a failed step it is unknown which header the disk holds, so further commits are barred
    // by the recovery flag.
    if (auto r = steps(); !r) {
        set_needs_recovery();
        return r;
    }
    // The pages now belong to a commit, so rollback_uncommitted and free_if_uncommitted must no
    // longer find them.
    clear_allocated_since_commit();
    std::lock_guard lock(state_mutex_);
    // The live header keeps the layout the shrink gave it; everything else comes from the copy.
    copy.set_layout(header_.layout());
    header_ = copy;
    read_from_secondary_ = false;
    return {};
}

// Makes the roots visible to this process only: buffered pages are flushed, but no header is
// written and nothing is synced. The primary slot keeps the last durable commit.
Result<void> PageStore::non_durable_commit(std::optional<RootRecord> user, std::optional<RootRecord> system,
                                           std::optional<RootRecord> freed, TransactionId id) {
    VOST_ASSERT(!needs_recovery(), "commit while the database needs recovery");
    clear_allocated_since_commit();
    VOST_TRY_VOID(file_->flush_write_buffer());
    std::lock_guard lock(state_mutex_);
    // Successive non-durable commits overwrite this slot, and the next durable commit fills the
    // same one in its copy.
    CommitSlot& slot = header_.secondary();
    slot.user_root = user;
    slot.system_root = system;
    slot.freed_root = freed;
    slot.transaction_id = id;
    read_from_secondary_ = true;
    return {};
}

// The set is copied and emptied first, then the pages are freed without allocated_mutex_. Holding
// it while free_in_allocator takes state_mutex_ would reverse the lock order used in
// allocate_locked.
void PageStore::rollback_uncommitted() {
    std::vector<PageAddress> pages;
    {
        std::lock_guard al(allocated_mutex_);
        pages.assign(allocated_since_commit_.begin(), allocated_since_commit_.end());
        allocated_since_commit_.clear();
    }
    PageTracker off = PageTracker::off();
    for (PageAddress p : pages) free_in_allocator(p, off);
}

// Rebuilds allocator state from page addresses found in the file, one call for each page. A bad
// address is therefore reported as corruption and not asserted.
Result<void> PageStore::mark_allocated_checked(PageAddress page) {
    std::lock_guard lock(state_mutex_);
    auto bad = [&](const char* what) {
        return std::unexpected(StoreError::corrupted("page " + page.to_string() + " " + what));
    };
    // Order and region are bounded first, because the next test shifts by the one and indexes with
    // the other. Index 5 at order 2 covers pages 20 to 23 and needs a region of at least 24.
    if (page.order > MAX_ORDER || page.region >= allocators_.regions().size()) return bad("is outside the file");
    auto& region = allocators_.regions()[page.region];
    if (((std::uint64_t{page.index} + 1) << page.order) > region.len()) return bad("is outside the file");
    // The block must lie inside a free block, else two trees share a page.
    if (!region.is_inside_free(page.index, page.order)) return bad("is referenced twice");
    region.record_alloc(page.index, page.order);
    return {};
}

Result<void> PageStore::free_listed(PageAddress page) {
    {
        std::lock_guard lock(state_mutex_);
        // A page listed twice passes once; the second time it is no longer allocated and is
        // reported as corruption.
        bool ok = page.order <= MAX_ORDER && page.region < allocators_.regions().size() &&
                  ((std::uint64_t{page.index} + 1) << page.order) <= allocators_.regions()[page.region].len() &&
                  allocators_.regions()[page.region].is_allocated(page.index, page.order);
        if (!ok)
            return std::unexpected(
                StoreError::corrupted("freed-page list names page " + page.to_string() + " which is not allocated"));
    }
    PageTracker off = PageTracker::off();
    // The lock above has been released by now, since free takes state_mutex_ itself.
    free(page, off);
    return {};
}

PageStore::SavedAllocators PageStore::serialize_allocator_state() {
    std::lock_guard lock(state_mutex_);
    SavedAllocators out;
    if (format_version_ != FILE_FORMAT_VERSION3) {
        // In older formats the tracker's page is freed in a copy only. The saved state then shows
        // that place as free, so reserve_region_tracker_page can claim it after the state is
        // installed, while the live allocators keep it.
        RegionAllocators copy = allocators_;
        PageAddress t = header_.region_tracker;
        if (t.region < copy.regions().size() && copy.regions()[t.region].is_allocated(t.index, t.order)) copy.free(t);
        out.tracker = copy.tracker().to_bytes();
        for (auto& r : copy.regions()) out.regions.push_back(r.to_bytes());
        return out;
    }
    out.tracker = allocators_.tracker().to_bytes();
    for (auto& r : allocators_.regions()) out.regions.push_back(r.to_bytes());
    return out;
}

Result<void> PageStore::install_saved_allocators(RegionAllocators allocators) {
    std::lock_guard lock(state_mutex_);
    DbLayout layout = header_.layout();
    auto& regions = allocators.regions();
    // Everything is compared before the move below, so a mismatch leaves the current allocators in
    // place. The region count comes first because it keeps region_layout(r) within the layout.
    bool fits = regions.size() == layout.num_regions() && allocators.tracker().len() >= layout.num_regions();
    for (std::uint32_t r = 0; fits && r < regions.size(); ++r)
        fits = regions[r].capacity() == header_.region_max_data_pages &&
               regions[r].len() == layout.region_layout(r).num_pages;
    if (!fits) return std::unexpected(StoreError::corrupted("saved allocator state does not match the file's layout"));
    allocators_ = std::move(allocators);
    return {};
}

// Clears both flags in memory only and leaves the header on disk as it is. begin_writable asserts
// that the header's flag is clear, so this has to come before it.
void PageStore::end_quick_repair() {
    {
        std::lock_guard lock(state_mutex_);
        header_.recovery_required = false;
    }
    needs_recovery_.store(false, std::memory_order_release);
}

// Drops all allocation marks, so every page in use must be marked again before anything is
// allocated.
void PageStore::reset_allocators() {
    std::lock_guard lock(state_mutex_);
    allocators_ = RegionAllocators::new_for_layout(header_.layout());
}

bool PageStore::used_two_phase_commit() {
    std::lock_guard lock(state_mutex_);
    return header_.two_phase_commit;
}

// Makes the other commit slot the primary one, in memory only, and empties the read cache so that
// later reads start afresh.
void PageStore::flip_primary_for_repair() {
    {
        std::lock_guard lock(state_mutex_);
        header_.swap_primary();
    }
    file_->clear_read_cache();
}

Result<void> PageStore::end_repair() {
    // Comes before the lock because it takes state_mutex_ itself, and before the state is written
    // so that the region headers include the tracker's page.
    if (format_version_ != FILE_FORMAT_VERSION3) VOST_TRY_VOID(reserve_region_tracker_page());
    std::lock_guard lock(state_mutex_);
    if (format_version_ != FILE_FORMAT_VERSION3)
        VOST_TRY_VOID(write_allocator_state_locked(header_.layout(), header_.region_tracker));
    header_.recovery_required = false;
    VOST_TRY_VOID(write_header_locked());
    auto r = file_->flush_write_buffer();
    if (r) r = file_->sync(false);
    needs_recovery_.store(false, std::memory_order_release);
    return r;
}

void PageStore::close() {
    // When recovery is needed nothing is written, so the flag on disk stays set and the next open
    // does not rely on the stored allocator state.
    if (!file_ || needs_recovery()) return;
    if (format_version_ != FILE_FORMAT_VERSION3) {
        PageAddress tracker_page;
        {
            std::lock_guard lock(state_mutex_);
            VOST_ASSERT(header_.primary().version != FILE_FORMAT_VERSION3, "format 3 keeps no region tracker");
            tracker_page = header_.region_tracker;
        }
        bool held;
        {
            std::lock_guard lock(state_mutex_);
            held = tracker_page.region < allocators_.regions().size() &&
                   allocators_.regions()[tracker_page.region].is_allocated(tracker_page.index, tracker_page.order);
        }
        // A tracker page that repair did not mark is not freed a second time.
        PageTracker off = PageTracker::off();
        // Freeing the old page first lets the reservation below take the same place again, or move
        // to a larger block if the tracker has outgrown it.
        if (held) free(tracker_page, off);
        if (!reserve_region_tracker_page()) return;
        std::lock_guard lock(state_mutex_);
        if (!write_allocator_state_locked(header_.layout(), header_.region_tracker)) return;
    }
    std::lock_guard lock(state_mutex_);
    // The allocator state is synced while the header on disk still asks for recovery. Clearing the
    // flag in the same step could leave a crashed file that looks cleanly closed but holds stale
    // allocators.
    if (!file_->flush_write_buffer()) return;
    if (file_->io_failed() || !file_->sync(false)) return;
    // Checked again, since the flag may have been raised after the test at the top.
    if (needs_recovery()) return;
    header_.recovery_required = false;
    if (!write_header_locked()) return;
    if (!file_->flush_write_buffer()) return;
    (void)file_->sync(false);
}

}  // namespace vost
