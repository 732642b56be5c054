// Write and read transactions.
//
// One write transaction at a time. A mutation that fails poisons its transaction: every later
// mutation and the commit return that error, and the pages it allocated go back at rollback.
// Lock order: the tracker's writer slot, then the page store's locks (inside its calls).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <vost/vost.h>

#include "transaction_tracker.h"
#include "tree_store/btree.h"
#include "tree_store/table_tree.h"

namespace vost {

class WriteTx;

// A writable table; dropping it hands its root back to the transaction.
class TableHandle {
  public:
    TableHandle(WriteTx* tx, std::string name, std::optional<RootRecord> root);
    TableHandle(TableHandle&& o) noexcept;
    TableHandle(const TableHandle&) = delete;
    TableHandle& operator=(const TableHandle&) = delete;
    TableHandle& operator=(TableHandle&&) = delete;
    ~TableHandle();

    // Inserts or overwrites; returns the previous value.
    Result<std::optional<ByteVec>> insert(Bytes key, Bytes value);
    // Removes a key; returns the removed value (absent when the key was not there).
    Result<std::optional<ByteVec>> remove(Bytes key);
    Result<std::optional<EntryGuard>> get(Bytes key);
    Result<RangeIter> range(std::optional<ByteVec> start, std::optional<ByteVec> end);
    std::uint64_t len() const { return root_ ? root_->length : 0; }

  private:
    Result<void> usable();
    WriteTx* tx_;
    std::string name_;
    std::optional<RootRecord> root_;
    TreeKind kind_ = TreeKind::str_bytes();
    InsertHint hint_;
};

class WriteTx {
  public:
    WriteTx(std::shared_ptr<PageStore> store, std::shared_ptr<TxTracker> tracker, TransactionId id);
    WriteTx(const WriteTx&) = delete;
    WriteTx& operator=(const WriteTx&) = delete;
    ~WriteTx();

    std::expected<TableHandle, TableError> open_table(const std::string& name, KeyKind key = KeyKind::Bytes,
                                                      std::source_location where = std::source_location::current());
    void set_commit_mode(CommitMode mode) { commit_mode_ = mode; }
    void set_two_phase(bool on) { two_phase_ = on; }
    // The commit also saves the allocator state for a quick repair (set by close).
    void set_quick_repair() { quick_repair_ = true; }
    Result<void> commit();
    Result<void> abort();
    TransactionId id() const { return id_; }
    bool completed() const { return completed_; }

  private:
    friend class TableHandle;
    Result<void> commit_inner();
    // Removes the entries of a page-list tree whose transaction id is below `bound`, freeing the
    // pages they name or keeping them; whether any entry went.
    enum class ListedPages { Free, Keep };
    Result<bool> drain_page_lists(std::optional<RootRecord>& root, std::vector<PageAddress>& freed, TransactionId bound,
                                  ListedPages listed);
    Result<void> reclaim_freed_tree(TransactionId bound);
    Result<void> write_freed_tree();
    Result<void> drop_allocator_state();
    // Format 3: the system page-list tables.
    Result<std::optional<RootRecord>> open_page_list(const char* name);
    Result<void> store_page_list(const char* name, std::optional<RootRecord> root);
    Result<void> write_page_list(const char* name, std::vector<PageAddress>& pages, std::size_t per_entry,
                                 std::size_t entry_bytes, std::uint64_t& counter);
    Result<void> reclaim_page_list(const char* name, TransactionId bound);
    Result<void> prune_page_list(const char* name, TransactionId bound);
    // Records the system tree's freed pages: the freed tree (format 2) or, format 3, a page list
    // (`keep`) or the frees that follow the commit.
    Result<void> flush_system_tables(bool keep);
    Result<void> store_allocator_state();
    void rollback();
    void poison(const StoreError& e) {
        if (!poisoned_) poisoned_ = e;
    }
    MutatorCtx data_ctx(const TreeKind& kind) { return MutatorCtx{*store_, kind, freed_, page_tracker_, true}; }

