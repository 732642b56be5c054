// vost: an embedded copy-on-write B-tree database in one file.
//
//   auto db = vost::Database::open("memory.vost");           // creates the file when absent
//   auto tx = db->begin_write();                              // one writer at a time; waits
//   { auto t = tx->open_table("memory", vost::KeyKind::Str);
//     t->insert(key, value); }                                // drop tables before commit
//   tx->commit();                                             // durable by default
//   auto rtx = db->begin_read(); auto rt = rtx->open_table("memory", vost::KeyKind::Str);
//
// Keys and values are byte strings; keys sort bytewise, a proper prefix first. Errors are values.
// A table handle must be dropped before its transaction; a failed change poisons the write
// transaction, whose commit then returns that error and rolls back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vost/error.h>
#include <vost/file_backend.h>

namespace vost {

using ByteString = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Stored key type of a table: "&[u8]" (Bytes) or "&str" (Str, keys are UTF-8 text).
enum class KeyKind { Bytes, Str };

// How a commit reaches the disk: None keeps the new state in memory until the next durable
// commit; Eventual and Immediate both sync the file before returning.
enum class CommitMode { None, Eventual, Immediate };

struct Options {
    // A power of two of at least 320 bytes; a region size (default 4 GiB, cut to page_size << 20)
    // must be a power of two. Anything else is a programming error and stops the process.
    std::uint64_t page_size = 4096;
    std::optional<std::uint64_t> region_size;
    std::uint64_t read_cache_bytes = 966367638;
    std::uint64_t write_buffer_bytes = 107374182;
    // A new file keeps its allocator state only in system tables (format 3) instead of the
    // region headers (format 2, the default); an existing file keeps its own format.
    bool format3 = false;
};

// One stored entry read in place, without a copy: its bytes stay valid and unchanged for as long
// as the entry lives (it holds its page), whatever later transactions do.
class Entry {
  public:
    Entry(std::shared_ptr<const void> page, ByteView key, ByteView value)
        : page_(std::move(page)), key_(key), value_(value) {}
    ByteView key() const { return key_; }
    ByteView value() const { return value_; }

  private:
    std::shared_ptr<const void> page_;
    ByteView key_, value_;
};

class RangeIterator {
  public:
    RangeIterator(RangeIterator&&) noexcept;
    RangeIterator& operator=(RangeIterator&&) noexcept;
    ~RangeIterator();
    // The next entry in key order, none at the end; a damaged page is an error, never skipped, and
    // every call after an error answers none.
    std::expected<std::optional<std::pair<ByteString, ByteString>>, StoreError> next();
    // The same step, handing out the entry in place instead of copies of its bytes.
    std::expected<std::optional<Entry>, StoreError> next_entry();

    struct Impl;
    explicit RangeIterator(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

class Table {
  public:
    Table(Table&&) noexcept;
    ~Table();
    // Inserts or overwrites; the previous value when there was one.
    std::expected<std::optional<ByteString>, StoreError> insert(ByteView key, ByteView value);
    // Removes the key; the removed value when there was one.
    std::expected<std::optional<ByteString>, StoreError> remove(ByteView key);
    std::expected<std::optional<ByteString>, StoreError> get(ByteView key);
    // Entries with start <= key < end; an absent bound is open.
    std::expected<RangeIterator, StoreError> range(std::optional<ByteString> start = std::nullopt,
                                                   std::optional<ByteString> end = std::nullopt);
    std::uint64_t len() const;

    struct Impl;
    explicit Table(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

class ReadOnlyTable {
  public:
    ReadOnlyTable(ReadOnlyTable&&) noexcept;
    ~ReadOnlyTable();
    std::expected<std::optional<ByteString>, StoreError> get(ByteView key);
    // The same lookup, handing out the entry in place instead of a copy of its value.
    std::expected<std::optional<Entry>, StoreError> get_entry(ByteView key);
    std::expected<RangeIterator, StoreError> range(std::optional<ByteString> start = std::nullopt,
                                                   std::optional<ByteString> end = std::nullopt);
    std::uint64_t len() const;

    struct Impl;
    explicit ReadOnlyTable(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

class WriteTransaction {
  public:
    WriteTransaction(WriteTransaction&&) noexcept;
    // Dropping an open transaction rolls it back.
    ~WriteTransaction();
    // Opens the table, creating it when absent; "Table 'x' already opened at: ..." when a
    // handle on it is still alive; a stored table of other types is a TableError.
    std::expected<Table, TableError> open_table(std::string_view name, KeyKind key = KeyKind::Bytes,
                                                std::source_location where = std::source_location::current());
    void set_commit_mode(CommitMode mode);
    std::expected<void, StoreError> commit();
    std::expected<void, StoreError> abort();

    struct Impl;
    explicit WriteTransaction(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

class ReadTransaction {
  public:
    ReadTransaction(ReadTransaction&&) noexcept;
    ~ReadTransaction();
    // "Table 'x' does not exist" when it was never created.
    std::expected<ReadOnlyTable, TableError> open_table(std::string_view name, KeyKind key = KeyKind::Bytes);

    struct Impl;
    explicit ReadTransaction(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

class Database {
  public:
    // Opens or creates the file (mode 0600) and locks it for the life of the handle; a file
    // locked by anyone else fails with "Database already open. Cannot acquire lock.".
    static std::expected<Database, OpenError> open(const std::string& path, const Options& options = {});
    // The same over a caller's backend (tests, other storage).
    static std::expected<Database, OpenError> open(std::unique_ptr<FileBackend> backend, const Options& options = {});
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    // Closing writes the allocator state and marks the file clean; all transactions must be gone.
    ~Database();

    // Waits while another write transaction is live.
    std::expected<WriteTransaction, TxStartError> begin_write();
    std::expected<ReadTransaction, TxStartError> begin_read();

    struct Impl;

  private:
    explicit Database(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vost
