// Registry of the live transactions of one open database.
//
// One writer at a time: begin_write waits on a condition variable, without time-out, until the
// writer slot is empty. Read references are counted per transaction id and bound the reuse of
// freed pages. Lock order: the tracker mutex before the page store's state mutex (a read
// transaction reads the last committed id while holding it); nothing else is called under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error.h"
#include "types.h"

namespace vost {

class TxTracker {
  public:
    explicit TxTracker(TransactionId next_id) : last_issued_(next_id) {}

    TransactionId begin_write();
    void end_write_transaction(TransactionId id);
    void register_read_transaction(TransactionId id);
    void end_read_transaction(TransactionId id);
    void end_transaction(TransactionId id, bool write);
    void register_non_durable_commit(TransactionId id);
    void clear_pending_non_durable_commits();
    std::optional<TransactionId> oldest_live_read_transaction();
    std::optional<TransactionId> oldest_savepoint();
    bool any_savepoint_exists();
    void register_persistent_savepoint(SavepointId savepoint, TransactionId id);
    void deallocate_savepoint(SavepointId savepoint, TransactionId id);
    void restore_savepoint_counter(SavepointId next);
    SavepointId allocate_savepoint_id();
    // Registers a read reference on the id `last_committed` yields, both under the tracker mutex.
    Result<TransactionId> start_read(const std::function<Result<TransactionId>()>& last_committed);

    // Observers for tests and commit bounds.
    std::optional<TransactionId> live_writer();
    std::uint64_t read_refs(TransactionId id);

  private:
    void end_read_locked(TransactionId id);

    std::mutex mutex_;
    std::condition_variable writer_free_;
    std::optional<TransactionId> live_writer_;
    TransactionId last_issued_;
    std::map<TransactionId, std::uint64_t> live_reads_;
    std::map<SavepointId, TransactionId> valid_savepoints_;
    SavepointId next_savepoint_ = 0;
    std::vector<TransactionId> pending_non_durable_;
};

// The registration of one transaction, shared by the transaction and every handle opened
// through it; the last reference ends the transaction.
class TxGuard {
  public:
    static std::shared_ptr<TxGuard> write(std::shared_ptr<TxTracker> tracker, TransactionId id);
    static std::shared_ptr<TxGuard> read(std::shared_ptr<TxTracker> tracker, TransactionId id);
    static std::shared_ptr<TxGuard> fake();
    ~TxGuard();
    TxGuard(const TxGuard&) = delete;
    TxGuard& operator=(const TxGuard&) = delete;

    TransactionId id() const { return id_; }
    bool is_write() const { return write_; }
    // Ends the registration early (the commit hands the writer slot back itself).
    void disarm() { armed_ = false; }

  private:
    TxGuard(std::shared_ptr<TxTracker> t, TransactionId id, bool write, bool armed)
        : armed_(armed), id_(id), tracker_(std::move(t)), write_(write) {}
    bool armed_;
    TransactionId id_;
    std::shared_ptr<TxTracker> tracker_;
    bool write_;
};

}  // namespace vost
