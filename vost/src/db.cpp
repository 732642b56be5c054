/*
 * Opens a database file, gets its page allocators into a usable state and hands out transactions
 * through the public Database class. The static open creates a missing database or checks the
 * header, picks a commit slot, and then loads the allocators, installs a saved copy, or rebuilds
 * them by walking the pages. The result is one page store and one transaction tracker, held
 * through shared pointers and passed to the transactions started here. Checks run in order of
 * trust: lengths before reads, geometry before layout arithmetic, checksums before page walks. The
 * destructor may make one last commit, so transactions must be finished before the handle goes.
 */
#include "db.h"

#include "tree_store/page_store/savepoint.h"

#include <algorithm>
#include <bit>

namespace vost {

namespace {

constexpr std::uint64_t DEFAULT_REGION_SIZE = 4ULL << 30;

std::unexpected<OpenError> open_fail(StoreError e) { return std::unexpected(OpenError::storage(std::move(e))); }

// Used both for a wrong magic and for a file too short to hold a header, so the two give the same
// text.
IoError invalid_data() { return IoError::invalid_data("invalid data: not a vost database file"); }

// False means a checksum did not match; an error means the check itself could not be carried out.
// The roots come from the slot that is primary at the time of the call, so repair can call this
// again after a flip to test the other slot.
Result<bool> verify_primary_checksums(PageStore& store) {
    VOST_TRY(user_ok, verify_all_tables(store, store.get_data_root()));
    if (!user_ok) return false;
    VOST_TRY(sys_ok, verify_all_tables(store, store.get_system_root()));
    if (!sys_ok) return false;
    if (auto freed = store.get_freed_root()) {
        VOST_TRY(ok, verify_checksums(store, TreeKind::page_list(), freed->root, freed->checksum));
        if (!ok) return false;
    }
    return true;
}

// False asks the caller to stop the repair. Without a callback the answer is true, so a repair
// then runs to its end.
bool report(const OpenSettings& s, double progress) {
    if (!s.repair_callback) return true;
    RepairSession session{progress, false};
    s.repair_callback(session);
    return !session.aborted;
}

// Rebuilds the allocators from every page reachable from the primary slot's roots.
std::expected<void, OpenError> repair(PageStore& store, const OpenSettings& settings) {
    // The trees are verified before the allocators are reset, because the walks below follow page
    // addresses stored in those trees.
    auto ok = verify_primary_checksums(store);
    if (!ok) return open_fail(ok.error());
    if (!*ok) {
        // A primary written by a two-phase commit is expected to verify, so a mismatch counts as
        // damage and the other slot is not tried.
        if (store.used_two_phase_commit())
            return open_fail(StoreError::corrupted("Primary is corrupted despite 2-phase commit"));
        if (!report(settings, 0.3)) return std::unexpected(OpenError::repair_aborted());
        store.flip_primary_for_repair();
        ok = verify_primary_checksums(store);
        if (!ok) return open_fail(ok.error());
        if (!*ok) return open_fail(StoreError::corrupted("Failed to repair database. All roots are corrupted"));
    }
    if (!report(settings, 0.6)) return std::unexpected(OpenError::repair_aborted());
    // From here on the allocators know of no page in use. Each page still needed has to be marked
    // before end_repair, or a later write could be given it and overwrite live data.
    store.reset_allocators();
    if (auto r = mark_all_pages_allocated(store, store.get_data_root()); !r) return open_fail(r.error());
    // The freed tree counts twice: its own pages are in use, and so are the pages its values list,
    // which have not yet been released for reuse.
    if (auto freed = store.get_freed_root()) {
        TreeKind kind = TreeKind::page_list();
        auto mark = [&](PageAddress p) { return store.mark_allocated_checked(p); };
        if (auto r = visit_pages(store, kind, freed->root, mark); !r) return open_fail(r.error());
        auto it = RangeIter::open(store, kind, freed, std::nullopt, std::nullopt, false);
        if (!it) return open_fail(it.error());
        while (true) {
            auto e = it->next();
            if (!e) return open_fail(e.error());
            if (!*e) break;
            Bytes v = (*e)->value();
            // A value is a 2-byte count followed by 8-byte page addresses, so a count of 3 needs 2
            // + 3 * 8 = 26 bytes. The size test for 2 comes first because reading the count needs
            // those bytes. Spare bytes at the end are accepted.
            if (v.size() < 2 || 2 + std::size_t{get_u16(v.data())} * 8 > v.size())
                return open_fail(StoreError::corrupted("freed-page list entry has a bad length"));
            for (std::size_t i = 0; i < get_u16(v.data()); ++i)
                if (auto r = store.mark_allocated_checked(PageAddress::from_le(get_u64(v.data() + 2 + 8 * i))); !r)
                    return open_fail(r.error());
        }
    }
    if (!report(settings, 0.9)) return std::unexpected(OpenError::repair_aborted());
    if (auto r = mark_all_pages_allocated(store, store.get_system_root()); !r) return open_fail(r.error());
    // Pages listed as unreachable still wait for their readers: they stay allocated.
    for (const char* name : {"data_pages_unreachable", "system_pages_unreachable"}) {
        auto def = lookup_definition(store, store.get_system_root(), name, false);
        if (!def) return open_fail(def.error());
        // A table that is absent or has no root lists no pages, which is not an error.
        if (!*def || !(*def)->root) continue;
        auto it = RangeIter::open(store, TreeKind::page_list(), (*def)->root, std::nullopt, std::nullopt, false);
        if (!it) return open_fail(it.error());
        while (true) {
            auto e = it->next();
            if (!e) return open_fail(e.error());
            if (!*e) break;
            Bytes v = (*e)->value();
            // Same value layout and same bounds as in the freed tree above: the addresses start at
            // offsets 2, 10, 18 and so on.
            if (v.size() < 2 || 2 + std::size_t{get_u16(v.data())} * 8 > v.size())
                return open_fail(StoreError::corrupted("page list entry has a bad length"));
            for (std::size_t i = 0; i < get_u16(v.data()); ++i)
                if (auto r = store.mark_allocated_checked(PageAddress::from_le(get_u64(v.data() + 2 + 8 * i))); !r)
                    return open_fail(r.error());
        }
    }
    if (auto r = store.end_repair(); !r) return open_fail(r.error());
    store.file().clear_read_cache();
    return {};
}

// Whether bytes 9..319 of a header are exactly what create writes before the magic.
bool is_setup_header(Bytes raw, std::uint32_t page_size, std::uint32_t capacity) {
    // Both formats are tried because the create that was cut short may have run with another
    // format3 setting than this open.
    for (bool format3 : {false, true}) {
        std::uint64_t tracker_len = RegionTracker(MIN_TRACKED_REGIONS).to_bytes().size();
        // At least 1 MiB or ten pages, plus the tracker rounded up to whole pages. With 4096-byte
        // pages ten pages are only 40960 bytes, so 1 MiB wins; with 128 KiB pages ten pages are
        // 1310720 bytes and win. A tracker of 5000 bytes would take 8192. The sum has to agree
        // with the size used on creation, or an unfinished file is not recognised.
        std::uint64_t desired = std::max<std::uint64_t>(1024 * 1024, 10ULL * page_size) +
                                (tracker_len + page_size - 1) / page_size * page_size;
        DbLayout layout = DbLayout::calculate(desired, capacity, page_size);
        RegionAllocators a = RegionAllocators::new_for_layout(layout);
        std::uint8_t order = PageStore::order_for(a.tracker().to_bytes().size(), page_size);
        // The tracker's page is allocated from a fresh region 0 because its address is part of the
        // header being compared.
        auto index = a.regions()[0].alloc(order);
        if (!index) continue;
        DbHeader h(layout, PageAddress{0, *index, order}, format3 ? FILE_FORMAT_VERSION3 : FILE_FORMAT_VERSION2);
        h.two_phase_commit = true;
        auto expect = h.to_bytes(false);
        // The first nine bytes are left out since the caller has already found them to be zero.
        if (std::equal(expect.begin() + 9, expect.end(), raw.begin() + 9)) return true;
    }
    return false;
}

// A create that died between sizing the file and its first header write leaves only zeros.
bool is_zeroed_new_file(CachedFile& file, std::uint64_t len, std::uint32_t page_size, std::uint32_t capacity) {
    std::uint64_t tracker_len = RegionTracker(MIN_TRACKED_REGIONS).to_bytes().size();
    std::uint64_t desired =
        std::max<std::uint64_t>(1024 * 1024, 10ULL * page_size) + (tracker_len + page_size - 1) / page_size * page_size;
    // The length has to match exactly, so a zero-filled file of another size is not taken for an
    // unfinished create.
    if (len != DbLayout::calculate(desired, capacity, page_size).len()) return false;
    for (std::uint64_t off = 0; off < len; off += page_size) {
        auto bytes = file.read_direct(off, page_size);
        // A failed read answers false as well: the caller empties the file on true, so doubt must
        // keep the contents.
        if (!bytes || std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; })) return false;
    }
    return true;
}

