#include "transactions.h"

namespace vost {

namespace {

constexpr std::uint64_t MAX_VALUE = 3ULL << 30;                 // 3 GiB
constexpr std::uint64_t MAX_PAIR = (3ULL << 30) + (3ULL << 28);  // 3.75 GiB
constexpr std::size_t FREED_PAGES_PER_ENTRY = 100;
constexpr std::size_t FREED_ENTRY_BYTES = 2 + FREED_PAGES_PER_ENTRY * 8;

ByteVec pair_key(std::uint64_t a, std::uint64_t b) {
    ByteVec k(16);
    put_u64(k.data(), a);
    put_u64(k.data() + 8, b);
    return k;
}

}  // namespace

TableDefinition definition_for(KeyType key) {
    TableDefinition d;
    d.key_type = key == KeyType::Str ? TypeName::str() : TypeName::bytes();
    d.value_type = TypeName::bytes();
    return d;
}

// ---- TableHandle -----------------------------------------------------------------------------

TableHandle::TableHandle(WriteTx* tx, std::string name, std::optional<RootRecord> root)
    : tx_(tx), name_(std::move(name)), root_(root) {}

TableHandle::TableHandle(TableHandle&& o) noexcept : tx_(o.tx_), name_(std::move(o.name_)), root_(o.root_) {
    o.tx_ = nullptr;
}

TableHandle::~TableHandle() {
    if (!tx_) return;
    if (!tx_->completed_) tx_->tables_->stage_root(name_, root_);
    tx_->open_tables_.erase(name_);
}

Result<void> TableHandle::usable() {
    VOST_ASSERT(tx_ && !tx_->completed_, "table used after its transaction ended");
    if (tx_->poisoned_) return std::unexpected(*tx_->poisoned_);
    return {};
}

Result<std::optional<ByteVec>> TableHandle::insert(Bytes key, Bytes value) {
    VOST_TRY_VOID(usable());
    if (value.size() > MAX_VALUE) return std::unexpected(StoreError::value_too_large(value.size()));
    if (key.size() > MAX_VALUE) return std::unexpected(StoreError::value_too_large(key.size()));
    if (key.size() + value.size() > MAX_PAIR)
        return std::unexpected(StoreError::value_too_large(key.size() + value.size()));
    auto ctx = tx_->data_ctx(kind_);
    auto r = tree_insert(ctx, root_, key, value);
    if (!r) {
        tx_->poison(r.error());
        return std::unexpected(r.error());
    }
    tx_->tables_->stage_root(name_, root_);
    return std::move(r->old_value);
}

Result<std::optional<ByteVec>> TableHandle::remove(Bytes key) {
    VOST_TRY_VOID(usable());
    auto ctx = tx_->data_ctx(kind_);
    auto r = tree_remove(ctx, root_, key);
    if (!r) {
        tx_->poison(r.error());
        return std::unexpected(r.error());
    }
    tx_->tables_->stage_root(name_, root_);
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
    guard_ = TxGuard::write(tracker_, id_);
    tables_ = std::make_unique<TableTree>(*store_, store_->get_data_root(), freed_, page_tracker_);
    system_root_ = store_->get_system_root();
    freed_root_ = store_->get_freed_root();
}

WriteTx::~WriteTx() {
    VOST_ASSERT(open_tables_.empty(), "table handle outlives its transaction");
    if (!completed_) {
        if (!store_->needs_recovery()) rollback();
        else tables_->clear_pending();
    }
}

std::expected<TableHandle, TableError> WriteTx::open_table(const std::string& name, KeyType key,
                                                          std::source_location where) {
    VOST_ASSERT(!completed_, "table opened after its transaction ended");
    if (auto it = open_tables_.find(name); it != open_tables_.end())
        return std::unexpected(TableError::already_opened(name, it->second));
    if (poisoned_) return std::unexpected(TableError::storage(*poisoned_));
    TableDefinition want = definition_for(key);
    auto def = tables_->get_definition(name);
    if (!def) return std::unexpected(TableError::storage(def.error()));
    std::optional<RootRecord> root;
    if (!*def) {
        if (auto r = tables_->insert_definition(name, want); !r) {
            poison(r.error());
            return std::unexpected(TableError::storage(r.error()));
        }
    } else {
        if (auto e = (*def)->check(name, TableKind::Normal, want.key_type, want.value_type, std::nullopt, std::nullopt))
            return std::unexpected(*e);
        root = (*def)->root;
    }
    if (auto pending = tables_->pending_root(name)) root = *pending;
    open_tables_.emplace(name, where);
    return TableHandle(this, name, root);
}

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
    guard_.reset();
    return r;
}

