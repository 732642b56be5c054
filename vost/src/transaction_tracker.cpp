/*
 * Tracks which write transaction holds the single writer slot and which transaction ids are still
 * needed by readers. Reads, savepoints and non-durable commits all add counts to one map, whose
 * smallest key is the oldest state that must be kept. One non-recursive mutex guards all of it.
 * TxGuard ties a registration that already exists to the lifetime of an object and ends it at most
 * once.
 */
#include "transaction_tracker.h"

namespace vost {

// Ids are counted up before use: a tracker built with 7 issues 8 first. An id stays used up even
// if its transaction aborts.
TransactionId TxTracker::begin_write() {
    std::unique_lock lock(mutex_);
    writer_free_.wait(lock, [&] { return !live_writer_.has_value(); });
    TransactionId id = ++last_issued_;
    live_writer_ = id;
    return id;
}

void TxTracker::end_write_transaction(TransactionId id) {
    {
        std::lock_guard lock(mutex_);
        VOST_ASSERT(live_writer_ == id, "ended write transaction is not the live writer");
        live_writer_.reset();
    }
    // Notified after the lock is released, so the woken writer does not run straight into a held
    // mutex.
    writer_free_.notify_one();
}

void TxTracker::register_read_transaction(TransactionId id) {
    std::lock_guard lock(mutex_);
    ++live_reads_[id];
}

void TxTracker::end_read_locked(TransactionId id) {
    auto it = live_reads_.find(id);
    VOST_ASSERT(it != live_reads_.end(), "ended read transaction is not registered");
    // An entry with count zero has to go, because the smallest key in the map is taken as the
    // oldest read.
    if (--it->second == 0) live_reads_.erase(it);
}

void TxTracker::end_read_transaction(TransactionId id) {
    std::lock_guard lock(mutex_);
    end_read_locked(id);
}

void TxTracker::end_transaction(TransactionId id, bool write) {
    if (write)
        end_write_transaction(id);
    else
        end_read_transaction(id);
}

void TxTracker::register_non_durable_commit(TransactionId id) {
    std::lock_guard lock(mutex_);
    // Keeps the state before this commit registered: non-durable commit 9 adds a read on 8, so the
    // pages 9 stopped using stay listed until a durable commit follows. Id 0 has no predecessor,
    // and the subtraction would wrap.
    if (id > 0) ++live_reads_[id - 1];
    pending_non_durable_.push_back(id);
}

void TxTracker::clear_pending_non_durable_commits() {
    std::lock_guard lock(mutex_);
    auto pending = std::move(pending_non_durable_);
    pending_non_durable_.clear();
    // The mutex is already held here, so the locking variant would deadlock.
    for (TransactionId id : pending)
        if (id > 0) end_read_locked(id - 1);
}

std::optional<TransactionId> TxTracker::oldest_live_read_transaction() {
    std::lock_guard lock(mutex_);
    if (live_reads_.empty()) return std::nullopt;
    return live_reads_.begin()->first;
}

std::optional<TransactionId> TxTracker::oldest_savepoint() {
    std::lock_guard lock(mutex_);
    if (valid_savepoints_.empty()) return std::nullopt;
    // The order is that of savepoint ids, not of the transaction ids they map to.
    return valid_savepoints_.begin()->second;
}

bool TxTracker::any_savepoint_exists() {
    std::lock_guard lock(mutex_);
    return !valid_savepoints_.empty();
}

void TxTracker::register_persistent_savepoint(SavepointId savepoint, TransactionId id) {
    std::lock_guard lock(mutex_);
    ++live_reads_[id];
    valid_savepoints_[savepoint] = id;
}

void TxTracker::deallocate_savepoint(SavepointId savepoint, TransactionId id) {
    {
        std::lock_guard lock(mutex_);
        valid_savepoints_.erase(savepoint);
    }
    end_read_transaction(id);
}

void TxTracker::restore_savepoint_counter(SavepointId next) {
    std::lock_guard lock(mutex_);
    VOST_ASSERT(valid_savepoints_.empty(), "savepoint counter restored while savepoints exist");
    next_savepoint_ = next;
}

SavepointId TxTracker::allocate_savepoint_id() {
    std::lock_guard lock(mutex_);
    return next_savepoint_++;
}

Result<TransactionId> TxTracker::start_read(const std::function<Result<TransactionId>()>& last_committed) {
    std::unique_lock lock(mutex_);
    auto id = last_committed();
    if (!id) {
        lock.unlock();
        return id;
    }
    // Counted under the same lock that covered reading the id, so oldest_live_read_transaction
    // cannot run in between and miss this reader.
    ++live_reads_[*id];
    return id;
}

std::optional<TransactionId> TxTracker::live_writer() {
    std::lock_guard lock(mutex_);
    return live_writer_;
}

std::uint64_t TxTracker::read_refs(TransactionId id) {
    std::lock_guard lock(mutex_);
    auto it = live_reads_.find(id);
    return it == live_reads_.end() ? 0 : it->second;
}

std::shared_ptr<TxGuard> TxGuard::write(std::shared_ptr<TxTracker> tracker, TransactionId id) {
    // The guard registers nothing itself; it takes over the slot that begin_write granted.
    return std::shared_ptr<TxGuard>(new TxGuard(std::move(tracker), id, true, true));
}
std::shared_ptr<TxGuard> TxGuard::read(std::shared_ptr<TxTracker> tracker, TransactionId id) {
    return std::shared_ptr<TxGuard>(new TxGuard(std::move(tracker), id, false, true));
}
std::shared_ptr<TxGuard> TxGuard::fake() { return std::shared_ptr<TxGuard>(new TxGuard(nullptr, 0, false, false)); }

TxGuard::~TxGuard() {
    if (armed_ && tracker_) tracker_->end_transaction(id_, write_);
}

}  // namespace vost