    std::shared_ptr<PageStore> store_;
    std::shared_ptr<TxTracker> tracker_;
    std::shared_ptr<TxGuard> guard_;
    TransactionId id_;
    PageTracker page_tracker_ = PageTracker::off();
    PageTracker system_tracker_ = PageTracker::off();  // the freed tree's pages are never tracked
    std::vector<PageAddress> freed_;                   // committed data and catalogue pages this tx replaced
    std::vector<PageAddress> freed_tree_freed_;        // committed pages of the freed tree it replaced
    std::vector<PageAddress> legacy_freed_;            // waiting to be written into the freed tree
    std::vector<PageAddress> post_commit_frees_;       // format 3: freed once the commit is durable
    std::uint64_t freed_counter_ = 0, unreachable_counter_ = 0, system_counter_ = 0;
    std::unique_ptr<TableTree> tables_;
    std::vector<PageAddress> system_freed_;  // committed system-catalogue pages this tx replaced
    std::unique_ptr<TableTree> system_tables_;
    std::optional<RootRecord> system_root_;
    std::optional<RootRecord> freed_root_;
    std::map<std::string, std::source_location> open_tables_;
    std::optional<StoreError> poisoned_;
    CommitMode commit_mode_ = CommitMode::Immediate;
    bool two_phase_ = false;
    bool quick_repair_ = false;
    bool completed_ = false;
};

// A read-only table of a read transaction.
class ReadTable {
  public:
    ReadTable(std::shared_ptr<PageStore> store, std::shared_ptr<TxGuard> guard, std::optional<RootRecord> root)
        : store_(std::move(store)), guard_(std::move(guard)), root_(root) {}
    Result<std::optional<EntryGuard>> get(Bytes key);
    Result<RangeIter> range(std::optional<ByteVec> start, std::optional<ByteVec> end);
    std::uint64_t len() const { return root_ ? root_->length : 0; }

  private:
    std::shared_ptr<PageStore> store_;
    std::shared_ptr<TxGuard> guard_;
    std::optional<RootRecord> root_;
    TreeKind kind_ = TreeKind::str_bytes();
    // From the second lookup on: a handle used once does not pay for the pins.
    BranchPins pins_;
    bool looked_up_ = false;
};

class ReadTx {
  public:
    static Result<ReadTx> begin(std::shared_ptr<PageStore> store, std::shared_ptr<TxTracker> tracker);
    std::expected<ReadTable, TableError> open_table(const std::string& name, KeyKind key = KeyKind::Bytes);
    TransactionId id() const { return guard_->id(); }

  private:
    ReadTx(std::shared_ptr<PageStore> s, std::shared_ptr<TxGuard> g, std::optional<RootRecord> root)
        : store_(std::move(s)), guard_(std::move(g)), user_root_(root) {}
    std::shared_ptr<PageStore> store_;
    std::shared_ptr<TxGuard> guard_;
    std::optional<RootRecord> user_root_;
};

// The stored definition a table of this key type must have.
TableDefinition definition_for(KeyKind key);

// System table "allocator_state": key = tag byte + u32 region index (tag 0: one region's
// allocator, tag 1: the region tracker, tag 2: the id of the commit that saved the state).
inline constexpr const char* ALLOCATOR_STATE_TABLE = "allocator_state";
TableDefinition allocator_state_definition();
TreeKind allocator_state_kind();
ByteVec allocator_state_key(std::uint8_t tag, std::uint32_t index);
// The saved allocators when they belong to the last commit; none when absent or stale.
Result<std::optional<RegionAllocators>> load_saved_allocators(PageStore& store);
// Whether the system tables hold a saved state valid for the last commit.
Result<bool> saved_allocators_valid(PageStore& store);

// Facade state shared by db.cpp and transactions.cpp.
struct WriteTransaction::Impl {
    std::unique_ptr<WriteTx> tx;
};
struct ReadTransaction::Impl {
    ReadTx tx;
};

}  // namespace vost