// Turns a table error into a storage error, the type load_savepoints returns, and keeps its text.
StoreError system_table_corrupted(const TableError& e) {
    return StoreError::corrupted("Internal error. System table is corrupted: " + e.message());
}

// Restores the savepoint counter and registers every persistent savepoint with the tracker.
Result<void> load_savepoints(PageStore& store, TxTracker& tracker) {
    auto sys = store.get_system_root();
    VOST_TRY(next, lookup_definition(store, sys, "next_savepoint_id", false));
    if (next) {
        // The declared value width of 8 is checked before get_u64 below reads eight bytes from the
        // value.
        if (auto e = next->check("next_savepoint_id", TableKind::Normal, TypeName{0, "()"},
                                 TypeName{0, "vost::SavepointId"}, 0, 8))
            return std::unexpected(system_table_corrupted(*e));
        // The table's key type has width 0, so its one possible entry is found under the empty
        // key. Without an entry the tracker keeps its initial counter.
        VOST_TRY(entry, tree_get(store, TreeKind{0, 8, KeyOrder::Bytes}, next->root, Bytes{}, false));
        if (entry) tracker.restore_savepoint_counter(get_u64(entry->value().data()));
    }
    VOST_TRY(list, lookup_definition(store, sys, "persistent_savepoints", false));
    if (!list) return {};
    if (auto e = list->check("persistent_savepoints", TableKind::Normal, TypeName{0, "vost::SavepointId"},
                             TypeName{0, "vost::SerializedSavepoint"}, 8, std::nullopt))
        return std::unexpected(system_table_corrupted(*e));
    TreeKind kind{8, std::nullopt, KeyOrder::U64};
    VOST_TRY(it, RangeIter::open(store, kind, list->root, std::nullopt, std::nullopt, false));
    while (true) {
        VOST_TRY(e, it.next());
        if (!e) break;
        VOST_TRY(sp, Savepoint::from_bytes(e->value()));
        // The id is stored twice, as the key and inside the record. Both must agree before the
        // tracker ties the id to a transaction.
        if (sp.id != get_u64(e->key().data()))
            return std::unexpected(StoreError::corrupted("savepoint record is stored under another id"));
        tracker.register_persistent_savepoint(sp.id, sp.transaction_id);
    }
    return {};
}

}  // namespace

