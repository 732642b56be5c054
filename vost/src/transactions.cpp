/*
 * Carries out write and read transactions on a page store. A write handle keeps its table's root
 * to itself and stages it when destroyed; commit then writes the staged roots, lists the pages
 * that went out of use under its transaction id, frees listed pages that no registered read needs
 * and passes the new roots to the store. A failed change poisons the write transaction, which can
 * then only be rolled back, and a failed commit marks the store as needing recovery. Read
 * transactions and their tables share a guard that keeps their snapshot registered.
 */
#include "transactions.h"

namespace vost {

namespace {

constexpr std::uint64_t MAX_VALUE = 3ULL << 30;                  // 3 GiB
constexpr std::uint64_t MAX_PAIR = (3ULL << 30) + (3ULL << 28);  // 3.75 GiB
// A page list entry is a 2-byte count followed by 8 bytes per page, and is written at full size
// even when it is only partly filled: 100 pages give 802 bytes, 400 give 3202 and 200 give 1602.
// The constant size lets an entry be inserted as zeros and filled in place afterwards.
constexpr std::size_t FREED_PAGES_PER_ENTRY = 100;
constexpr std::size_t FREED_ENTRY_BYTES = 2 + FREED_PAGES_PER_ENTRY * 8;
constexpr std::size_t DATA_PAGES_PER_ENTRY = 400;
constexpr std::size_t DATA_ENTRY_BYTES = 2 + DATA_PAGES_PER_ENTRY * 8;
constexpr std::size_t SYSTEM_PAGES_PER_ENTRY = 200;
constexpr std::size_t SYSTEM_ENTRY_BYTES = 2 + SYSTEM_PAGES_PER_ENTRY * 8;
constexpr const char* DATA_PAGES_ALLOCATED = "data_pages_allocated";
constexpr const char* DATA_PAGES_UNREACHABLE = "data_pages_unreachable";
constexpr const char* SYSTEM_PAGES_UNREACHABLE = "system_pages_unreachable";

// The type names and the key width are compared with the stored definition whenever a list is
// opened, so changing one of them makes existing lists fail as corrupted.
TableDefinition page_list_definition() {
    TableDefinition d;
    d.key_type = TypeName{0, "vost::TransactionIdWithPagination"};
    d.fixed_key_width = 16;
    d.value_type = TypeName{0, "vost::PageList"};
    return d;
}

// Pages named by one PageList value (u16 count, then packed addresses).
Result<std::vector<PageAddress>> decode_page_list(Bytes v) {
    // The length test comes first because the count is read from the first two bytes. A count of 3
    // needs at least 26 bytes; a longer value is accepted, since a partly filled entry ends in
    // padding.
    if (v.size() < 2 || 2 + std::size_t{get_u16(v.data())} * 8 > v.size())
        return std::unexpected(StoreError::corrupted("page list entry has a bad length"));
    std::vector<PageAddress> out;
    for (std::size_t i = 0; i < get_u16(v.data()); ++i)
        out.push_back(PageAddress::from_le(get_u64(v.data() + 2 + 8 * i)));
    return out;
}

// Transaction id first, then the entry's number within that transaction. As an upper bound,
// pair_key(8, 0) lies behind all entries of transactions up to 7 and before those of 8.
ByteVec pair_key(std::uint64_t a, std::uint64_t b) {
    ByteVec k(16);
    put_u64(k.data(), a);
    put_u64(k.data() + 8, b);
    return k;
}

}  // namespace

TableDefinition allocator_state_definition() {
    TableDefinition d;
    d.key_type = TypeName{0, "vost::AllocatorStateKey"};
    d.fixed_key_width = 5;
    d.value_type = TypeName::bytes();
    return d;
}

TreeKind allocator_state_kind() { return TreeKind{5, std::nullopt, KeyOrder::AllocatorState}; }

// One tag byte, then a 32-bit index. Tag 0 holds the allocator of the region with that index, tag
// 1 the region tracker and tag 2 the id of the transaction that saved the state; tags 1 and 2 use
// index 0.
ByteVec allocator_state_key(std::uint8_t tag, std::uint32_t index) {
    ByteVec k(5, 0);
    k[0] = tag;
    put_u32(k.data() + 1, index);
    return k;
}

namespace {
// A missing table is a normal result and comes back empty. A table of that name with other types
// is reported as corruption.
Result<std::optional<TableDefinition>> saved_state_definition(PageStore& store) {
    VOST_TRY(def, lookup_definition(store, store.get_system_root(), ALLOCATOR_STATE_TABLE, false));
    if (!def) return def;
    TableDefinition want = allocator_state_definition();
    if (auto e = def->check(ALLOCATOR_STATE_TABLE, TableKind::Normal, want.key_type, want.value_type, 5, std::nullopt))
        return std::unexpected(StoreError::corrupted("Unexpected TableError: " + e->message()));
    return def;
}
}  // namespace

// False means there is no usable saved state, while an error means that the state is there but
// damaged. The state counts only if it was saved by the last committed transaction: one stamped 12
// is turned down when the last commit is 13.
Result<bool> saved_allocators_valid(PageStore& store) {
    if (!store.used_two_phase_commit()) return false;
    VOST_TRY(def, saved_state_definition(store));
    if (!def) return false;
    VOST_TRY(tag2, tree_get(store, allocator_state_kind(), def->root, allocator_state_key(2, 0), false));
    if (!tag2) return std::unexpected(StoreError::corrupted("saved allocator state has no transaction id"));
    if (tag2->value().size() != 8)
        return std::unexpected(StoreError::corrupted("saved allocator state has a bad transaction id"));
    VOST_TRY(last, store.get_last_committed_transaction_id());
    return get_u64(tag2->value().data()) == last;
}

Result<std::optional<RegionAllocators>> load_saved_allocators(PageStore& store) {
    VOST_TRY(valid, saved_allocators_valid(store));
    if (!valid) return std::optional<RegionAllocators>();
    // The definition can be dereferenced without a test below, because saved_allocators_valid
    // returns true only after finding it.
    VOST_TRY(def, saved_state_definition(store));
    TreeKind kind = allocator_state_kind();
    VOST_TRY(t, tree_get(store, kind, def->root, allocator_state_key(1, 0), false));
    if (!t) return std::unexpected(StoreError::corrupted("saved allocator state has no region tracker"));
    VOST_TRY(tracker, RegionTracker::from_bytes(t->value()));
    std::vector<BuddyAllocator> regions;
    // The range runs over the tag 0 keys; its end, the tracker's own key, is not part of it.
    VOST_TRY(it, RangeIter::open(store, kind, def->root, allocator_state_key(0, 0), allocator_state_key(1, 0), false));
    while (true) {
        VOST_TRY(e, it.next());
        if (!e) break;
        // Regions are identified by their position in the vector, so indexes must run 0, 1, 2
        // without a gap. With regions 0 and 2 stored, the second entry carries index 2 while the
        // vector holds one element, and loading stops.
        if (get_u32(e->key().data() + 1) != regions.size())
            return std::unexpected(StoreError::corrupted("saved allocator state misses a region"));
        VOST_TRY(a, BuddyAllocator::from_bytes(e->value()));
        regions.push_back(std::move(a));
    }
    return std::optional<RegionAllocators>(RegionAllocators(std::move(tracker), std::move(regions)));
}

TableDefinition definition_for(KeyKind key) {
    TableDefinition d;
    d.key_type = key == KeyKind::Str ? TypeName::str() : TypeName::bytes();
    d.value_type = TypeName::bytes();
    return d;
}

// ---- TableHandle -----------------------------------------------------------------------------

TableHandle::TableHandle(WriteTx* tx, std::string name, std::optional<RootRecord> root)
    : tx_(tx), name_(std::move(name)), root_(root) {}

// Clearing the source's transaction pointer leaves one owner, so the moved-from handle neither
// stages a root nor removes the name from open_tables_ when it is destroyed.
TableHandle::TableHandle(TableHandle&& o) noexcept : tx_(o.tx_), name_(std::move(o.name_)), root_(o.root_) {
    o.tx_ = nullptr;
}

// This is where a table's changes reach the transaction: until the handle is destroyed, its new
// root is known to the handle alone. Handles therefore have to be gone before commit, since
// nothing is staged once the transaction is completed. Erasing the name lets the table be opened
// again.
TableHandle::~TableHandle() {
    if (!tx_) return;
    if (!tx_->completed_) tx_->tables_->stage_root(name_, root_);
    tx_->open_tables_.erase(name_);
}

// Use after the transaction's end is a programming error and stops the process, whereas an earlier
// storage failure is returned again as an ordinary error.
Result<void> TableHandle::usable() {
    VOST_ASSERT(tx_ && !tx_->completed_, "table used after its transaction ended");
    if (tx_->poisoned_) return std::unexpected(*tx_->poisoned_);
    return {};
}

// All size limits are tested before the tree is touched, so an oversized entry is refused without
// poisoning the transaction. The sum has its own limit: a 2 GiB key with a 2 GiB value passes both
// single tests but exceeds 3.75 GiB.
Result<std::optional<ByteVec>> TableHandle::insert(Bytes key, Bytes value) {
    VOST_TRY_VOID(usable());
    if (value.size() > MAX_VALUE) return std::unexpected(StoreError::value_too_large(value.size()));
    if (key.size() > MAX_VALUE) return std::unexpected(StoreError::value_too_large(key.size()));
    if (key.size() + value.size() > MAX_PAIR)
        return std::unexpected(StoreError::value_too_large(key.size() + value.size()));
    // The entry's leaf, and a branch holding two such keys, must each fit the largest page a
    // region holds (small pages and small regions bound it well below the limits above).
    const std::uint64_t largest = tx_->store_->largest_page_bytes();
    if (leaf_size(kind_, 1, key.size(), value.size()) > largest)
        return std::unexpected(StoreError::value_too_large(key.size() + value.size()));
    if (branch_size(kind_, 2, 2 * key.size()) > largest)
        return std::unexpected(StoreError::value_too_large(key.size()));
    auto ctx = tx_->data_ctx(kind_);
    auto r = tree_insert(ctx, root_, key, value, &hint_);
    if (!r) {
        // The insert may have stopped halfway, so root_ and its pages can no longer be relied on;
        // poisoning blocks further use and makes commit roll back.
        tx_->poison(r.error());
        return std::unexpected(r.error());
    }
    return std::move(r->old_value);
}

Result<std::optional<ByteVec>> TableHandle::remove(Bytes key) {
    VOST_TRY_VOID(usable());
    // The hint left by an earlier insert may point to a leaf that this removal changes, so the
    // next insert must not start from it.
    hint_.valid = false;
    auto ctx = tx_->data_ctx(kind_);
    auto r = tree_remove(ctx, root_, key);
    if (!r) {
        tx_->poison(r.error());
        return std::unexpected(r.error());
    }
    return std::move(*r);
}

Result<std::optional<EntryGuard>> TableHandle::get(Bytes key) {
    VOST_TRY_VOID(usable());
    return tree_get(*tx_->store_, kind_, root_, key, false);
}

Result<RangeIter> TableHandle::range(std::optional<ByteVec> start, std::optional<ByteVec> end) {
    VOST_TRY_VOID(usable());
    return RangeIter::open(*tx_->store_, kind_, root_, std::move(start), std::move(end), false);
}

// ---- WriteTx ---------------------------------------------------------------------------------

WriteTx::WriteTx(std::shared_ptr<PageStore> store, std::shared_ptr<TxTracker> tracker, TransactionId id)
    : store_(std::move(store)), tracker_(std::move(tracker)), id_(id) {
    // Takes over the writer slot already granted for this id; releasing the guard is what lets the
    // next writer in.
    guard_ = TxGuard::write(tracker_, id_);
    if (store_->format_version() == FILE_FORMAT_VERSION3) page_tracker_ = PageTracker::open();
    // Data and system trees report their freed pages to separate lists, because commit treats the
    // two differently.
    tables_ = std::make_unique<TableTree>(*store_, store_->get_data_root(), freed_, page_tracker_);
    system_root_ = store_->get_system_root();
    system_tables_ = std::make_unique<TableTree>(*store_, system_root_, system_freed_, system_tracker_);
    freed_root_ = store_->get_freed_root();
}

// Dropping a transaction without commit or abort undoes it. The rollback runs in the destructor
// body, before the guard member is destroyed, so the next writer cannot start while pages are
// still being returned. When the store needs recovery, the pages are left alone and only the
// staged roots are forgotten.
WriteTx::~WriteTx() {
    VOST_ASSERT(open_tables_.empty(), "table handle outlives its transaction");
    if (!completed_) {
        if (!store_->needs_recovery())
            rollback();
        else
            tables_->clear_pending();
    }
}

std::expected<TableHandle, TableError> WriteTx::open_table(const std::string& name, KeyKind key,
                                                           std::source_location where) {
    VOST_ASSERT(!completed_, "table opened after its transaction ended");
    // One handle per table at a time: two would each carry their own root, and the one staged last
    // would discard the other's changes. The stored source location tells the caller where the
    // first was opened.
    if (auto it = open_tables_.find(name); it != open_tables_.end())
        return std::unexpected(TableError::already_opened(name, it->second));
    if (poisoned_) return std::unexpected(TableError::storage(*poisoned_));
    TableDefinition want = definition_for(key);
    auto def = tables_->get_definition(name);
    if (!def) return std::unexpected(TableError::storage(def.error()));
    std::optional<RootRecord> root;
    if (!*def) {
        if (auto r = tables_->insert_definition(name, want); !r) {
            // A failed definition insert may have left the table tree half changed, unlike a
            // failed lookup, which changes nothing and does not poison.
            poison(r.error());
            return std::unexpected(TableError::storage(r.error()));
        }
    } else {
        if (auto e = (*def)->check(name, TableKind::Normal, want.key_type, want.value_type, std::nullopt, std::nullopt))
            return std::unexpected(*e);
        root = (*def)->root;
    }
    // A table already used and closed in this transaction has a staged root that its definition
    // does not show yet. Without this step, reopening it would start from the old contents.
    if (auto pending = tables_->pending_root(name)) root = *pending;
    open_tables_.emplace(name, where);
    return TableHandle(this, name, root);
}

// The staged roots refer to pages that are about to be given back, so they are dropped first.
void WriteTx::rollback() {
    tables_->clear_pending();
    store_->rollback_uncommitted();
}

Result<void> WriteTx::abort() {
    VOST_ASSERT(!completed_, "transaction ended twice");
    completed_ = true;
    if (store_->needs_recovery()) {
        tables_->clear_pending();
        return {};
    }
    rollback();
    guard_.reset();
    return {};
}

// Ends the transaction whatever the outcome. It is marked completed before any work, so after a
// failure the destructor does not roll back a second time, and a retry on the same object stops
// the process.
Result<void> WriteTx::commit() {
    VOST_ASSERT(!completed_, "transaction ended twice");
    completed_ = true;
    if (poisoned_) {
        // A failed change may have left half-built pages: they all go back.
        if (!store_->needs_recovery()) rollback();
        guard_.reset();
        return std::unexpected(*poisoned_);
    }
    auto r = commit_inner();
    if (!r && !store_->needs_recovery()) {
        // Freed-page lists may already be half reclaimed: only a repair at the next open can
        // tell which pages are in use, so no further commit is allowed.
        store_->set_needs_recovery();
    }
    // Released only after the new roots are with the store, or the failure is recorded, so a
    // waiting writer does not begin from a state in between.
    guard_.reset();
    return r;
}

// Removes all list entries of transactions below `bound`, and in Free mode also gives the pages
// they name back to the store. Pages that the list tree itself loses go to `freed`. Returns false
// if there was nothing to remove, which tells the caller that the root is unchanged and need not
// be stored again.
Result<bool> WriteTx::drain_page_lists(std::optional<RootRecord>& root, std::vector<PageAddress>& freed,
                                       TransactionId bound, ListedPages listed) {
    const TreeKind kind = TreeKind::page_list();
    // Keys and pages are copied out first, and the inner block ends the iterator before the first
    // removal, since removing entries changes the tree being walked.
    std::vector<ByteVec> keys;
    std::vector<PageAddress> pages;
    {
        VOST_TRY(it, RangeIter::open(*store_, kind, root, std::nullopt, pair_key(bound, 0), false));
        while (true) {
            VOST_TRY(e, it.next());
            if (!e) break;
            if (listed == ListedPages::Free) {
                VOST_TRY(named, decode_page_list(e->value()));
                pages.insert(pages.end(), named.begin(), named.end());
            }
            keys.emplace_back(e->key().begin(), e->key().end());
        }
    }
    if (keys.empty()) return false;
    for (PageAddress p : pages) VOST_TRY_VOID(store_->free_listed(p));
    MutatorCtx ctx{*store_, kind, freed, system_tracker_, true};
    for (auto& k : keys) VOST_TRY_VOID(tree_remove(ctx, root, k));
    return true;
}

Result<void> WriteTx::reclaim_freed_tree(TransactionId bound) {
    VOST_TRY_VOID(drain_page_lists(freed_root_, freed_tree_freed_, bound, ListedPages::Free));
    return {};
}

// Writes all pages freed by this transaction into the freed tree under its id. The insertions free
// further pages, which are pulled into the same list, so the loop runs until the list is empty.
Result<void> WriteTx::write_freed_tree() {
    std::uint64_t& counter = freed_counter_;
    TreeKind kind = TreeKind::page_list();
    MutatorCtx ctx{*store_, kind, freed_tree_freed_, system_tracker_, true};
    auto take_freed = [&] {
        legacy_freed_.insert(legacy_freed_.end(), freed_tree_freed_.begin(), freed_tree_freed_.end());
        legacy_freed_.insert(legacy_freed_.end(), system_freed_.begin(), system_freed_.end());
        freed_tree_freed_.clear();
        system_freed_.clear();
    };
    take_freed();
    const ByteVec zeros(FREED_ENTRY_BYTES, 0);
    while (!legacy_freed_.empty()) {
        VOST_TRY(res, tree_insert(ctx, freed_root_, pair_key(id_, counter), zeros));
        // The count is taken after the insert, so pages freed by it can still go into this entry.
        // With 250 pages waiting and 3 more freed by the insert, 100 of 253 are written and 153
        // remain.
        take_freed();
        std::size_t n = std::min(FREED_PAGES_PER_ENTRY, legacy_freed_.size());
        VOST_TRY(wp,
                 store_->file().write(store_->page_offset(res.value_page), store_->page_len(res.value_page), false));
        // Filled in through the page buffer, at the place tree_insert reported. The value keeps
        // its size, so this step changes no structure and frees nothing more.
        std::uint8_t* v = wp.mem().data() + res.value_offset;
        put_u16(v, static_cast<std::uint16_t>(n));
        for (std::size_t i = 0; i < n; ++i) put_u64(v + 2 + 8 * i, legacy_freed_[legacy_freed_.size() - n + i].to_le());
        legacy_freed_.resize(legacy_freed_.size() - n);
        ++counter;
    }
    return {};
}

// Makes sure the list's table exists: a missing one gets a definition without a root. A definition
// with other types is treated as corruption, because this is a system table.
Result<std::optional<RootRecord>> WriteTx::open_page_list(const char* name) {
    VOST_TRY(def, system_tables_->get_definition(name));
    TableDefinition want = page_list_definition();
    if (!def) {
        VOST_TRY_VOID(system_tables_->insert_definition(name, want));
        return std::optional<RootRecord>();
    }
    if (auto e = def->check(name, TableKind::Normal, want.key_type, want.value_type, 16, std::nullopt))
        return std::unexpected(StoreError::corrupted("Internal error. System table is corrupted: " + e->message()));
    return def->root;
}

Result<void> WriteTx::store_page_list(const char* name, std::optional<RootRecord> root) {
    TableDefinition def = page_list_definition();
    // The root is finalized before it goes into the definition, so the definition records the
    // finished root and not the one being edited.
    VOST_TRY(final_root, finalize_root(*store_, TreeKind::page_list(), root));
    def.root = final_root;
    return system_tables_->insert_definition(name, def);
}

// Splits `pages` over entries keyed by this transaction's id and empties it. 1000 pages at 400 per
// entry give entry 0 positions 600 to 999, entry 1 positions 200 to 599 and entry 2 positions 0 to
// 199. The counter belongs to the caller, so a later call in the same transaction continues the
// numbering instead of overwriting entries. `pages` must not be system_freed_ itself, which grows
// while the list is written.
Result<void> WriteTx::write_page_list(const char* name, std::vector<PageAddress>& pages, std::size_t per_entry,
                                      std::size_t entry_bytes, std::uint64_t& counter) {
    VOST_TRY(root, open_page_list(name));
    MutatorCtx ctx{*store_, TreeKind::page_list(), system_freed_, system_tracker_, true};
    const ByteVec zeros(entry_bytes, 0);
    // Entry 0 takes the tail of the list, the last entry its head.
    while (!pages.empty()) {
        VOST_TRY(res, tree_insert(ctx, root, pair_key(id_, counter), zeros));
        std::size_t n = std::min(per_entry, pages.size());
        VOST_TRY(wp,
                 store_->file().write(store_->page_offset(res.value_page), store_->page_len(res.value_page), false));
        std::uint8_t* v = wp.mem().data() + res.value_offset;
        put_u16(v, static_cast<std::uint16_t>(n));
        for (std::size_t i = 0; i < n; ++i) put_u64(v + 2 + 8 * i, pages[pages.size() - n + i].to_le());
        pages.resize(pages.size() - n);
        ++counter;
    }
    return store_page_list(name, root);
}

Result<void> WriteTx::reclaim_page_list(const char* name, TransactionId bound) {
    VOST_TRY(def, system_tables_->get_definition(name));
    if (!def || !def->root) return {};
    std::optional<RootRecord> root = def->root;
    VOST_TRY(drained, drain_page_lists(root, system_freed_, bound, ListedPages::Free));
    if (!drained) return {};
    return store_page_list(name, root);
}

// Cuts entries from the list but leaves their pages alone, because these are pages that were
// allocated and may well be in use.
Result<void> WriteTx::prune_page_list(const char* name, TransactionId bound) {
    VOST_TRY(root, open_page_list(name));
    VOST_TRY(drained, drain_page_lists(root, system_freed_, bound, ListedPages::Keep));
    if (!drained) return {};
    return store_page_list(name, root);
}

// Empties system_freed_ in the way the file format calls for. Format 3 either records the pages in
// a list, when an older state may still need them, or sets them aside to be freed right after the
// commit. Other formats put them into the freed tree together with the data pages.
Result<void> WriteTx::flush_system_tables(bool keep) {
    if (store_->format_version() != FILE_FORMAT_VERSION3) return write_freed_tree();
    if (!keep) {
        post_commit_frees_.insert(post_commit_frees_.end(), system_freed_.begin(), system_freed_.end());
        system_freed_.clear();
        return {};
    }
    // Writing the list frees more system pages; they join it until nothing is left.
    while (!system_freed_.empty()) {
        // Moved into a batch first, because write_page_list adds newly freed pages to
        // system_freed_ while it runs.
        std::vector<PageAddress> batch = std::move(system_freed_);
        system_freed_.clear();
        VOST_TRY_VOID(write_page_list(SYSTEM_PAGES_UNREACHABLE, batch, SYSTEM_PAGES_PER_ENTRY, SYSTEM_ENTRY_BYTES,
                                      system_counter_));
    }
    return {};
}

// Removes the allocator state saved by an earlier commit, which no longer fits once this one has
// changed the allocators.
Result<void> WriteTx::drop_allocator_state() {
    VOST_TRY(def, system_tables_->get_definition(ALLOCATOR_STATE_TABLE));
    if (!def) return {};
    if (def->root) {
        // All addresses first: a page freed at once could not be read for its children.
        std::vector<PageAddress> pages;
        VOST_TRY_VOID(visit_pages(*store_, allocator_state_kind(), def->root->root, [&](PageAddress p) -> Result<void> {
            pages.push_back(p);
            return {};
        }));
        // Pages created by this transaction can go back at once. The others belong to the
        // committed state and join system_freed_.
        for (PageAddress p : pages)
            if (!store_->free_if_uncommitted(p, system_tracker_)) system_freed_.push_back(p);
    }
    VOST_TRY_VOID(system_tables_->delete_definition(ALLOCATOR_STATE_TABLE));
    return {};
}

Result<void> WriteTx::store_allocator_state() {
    TreeKind kind = allocator_state_kind();
    TableDefinition def = allocator_state_definition();
    // The definition goes in before the first pass, so the pages this costs are already part of
    // the first snapshot.
    VOST_TRY_VOID(system_tables_->insert_definition(ALLOCATOR_STATE_TABLE, def));
    std::optional<RootRecord> root;
    MutatorCtx ctx{*store_, kind, system_freed_, system_tracker_, true};
    ByteVec id(8);
    put_u64(id.data(), id_);
    std::size_t stored_regions = 0;
    // Storing the state allocates pages, which changes the state: repeat until a pass changes
    // nothing (later passes overwrite values of the same size in place).
    for (int pass = 0; pass < 16; ++pass) {
        auto saved = store_->serialize_allocator_state();
        // The number of regions can fall between passes. If the last pass stored 5 and there are
        // now 3, the keys for regions 3 and 4 are removed, as loading would otherwise still find
        // them.
        for (std::size_t r = saved.regions.size(); r < stored_regions; ++r)
            VOST_TRY_VOID(tree_remove(ctx, root, allocator_state_key(0, static_cast<std::uint32_t>(r))));
        for (std::size_t r = 0; r < saved.regions.size(); ++r)
            VOST_TRY_VOID(
                tree_insert(ctx, root, allocator_state_key(0, static_cast<std::uint32_t>(r)), saved.regions[r]));
        stored_regions = saved.regions.size();
        VOST_TRY_VOID(tree_insert(ctx, root, allocator_state_key(1, 0), saved.tracker));
        VOST_TRY_VOID(tree_insert(ctx, root, allocator_state_key(2, 0), id));
        VOST_TRY_VOID(flush_system_tables(true));
        VOST_TRY(final_root, finalize_root(*store_, kind, root));
        root = final_root;
        def.root = root;
        VOST_TRY_VOID(system_tables_->insert_definition(ALLOCATOR_STATE_TABLE, def));
        // Updating the definition may have freed system pages again. They must be listed before
        // the comparison below, since listing them can change the allocators.
        VOST_TRY_VOID(flush_system_tables(true));
        // Compares the live state with the one just stored. Equality means that the stored copy
        // also accounts for the pages it occupies itself.
        if (store_->serialize_allocator_state() == saved) return {};
    }
    // The error makes commit fail, which in turn marks the store as needing recovery.
    return std::unexpected(StoreError::corrupted("allocator state did not settle"));
}

// The order matters: user tables are finished first, as this is what completes the lists of freed
// and allocated data pages. Those lists go into system tables next, and the system root is
// finalized only when nothing more will change it.
Result<void> WriteTx::commit_inner() {
    const bool v3 = store_->format_version() == FILE_FORMAT_VERSION3;
    VOST_TRY_VOID(tables_->flush_table_roots());
    VOST_TRY(user_root, tables_->finalize_root());
    // Taken after finalizing the table tree, so pages allocated while flushing roots are included.
    auto allocated_set = page_tracker_.take();
    std::vector<PageAddress> data_freed = std::move(freed_);
    freed_.clear();
    if (v3) {
        if (!data_freed.empty())
            VOST_TRY_VOID(write_page_list(DATA_PAGES_UNREACHABLE, data_freed, DATA_PAGES_PER_ENTRY, DATA_ENTRY_BYTES,
                                          unreachable_counter_));
    } else {
        legacy_freed_.insert(legacy_freed_.end(), data_freed.begin(), data_freed.end());
    }
    // Both formats keep the allocated-pages list (a format-2 tracker never records, so it stays
    // empty there), written first and then cut back to what the oldest savepoint still needs.
    {
        std::vector<PageAddress> allocated(allocated_set.begin(), allocated_set.end());
        if (allocated.empty()) {
            VOST_TRY_VOID(open_page_list(DATA_PAGES_ALLOCATED));
        } else {
            std::uint64_t counter = 0;
            VOST_TRY_VOID(
                write_page_list(DATA_PAGES_ALLOCATED, allocated, DATA_PAGES_PER_ENTRY, DATA_ENTRY_BYTES, counter));
        }
        // Only transactions from the oldest savepoint on are kept: with that savepoint at
        // transaction 5, entries of 0 to 4 go. Without savepoints the bound is the largest id, so
        // the entry just written goes too.
        VOST_TRY_VOID(prune_page_list(DATA_PAGES_ALLOCATED, tracker_->oldest_savepoint().value_or(UINT64_MAX)));
    }
    TreeKind freed_kind = TreeKind::page_list();
    // A non-durable commit frees no listed pages, because the last durable state may still use
    // them. It registers a read on the previous id, which holds later commits back until one of
    // them is durable.
    if (commit_mode_ == CommitMode::None) {
        VOST_TRY_VOID(flush_system_tables(true));
        VOST_TRY(system_root, system_tables_->finalize_root());
        VOST_TRY(freed_root, finalize_root(*store_, freed_kind, freed_root_));
        VOST_TRY_VOID(store_->non_durable_commit(user_root, system_root, freed_root, id_));
        tracker_->register_non_durable_commit(id_);
        return {};
    }
    auto oldest = tracker_->oldest_live_read_transaction();
    // With the oldest read at 7 the bound is 8, so lists of transactions up to 7 are freed: what 7
    // itself dropped is no longer part of the state a reader of 7 sees. Without reads the bound is
    // this id, which spares the entries just written for pages the previous commit still uses.
    TransactionId bound = oldest ? *oldest + 1 : id_;
    if (v3) {
        VOST_TRY_VOID(reclaim_page_list(DATA_PAGES_UNREACHABLE, bound));
        VOST_TRY_VOID(reclaim_page_list(SYSTEM_PAGES_UNREACHABLE, bound));
    } else {
        VOST_TRY_VOID(reclaim_freed_tree(bound));
    }
    VOST_TRY_VOID(system_tables_->flush_table_roots());
    VOST_TRY_VOID(drop_allocator_state());
    if (quick_repair_) {
        // saved_allocators_valid ignores a saved state unless the commit was two-phase, so saving
        // one forces that mode.
        two_phase_ = true;
        VOST_TRY_VOID(store_allocator_state());
    } else {
        VOST_TRY_VOID(flush_system_tables(tracker_->any_savepoint_exists()));
    }
    VOST_TRY(system_root, system_tables_->finalize_root());
    VOST_TRY(freed_root, finalize_root(*store_, freed_kind, freed_root_));
    VOST_TRY_VOID(
        store_->commit(user_root, system_root, freed_root, id_, commit_mode_ == CommitMode::Eventual, two_phase_));
    // Only a successful durable commit gets here; the states before the pending non-durable
    // commits no longer need protection.
    tracker_->clear_pending_non_durable_commits();
    PageTracker off = PageTracker::off();
    // These pages belonged to the previous system tree. Freed any earlier, they could be reused
    // while that tree was still the committed one.
    for (PageAddress p : post_commit_frees_) store_->free(p, off);
    post_commit_frees_.clear();
    VOST_ASSERT(legacy_freed_.empty() && freed_tree_freed_.empty() && freed_.empty() && system_freed_.empty(),
                "page lists left after commit");
    return {};
}

// ---- Read side -------------------------------------------------------------------------------

Result<std::optional<EntryGuard>> ReadTable::get(Bytes key) {
    // The first lookup runs without pins. From the second on, pins_ is passed along and carried
    // over from one lookup to the next.
    BranchPins* pins = looked_up_ ? &pins_ : nullptr;
    looked_up_ = true;
    return tree_get(*store_, kind_, root_, key, true, pins);
}

Result<RangeIter> ReadTable::range(std::optional<ByteVec> start, std::optional<ByteVec> end) {
    return RangeIter::open(*store_, kind_, root_, std::move(start), std::move(end), true);
}

Result<ReadTx> ReadTx::begin(std::shared_ptr<PageStore> store, std::shared_ptr<TxTracker> tracker) {
    std::optional<RootRecord> root;
    VOST_TRY(id, tracker->start_read([&]() -> Result<TransactionId> {
        // Both under the tracker mutex, so a commit cannot slip between them.
        auto id = store->get_last_committed_transaction_id();
        root = store->get_data_root();
        return id;
    }));
    // start_read has already counted the reference, so the guard only takes charge of ending it.
    // If start_read fails, nothing was registered and no guard is made.
    return ReadTx(store, TxGuard::read(tracker, id), root);
}

std::expected<ReadTable, TableError> ReadTx::open_table(const std::string& name, KeyKind key) {
    auto def = lookup_definition(*store_, user_root_, name, true);
    if (!def) return std::unexpected(TableError::storage(def.error()));
    if (!*def) return std::unexpected(TableError::does_not_exist(name));
    TableDefinition want = definition_for(key);
    if (auto e = (*def)->check(name, TableKind::Normal, want.key_type, want.value_type, std::nullopt, std::nullopt))
        return std::unexpected(*e);
    // The table holds the store and the guard as well, so it stays readable after the transaction
    // object is gone.
    return ReadTable(store_, guard_, (*def)->root);
}

}  // namespace vost

