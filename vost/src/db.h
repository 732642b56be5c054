// Open, create, repair and close of one database file.
//
// Lock order: the tracker mutex, then the page store's state mutex, then the cached file's.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <vost/file_backend.h>

#include "transactions.h"

namespace vost {

struct RepairSession {
    double progress = 0.0;
    bool aborted = false;
};

struct OpenSettings {
    std::uint64_t page_size = 4096;
    std::optional<std::uint64_t> region_size;
    std::uint64_t read_cache_bytes = 966367638;
    std::uint64_t write_buffer_bytes = 107374182;
    std::function<void(RepairSession&)> repair_callback;
    bool format3 = false;
};

class DbHandle {
  public:
    static std::expected<std::unique_ptr<DbHandle>, OpenError> open(std::unique_ptr<FileBackend> backend,
                                                                    OpenSettings settings = {});
    ~DbHandle();

    std::expected<std::unique_ptr<WriteTx>, TxStartError> begin_write();
    std::expected<ReadTx, TxStartError> begin_read();
    PageStore& store() { return *store_; }
    TxTracker& tracker() { return *tracker_; }

  private:
    DbHandle(std::shared_ptr<PageStore> s, std::shared_ptr<TxTracker> t)
        : store_(std::move(s)), tracker_(std::move(t)) {}
    std::shared_ptr<PageStore> store_;
    std::shared_ptr<TxTracker> tracker_;
};

// Choice of the commit slot to recover from; may flip the primary. Fails with a text.
std::expected<bool, std::string> pick_primary_for_repair(DbHeader& header, const HeaderRepairInfo& info);

}  // namespace vost