// True means the primary was kept, false that the slots were swapped. Without two-phase commit the
// newer intact slot wins: primary 7 and secondary 8 swap, while 8 and 7, or equal ids, stay. Only
// the slot damage noted in info counts here; the checksums of the trees are left to repair, which
// can flip back when it runs.
std::expected<bool, std::string> pick_primary_for_repair(DbHeader& header, const HeaderRepairInfo& info) {
    // With two-phase commit the secondary is not considered at all, even when its transaction id
    // is higher.
    if (header.two_phase_commit) {
        if (info.primary_corrupted) return std::unexpected(std::string("Primary is corrupted despite 2-phase commit"));
        return true;
    }
    if (!info.primary_corrupted) {
        if (info.secondary_corrupted || header.secondary().transaction_id <= header.primary().transaction_id)
            return true;
        header.swap_primary();
        return false;
    }
    if (info.secondary_corrupted) return std::unexpected(std::string("Both commit slots are corrupted"));
    header.swap_primary();
    return false;
}

std::expected<std::unique_ptr<DbHandle>, OpenError> DbHandle::open(std::unique_ptr<FileBackend> backend,
                                                                   OpenSettings settings) {
    // The upper limit lets the page size be narrowed to 32 bits below without loss.
    VOST_ASSERT(std::has_single_bit(settings.page_size) && settings.page_size >= DB_HEADER_SIZE &&
                    settings.page_size <= UINT32_MAX,
                "page size must be a power of two of at least 320 bytes");
    // The cut keeps a region at no more than 2^20 pages. With 4096-byte pages the limit is 4 GiB,
    // so the default stands; with 512-byte pages the default is cut to 512 MiB.
    std::uint64_t region = std::min(settings.region_size.value_or(DEFAULT_REGION_SIZE), settings.page_size << 20);
    VOST_ASSERT(std::has_single_bit(region), "region size must be a power of two");
    const auto page_size = static_cast<std::uint32_t>(settings.page_size);
    const auto capacity = static_cast<std::uint32_t>(region / settings.page_size);
    auto file = std::make_unique<CachedFile>(std::move(backend), page_size, settings.read_cache_bytes,
                                             settings.write_buffer_bytes);

    auto len = file->raw_file_len();
    if (!len) return open_fail(len.error());
    if (*len >= DB_HEADER_SIZE) {
        auto raw = file->read_direct(0, DB_HEADER_SIZE);
        if (!raw) return open_fail(raw.error());
        // A first create that died before its magic was durable: nothing was ever committed.
        if (std::all_of(raw->begin(), raw->begin() + 9, [](std::uint8_t b) { return b == 0; }) &&
            (is_setup_header(*raw, page_size, capacity) || is_zeroed_new_file(*file, *len, page_size, capacity))) {
            // Emptying the file and setting len to 0 sends it down the same path as a new file.
            if (auto r = file->resize(0); !r) return open_fail(r.error());
            len = 0;
        }
    }
    if (*len == 0) {
        if (auto r = PageStore::create_file(*file, page_size, capacity, settings.format3); !r)
            return open_fail(r.error());
        len = file->raw_file_len();
        if (!len) return open_fail(len.error());
    } else if (*len < 9) {
        return open_fail(StoreError::io(invalid_data()));
    } else {
        auto magic = file->read_direct(0, 9);
        if (!magic) return open_fail(magic.error());
        if (!std::equal(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), magic->begin()))
            return open_fail(StoreError::io(invalid_data()));
    }
    // Catches files of 9 to 319 bytes that begin with the right magic but cannot hold a header.
    if (*len < DB_HEADER_SIZE) return open_fail(StoreError::io(invalid_data()));

    auto raw = file->read_direct(0, DB_HEADER_SIZE);
    if (!raw) return open_fail(raw.error());
    auto decoded = DbHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE>(raw->data(), DB_HEADER_SIZE));
    if (!decoded) return std::unexpected(decoded.error());
    // This binds copies. Later changes to header leave decoded->first as it was read from the
    // file, and the quick repair test below depends on that.
    auto [header, info] = *decoded;
    // The cached file was already built with the requested page size, so it must equal the stored
    // one. The region size option is not compared: an existing file keeps the geometry in its
    // header.
    if (header.page_size != page_size)
        return open_fail(StoreError::corrupted("page size " + std::to_string(header.page_size) +
                                               " differs from the requested " + std::to_string(page_size)));
    // These bounds must hold before header.layout() is used, since the layout is computed from
    // these fields.
    if (header.region_max_data_pages == 0 || header.region_max_data_pages > MAX_PAGES_PER_REGION ||
        !std::has_single_bit(header.region_max_data_pages) || header.region_header_pages == 0 ||
        header.region_header_pages != RegionHeader::size_for(page_size, header.region_max_data_pages))
        return open_fail(StoreError::corrupted("header has an impossible region geometry"));
    // A shorter file has lost pages and is refused; a longer one is let through and goes to repair
    // below.
    if (*len < header.layout().len()) return open_fail(StoreError::corrupted("file is shorter than its layout"));
    // The order is checked before it is used as a shift, and the region before its layout is
    // looked up. A page of order k covers 2^k base pages: index 3 with order 2 covers pages 12 to
    // 15, so the region needs at least (3 + 1) << 2 = 16 pages.
    if (header.primary().version != FILE_FORMAT_VERSION3) {
        const PageAddress t = header.region_tracker;
        const DbLayout l = header.layout();
        if (t.order > MAX_ORDER || t.region >= l.num_regions() ||
            ((std::uint64_t{t.index} + 1) << t.order) > l.region_layout(t.region).num_pages)
            return open_fail(StoreError::corrupted("region tracker page " + t.to_string() + " is outside the file"));
    }

    bool repair_needed = header.recovery_required || *len != header.layout().len();
    if (repair_needed) {
        // The layout is taken from the real length rather than the header, so the rebuilt
        // allocators also cover space beyond the old layout.
        auto layout =
            DbLayout::from_file_length(*len, header.region_header_pages, header.region_max_data_pages, page_size);
        if (!layout) return open_fail(layout.error());
        header.set_layout(*layout);
        auto pick = pick_primary_for_repair(header, info);
        if (!pick) return open_fail(StoreError::corrupted(pick.error()));
        {
            // The chosen slot and new layout are flushed before the page store is built on them.
            // The inner block ends the life of the written page before the flush.
            auto page = file->write(0, DB_HEADER_SIZE, true);
            if (!page) return open_fail(page.error());
            auto bytes = header.to_bytes(true);
            std::copy(bytes.begin(), bytes.end(), page->mem().begin());
        }
        if (auto r = file->flush(); !r) return open_fail(r.error());
    }
    if (header.layout().len() != *len && !repair_needed)
        return open_fail(StoreError::corrupted("layout does not match the file length"));

    // Read after the slot was picked, because a swap can bring in a primary with another version.
    std::uint8_t version = header.primary().version;
    const bool v3 = version == FILE_FORMAT_VERSION3;
    // Format 3 keeps its allocators only in the system tables: every open rebuilds them.
    const bool rebuild = repair_needed || v3;
    // A repair rebuilds the allocators anyway; the saved ones may not even match the new layout.
    auto allocators = rebuild ? Result<RegionAllocators>(RegionAllocators::new_for_layout(header.layout()))
                              : PageStore::load_allocators(header, *file, version);
    if (!allocators) return open_fail(allocators.error());
    // The store takes over the file here; from now on it is reached through store->file().
    auto store = std::make_shared<PageStore>(std::move(file), header, std::move(*allocators), rebuild, version);

    bool quick = false;
    // Saved allocators fit only the layout they were saved for, so the file length must still
    // match the header as it was first read. Otherwise the full repair below runs.
    if (rebuild && (header.recovery_required || v3) && *len == decoded->first.layout().len()) {
        // Quick repair: the last close (or two-phase commit) saved the allocators it left.
        auto saved = load_saved_allocators(*store);
        if (!saved) return open_fail(saved.error());
        // When nothing was saved, or the store declines the saved state, quick stays false and the
        // full repair takes over.
        if (*saved && store->install_saved_allocators(std::move(**saved))) {
            if (!v3)
                if (auto r = store->reserve_region_tracker_page(); !r) return open_fail(r.error());
            store->end_quick_repair();
            quick = true;
        }
    }
    if (rebuild && !quick) {
        if (!report(settings, 0.0)) return std::unexpected(OpenError::repair_aborted());
        if (auto r = repair(*store, settings); !r) return std::unexpected(r.error());
        auto last = store->get_last_committed_transaction_id();
        if (!last) return open_fail(last.error());
        // Commits the repaired roots under the next id: after transaction 41 this is 42. The id is
        // read again below, so the tracker then starts at 43.
        if (auto r = store->commit(store->get_data_root(), store->get_system_root(), store->get_freed_root(), *last + 1,
                                   false, true);
            !r)
            return open_fail(r.error());
    }
    if (v3) {
        // Format 3 keeps its freed pages in page lists; the older freed tree must be empty.
        if (auto f = store->get_freed_root(); f && f->length != 0)
            return open_fail(StoreError::corrupted("freed-page tree of a format 3 file is not empty"));
    } else {
        // Page lists belong to format 3 and must be empty in a format 2 file.
        for (const char* name : {"data_pages_allocated", "data_pages_unreachable", "system_pages_unreachable"}) {
            // A table that does not exist counts as empty.
            auto def = lookup_definition(*store, store->get_system_root(), name, false);
            if (!def) return open_fail(def.error());
            if (*def && (*def)->length() != 0)
                return open_fail(StoreError::corrupted(std::string("page list table ") + name + " is not empty"));
        }
    }
    if (auto r = store->begin_writable(); !r) return open_fail(r.error());
    auto last = store->get_last_committed_transaction_id();
    if (!last) return open_fail(last.error());
    auto tracker = std::make_shared<TxTracker>(*last + 1);
    // The constructor is private, so make_unique cannot call it. From here on an error return also
    // runs the destructor; tx is declared later and so is destroyed before db.
    std::unique_ptr<DbHandle> db(new DbHandle(store, tracker));
    // Holding the write transaction keeps other writers out while the savepoints are loaded. It is
    // aborted afterwards because it has changed nothing.
    auto tx = db->begin_write();
    // The dereference relies on begin_write returning storage errors only; another kind of failure
    // added there would need handling here.
    if (!tx) return open_fail(*tx.error().store_error());
    if (auto r = load_savepoints(*store, *tracker); !r) return open_fail(r.error());
    if (auto r = (*tx)->abort(); !r) return open_fail(r.error());
    return db;
}