Result<void> WriteTx::reclaim_freed_tree(TransactionId bound) {
    TreeKind kind = TreeKind::page_list();
    std::vector<ByteVec> keys;
    std::vector<PageAddress> pages;
    {
        VOST_TRY(it, RangeIter::open(*store_, kind, freed_root_, std::nullopt, pair_key(bound, 0), false));
        while (true) {
            VOST_TRY(e, it.next());
            if (!e) break;
            Bytes v = e->value();
            if (v.size() < 2 || 2 + std::size_t{get_u16(v.data())} * 8 > v.size())
                return std::unexpected(StoreError::corrupted("freed-page list entry has a bad length"));
            std::size_t count = get_u16(v.data());
            for (std::size_t i = 0; i < count; ++i) pages.push_back(PageAddress::from_le(get_u64(v.data() + 2 + 8 * i)));
            keys.emplace_back(e->key().begin(), e->key().end());
        }
    }
    for (PageAddress p : pages) VOST_TRY_VOID(store_->free_listed(p));
    MutatorCtx ctx{*store_, kind, freed_tree_freed_, system_tracker_, true};
    for (auto& k : keys) VOST_TRY_VOID(tree_remove(ctx, freed_root_, k));
    return {};
}

Result<void> WriteTx::write_freed_tree(std::uint64_t& counter) {
    TreeKind kind = TreeKind::page_list();
    MutatorCtx ctx{*store_, kind, freed_tree_freed_, system_tracker_, true};
    auto take_freed = [&] {
        legacy_freed_.insert(legacy_freed_.end(), freed_tree_freed_.begin(), freed_tree_freed_.end());
        freed_tree_freed_.clear();
    };
    take_freed();
    const ByteVec zeros(FREED_ENTRY_BYTES, 0);
    while (!legacy_freed_.empty()) {
        VOST_TRY(res, tree_insert(ctx, freed_root_, pair_key(id_, counter), zeros));
        take_freed();
        std::size_t n = std::min(FREED_PAGES_PER_ENTRY, legacy_freed_.size());
        VOST_TRY(wp, store_->file().write(store_->page_offset(res.value_page), store_->page_len(res.value_page), false));
        std::uint8_t* v = wp.mem().data() + res.value_offset;
        put_u16(v, static_cast<std::uint16_t>(n));
        for (std::size_t i = 0; i < n; ++i) put_u64(v + 2 + 8 * i, legacy_freed_[legacy_freed_.size() - n + i].to_le());
        legacy_freed_.resize(legacy_freed_.size() - n);
        ++counter;
    }
    return {};
}