// ---- Public facade ---------------------------------------------------------------------------

namespace vost {

namespace {
// Copies the value out, because the view points into a page held by the guard, which ends with
// this call. A missing key gives an empty optional, while a stored empty value gives an empty
// string.
std::expected<std::optional<ByteString>, StoreError> owned(Result<std::optional<EntryGuard>> r) {
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<ByteString>();
    Bytes v = (*r)->value();
    return std::optional<ByteString>(ByteString(v.begin(), v.end()));
}
}  // namespace

struct RangeIterator::Impl {
    RangeIter it;
};
RangeIterator::RangeIterator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moves and destructors of the public classes are defaulted here, where Impl is complete, because
// unique_ptr cannot destroy an incomplete type.
RangeIterator::RangeIterator(RangeIterator&&) noexcept = default;
RangeIterator& RangeIterator::operator=(RangeIterator&&) noexcept = default;
RangeIterator::~RangeIterator() = default;
std::expected<std::optional<std::pair<ByteString, ByteString>>, StoreError> RangeIterator::next() {
    auto e = impl_->it.next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::optional<std::pair<ByteString, ByteString>>();
    // Both views are copied into strings before the entry goes out of scope; next_entry avoids
    // these copies by referencing the page.
    Bytes k = (*e)->key(), v = (*e)->value();
    return std::optional(std::pair{ByteString(k.begin(), k.end()), ByteString(v.begin(), v.end())});
}

std::expected<std::optional<Entry>, StoreError> RangeIterator::next_entry() {
    auto e = impl_->it.next_ref();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::optional<Entry>();
    // Built where it is returned, referencing the page once: an entry moved on the way leaves an
    // emptied reference whose check stalls on the store that emptied it.
    const EntryRef& r = **e;
    return std::expected<std::optional<Entry>, StoreError>(std::in_place, std::in_place, *r.page, r.key, r.value);
}

struct Table::Impl {
    TableHandle handle;
};
Table::Table(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Table::Table(Table&&) noexcept = default;
Table::~Table() = default;
std::expected<std::optional<ByteString>, StoreError> Table::insert(ByteView key, ByteView value) {
    return impl_->handle.insert(key, value);
}
std::expected<std::optional<ByteString>, StoreError> Table::remove(ByteView key) { return impl_->handle.remove(key); }
std::expected<std::optional<ByteString>, StoreError> Table::get(ByteView key) { return owned(impl_->handle.get(key)); }
std::expected<RangeIterator, StoreError> Table::range(std::optional<ByteString> start, std::optional<ByteString> end) {
    auto it = impl_->handle.range(std::move(start), std::move(end));
    if (!it) return std::unexpected(it.error());
    return RangeIterator(std::make_unique<RangeIterator::Impl>(RangeIterator::Impl{std::move(*it)}));
}
std::uint64_t Table::len() const { return impl_->handle.len(); }

struct ReadOnlyTable::Impl {
    ReadTable table;
};
ReadOnlyTable::ReadOnlyTable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadOnlyTable::ReadOnlyTable(ReadOnlyTable&&) noexcept = default;
ReadOnlyTable::~ReadOnlyTable() = default;
std::expected<std::optional<ByteString>, StoreError> ReadOnlyTable::get(ByteView key) {
    return owned(impl_->table.get(key));
}
std::expected<std::optional<Entry>, StoreError> ReadOnlyTable::get_entry(ByteView key) {
    auto e = impl_->table.get(key);
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::optional<Entry>();
    // The views must be taken before take_buffer moves the page out of the guard. The returned
    // entry then owns the buffer they point into, so the bytes are not copied.
    Bytes k = (*e)->key(), v = (*e)->value();
    return std::optional<Entry>(std::in_place, std::move(**e).take_buffer(), k, v);
}
std::expected<RangeIterator, StoreError> ReadOnlyTable::range(std::optional<ByteString> start,
                                                              std::optional<ByteString> end) {
    auto it = impl_->table.range(std::move(start), std::move(end));
    if (!it) return std::unexpected(it.error());
    return RangeIterator(std::make_unique<RangeIterator::Impl>(RangeIterator::Impl{std::move(*it)}));
}
std::uint64_t ReadOnlyTable::len() const { return impl_->table.len(); }

WriteTransaction::WriteTransaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WriteTransaction::WriteTransaction(WriteTransaction&&) noexcept = default;
WriteTransaction::~WriteTransaction() = default;
std::expected<Table, TableError> WriteTransaction::open_table(std::string_view name, KeyKind key,
                                                              std::source_location where) {
    // The name is copied into a string, so the caller's view need not outlive the call. `where` is
    // the caller's own location, reported if the same table is opened twice.
    auto t = impl_->tx->open_table(std::string(name), key, where);
    if (!t) return std::unexpected(t.error());
    return Table(std::make_unique<Table::Impl>(Table::Impl{std::move(*t)}));
}
void WriteTransaction::set_commit_mode(CommitMode mode) {
    impl_->tx->set_commit_mode(mode);
}
std::expected<void, StoreError> WriteTransaction::commit() { return impl_->tx->commit(); }
std::expected<void, StoreError> WriteTransaction::abort() { return impl_->tx->abort(); }

ReadTransaction::ReadTransaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadTransaction::ReadTransaction(ReadTransaction&&) noexcept = default;
ReadTransaction::~ReadTransaction() = default;
std::expected<ReadOnlyTable, TableError> ReadTransaction::open_table(std::string_view name, KeyKind key) {
    auto t = impl_->tx.open_table(std::string(name), key);
    if (!t) return std::unexpected(t.error());
    // Needs no link back to this object: the ReadTable inside already shares the store and the
    // guard.
    return ReadOnlyTable(std::make_unique<ReadOnlyTable::Impl>(ReadOnlyTable::Impl{std::move(*t)}));
}

}  // namespace vost