DbHandle::~DbHandle() {
    // Unless the allocator state saved in the file already belongs to the last commit, one
    // durable two-phase commit saves it (and makes non-durable commits durable); then the page
    // store's last reference writes the format-2 allocator state and clears recovery_required
    // (PageStore::close). Failures only leave the file marked for recovery.
    if (store_->file().io_failed() || store_->needs_recovery()) return;
    auto valid = saved_allocators_valid(*store_);
    if (!valid || *valid) return;
    // This waits for a live write transaction, so one still open on the closing thread would block
    // the close forever.
    auto tx = begin_write();
    if (!tx) return;
    (*tx)->set_quick_repair();
    (void)(*tx)->commit();
}

// Both refusals come before the tracker is asked, so a refused call neither waits nor takes the
// writer's turn.
std::expected<std::unique_ptr<WriteTx>, TxStartError> DbHandle::begin_write() {
    if (store_->file().io_failed()) return std::unexpected(TxStartError::storage(StoreError::previous_io()));
    // After a commit failed part-way only a repair can tell which pages are in use.
    if (store_->needs_recovery())
        return std::unexpected(TxStartError::storage(
            StoreError::corrupted("a commit failed part-way; close and re-open the database to repair it")));
    TransactionId id = tracker_->begin_write();
    return std::make_unique<WriteTx>(store_, tracker_, id);
}

