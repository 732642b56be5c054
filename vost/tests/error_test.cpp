/*
 * Pins the exact user-visible text of the storage, table, transaction-start and open errors. Each
 * message is built as the case table is initialised, then compared with its literal, so rewording
 * an error means changing both places.
 */
#include <gtest/gtest.h>

#include "error.h"

namespace vost {

TEST(ErrorText, EveryVariantShowsItsFixedText) {
    struct Case {
        // The value-size case uses 3221225473, which is 3 * 1024^3 + 1, the first length above the
        // 3GiB limit.
        std::string got, want;
    } cases[] = {
        {StoreError::corrupted("x").message(), "DB corrupted: x"},
        {StoreError::value_too_large(3221225473u).message(),
         "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
        {StoreError::io(IoError::from_errno(5)).message(), "I/O error: Input/output error (os error 5)"},
        {StoreError::previous_io().message(), "Previous I/O error occurred. Please close and re-open the database."},
        {TableError::type_mismatch("t", "&str", "u64").message(), "t is of type Table<&str, u64>"},
        {TableError::is_multimap("t").message(), "t is a multimap table"},
        {TableError::is_not_multimap("t").message(), "t is not a multimap table"},
        {TableError::definition_changed("&[u8]", std::nullopt, 1).message(),
         "Current definition of &[u8] does not match stored definition (width=None, alignment=1)"},
        {TableError::definition_changed("u64", 8, 8).message(),
         "Current definition of u64 does not match stored definition (width=Some(8), alignment=8)"},
        {TableError::does_not_exist("t").message(), "Table 't' does not exist"},
        {TableError::already_exists("t").message(), "Table 't' already exists"},
        {TableError::storage(StoreError::previous_io()).message(),
         "Previous I/O error occurred. Please close and re-open the database."},
        {TxStartError::still_in_use().message(), "Transaction still in use"},
        {OpenError::already_open().message(), "Database already open. Cannot acquire lock."},
        {OpenError::repair_aborted().message(), "Database repair aborted."},
        {OpenError::upgrade_required(1).message(),
         "Manual upgrade required. Expected file format version 2, but file is version 1"},
    };
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every wrong text.
    for (auto& c : cases) EXPECT_EQ(c.got, c.want);
    // A storage error wrapped in a transaction-start error adds no prefix: 67 is the length of the
    // bare previous-I/O text above.
    EXPECT_EQ(TxStartError::storage(StoreError::previous_io()).message().size(), 67u);
    auto p = StoreError::poisoned_lock().message();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(p.rfind("Poisoned internal lock: ", 0), 0u);
    EXPECT_NE(p.find("error_test.cpp:"), std::string::npos);
}

}  // namespace vost
