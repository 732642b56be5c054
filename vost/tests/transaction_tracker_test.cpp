/*
 * Checks how transaction ids are handed out and what keeps an id pinned. One writer runs at a
 * time: `begin_write` blocks until the running write ends, either when the last copy of its guard
 * goes or by a direct `end_write_transaction`. Reads, non-durable commits with a parent, and
 * savepoints hold references on transaction ids, and the tests watch the oldest held id move as
 * these come and go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transaction_tracker.h"

namespace vost {

TEST(TxTracker, SecondWriterWaitsForEveryGuardReference) {
    auto t = std::make_shared<TxTracker>(5);
    auto id1 = t->begin_write();
    EXPECT_EQ(id1, 6u);
    auto guard = TxGuard::write(t, id1);
    auto handle_ref = guard;  // a table handle still holding the guard
    std::atomic<bool> got{false};
    TransactionId id2 = 0;
    std::thread second([&] {
        id2 = t->begin_write();
        got = true;
        // Ended directly, without a guard, so that the `begin_write` closing this test does not
        // block.
        t->end_write_transaction(id2);
    });
    // Gives the thread time to get through if nothing held it back. A slow machine cannot turn
    // this check into a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got.load());
    guard.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got.load());
    handle_ref.reset();
    second.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(id2, 7u);
    EXPECT_EQ(t->begin_write(), 8u);  // ids are consumed whether or not they commit
}

TEST(TxTracker, ReadReferencesAndNonDurableCommits) {
    TxTracker t(1);
    t.register_read_transaction(4);
    t.register_read_transaction(4);
    EXPECT_EQ(t.oldest_live_read_transaction(), 4u);
    t.end_read_transaction(4);
    EXPECT_EQ(t.read_refs(4), 1u);
    t.end_read_transaction(4);
    EXPECT_EQ(t.oldest_live_read_transaction(), std::nullopt);

    t.register_non_durable_commit(0);  // no parent to pin
    EXPECT_EQ(t.oldest_live_read_transaction(), std::nullopt);
    // Commit 9 pins its parent, 9 - 1 = 8, and not itself.
    t.register_non_durable_commit(9);
    EXPECT_EQ(t.oldest_live_read_transaction(), 8u);
    t.clear_pending_non_durable_commits();
    EXPECT_EQ(t.oldest_live_read_transaction(), std::nullopt);
}

TEST(TxTracker, SavepointsPinTheirTransaction) {
    TxTracker t(1);
    EXPECT_EQ(t.oldest_savepoint(), std::nullopt);
    EXPECT_FALSE(t.any_savepoint_exists());
    t.restore_savepoint_counter(3);
    EXPECT_EQ(t.allocate_savepoint_id(), 3u);
    t.register_persistent_savepoint(3, 12);
    t.register_persistent_savepoint(1, 15);
    EXPECT_EQ(t.oldest_savepoint(), 15u);  // smallest savepoint id wins
    EXPECT_EQ(t.read_refs(12), 1u);
    t.deallocate_savepoint(3, 12);
    EXPECT_EQ(t.read_refs(12), 0u);
    EXPECT_TRUE(t.any_savepoint_exists());
    EXPECT_DEATH(t.restore_savepoint_counter(0), "savepoint counter");
}

TEST(TxTracker, ReadStartSharesTheCommittedId) {
    auto t = std::make_shared<TxTracker>(1);
    auto a = t->start_read([] { return Result<TransactionId>(7); });
    auto b = t->start_read([] { return Result<TransactionId>(7); });
    ASSERT_TRUE(a && b);
    {
        auto g1 = TxGuard::read(t, *a);
        auto g2 = TxGuard::read(t, *b);
        EXPECT_EQ(t->read_refs(7), 2u);
    }
    EXPECT_EQ(t->read_refs(7), 0u);
    // A failing callback must leave no reference behind, or the id would stay pinned with no guard
    // to release it.
    auto failed = t->start_read([] { return Result<TransactionId>(std::unexpected(StoreError::previous_io())); });
    EXPECT_FALSE(failed);
    EXPECT_EQ(t->oldest_live_read_transaction(), std::nullopt);
}

}  // namespace vost