// The two checks of begin_write are not made here; a failure from ReadTx::begin is passed on as a
// storage error.
std::expected<ReadTx, TxStartError> DbHandle::begin_read() {
    auto r = ReadTx::begin(store_, tracker_);
    if (!r) return std::unexpected(TxStartError::storage(r.error()));
    return std::move(*r);
}

}  // namespace vost

// ---- Public facade ---------------------------------------------------------------------------

namespace vost {

// Defined here so that the public header needs none of the internal types. The special members
// below are defaulted here too, because destroying the unique_ptr needs the complete type.
struct Database::Impl {
    std::unique_ptr<DbHandle> db;
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::Database(Database&&) noexcept = default;
// Assigning over an open database destroys its old handle and so closes it, with the commit that
// may involve. The moved-from object holds no handle and may only be destroyed or assigned to.
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

// No repair callback is set, so a repair started through the public class reports no progress and
// is not aborted by the caller.
std::expected<Database, OpenError> Database::open(std::unique_ptr<FileBackend> backend, const Options& o) {
    OpenSettings s;
    s.page_size = o.page_size;
    s.region_size = o.region_size;
    s.read_cache_bytes = o.read_cache_bytes;
    s.write_buffer_bytes = o.write_buffer_bytes;
    s.format3 = o.format3;
    auto db = DbHandle::open(std::move(backend), std::move(s));
    if (!db) return std::unexpected(db.error());
    return Database(std::make_unique<Impl>(Impl{std::move(*db)}));
}

// The file is opened and locked before any of its contents are looked at; the other overload then
// takes over the backend.
std::expected<Database, OpenError> Database::open(const std::string& path, const Options& o) {
    auto backend = open_file_backend(path);
    if (!backend) return std::unexpected(backend.error());
    return open(std::move(*backend), o);
}

std::expected<WriteTransaction, TxStartError> Database::begin_write() {
    auto tx = impl_->db->begin_write();
    if (!tx) return std::unexpected(tx.error());
    return WriteTransaction(std::make_unique<WriteTransaction::Impl>(WriteTransaction::Impl{std::move(*tx)}));
}

std::expected<ReadTransaction, TxStartError> Database::begin_read() {
    auto tx = impl_->db->begin_read();
    if (!tx) return std::unexpected(tx.error());
    return ReadTransaction(std::make_unique<ReadTransaction::Impl>(ReadTransaction::Impl{std::move(*tx)}));
}

}  // namespace vost