Result<void> WriteTx::commit_inner() {
    VOST_TRY_VOID(tables_->flush_table_roots());
    VOST_TRY(user_root, tables_->finalize_root());
    (void)page_tracker_.take();
    legacy_freed_.insert(legacy_freed_.end(), freed_.begin(), freed_.end());
    freed_.clear();
    std::uint64_t counter = 0;
    TreeKind freed_kind = TreeKind::page_list();
    if (durability_ == Durability::None) {
        VOST_TRY_VOID(write_freed_tree(counter));
        VOST_TRY(freed_root, finalize_root(*store_, freed_kind, freed_root_));
        VOST_TRY_VOID(store_->non_durable_commit(user_root, system_root_, freed_root, id_));
        tracker_->register_non_durable_commit(id_);
        return {};
    }
    auto oldest = tracker_->oldest_live_read_transaction();
    TransactionId bound = oldest ? *oldest + 1 : id_;
    VOST_TRY_VOID(reclaim_freed_tree(bound));
    VOST_TRY_VOID(write_freed_tree(counter));
    VOST_TRY(freed_root, finalize_root(*store_, freed_kind, freed_root_));
    VOST_TRY_VOID(store_->commit(user_root, system_root_, freed_root, id_, durability_ == Durability::Eventual, two_phase_));
    tracker_->clear_pending_non_durable_commits();
    VOST_ASSERT(legacy_freed_.empty() && freed_tree_freed_.empty() && freed_.empty(), "page lists left after commit");
    return {};
}

// ---- Read side -------------------------------------------------------------------------------

Result<std::optional<EntryGuard>> ReadTable::get(Bytes key) { return tree_get(*store_, kind_, root_, key, true); }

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
    return ReadTx(store, TxGuard::read(tracker, id), root);
}

std::expected<ReadTable, TableError> ReadTx::open_table(const std::string& name, KeyType key) {
    auto def = lookup_definition(*store_, user_root_, name, true);
    if (!def) return std::unexpected(TableError::storage(def.error()));
    if (!*def) return std::unexpected(TableError::does_not_exist(name));
    TableDefinition want = definition_for(key);
    if (auto e = (*def)->check(name, TableKind::Normal, want.key_type, want.value_type, std::nullopt, std::nullopt))
        return std::unexpected(*e);
    return ReadTable(store_, guard_, (*def)->root);
}

}  // namespace vost

// ---- Public facade ---------------------------------------------------------------------------

namespace vost {

namespace {
KeyType key_type_of(KeyKind k) { return k == KeyKind::Str ? KeyType::Str : KeyType::Bytes; }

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
RangeIterator::RangeIterator(RangeIterator&&) noexcept = default;
RangeIterator& RangeIterator::operator=(RangeIterator&&) noexcept = default;
RangeIterator::~RangeIterator() = default;
std::expected<std::optional<std::pair<ByteString, ByteString>>, StoreError> RangeIterator::next() {
    auto e = impl_->it.next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::optional<std::pair<ByteString, ByteString>>();
    Bytes k = (*e)->key(), v = (*e)->value();
    return std::optional(std::pair{ByteString(k.begin(), k.end()), ByteString(v.begin(), v.end())});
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
std::expected<Table, TableError> WriteTransaction::open_table(std::string_view name, KeyKind key) {
    auto t = impl_->tx->open_table(std::string(name), key_type_of(key));
    if (!t) return std::unexpected(t.error());
    return Table(std::make_unique<Table::Impl>(Table::Impl{std::move(*t)}));
}
void WriteTransaction::set_commit_mode(CommitMode mode) {
    impl_->tx->set_durability(mode == CommitMode::None       ? Durability::None
                              : mode == CommitMode::Eventual ? Durability::Eventual
                                                             : Durability::Immediate);
}
std::expected<void, StoreError> WriteTransaction::commit() { return impl_->tx->commit(); }
std::expected<void, StoreError> WriteTransaction::abort() { return impl_->tx->abort(); }

ReadTransaction::ReadTransaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadTransaction::ReadTransaction(ReadTransaction&&) noexcept = default;
ReadTransaction::~ReadTransaction() = default;
std::expected<ReadOnlyTable, TableError> ReadTransaction::open_table(std::string_view name, KeyKind key) {
    auto t = impl_->tx.open_table(std::string(name), key_type_of(key));
    if (!t) return std::unexpected(t.error());
    return ReadOnlyTable(std::make_unique<ReadOnlyTable::Impl>(ReadOnlyTable::Impl{std::move(*t)}));
}

}  // namespace vost
