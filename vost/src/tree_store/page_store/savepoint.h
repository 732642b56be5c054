// Persistent savepoint records (system table "persistent_savepoints").
//
// SerializedSavepoint: 0 version (2 or 3), 1 u64 savepoint id, 9 u64 transaction id, 17 user
// root present, 18 user RootRecord (32 bytes, also when absent). Version 3 ends at 50. Version 2
// goes on: 50 system root present, 51 system RootRecord, 83 freed root present, 84 freed
// RootRecord, 116 u32 blob count k, 120 u32 blob length b, 124 k blobs of b bytes (each region's
// saved allocator state), and ends exactly there.
#pragma once

#include <optional>
#include <vector>

#include "error.h"
#include "tree_store/page_store/base.h"
#include "types.h"

namespace vost {

struct Savepoint {
    std::uint8_t version = 2;
    SavepointId id = 0;
    TransactionId transaction_id = 0;
    std::optional<RootRecord> user_root;
    std::optional<RootRecord> system_root;
    std::optional<RootRecord> freed_root;
    std::vector<std::vector<std::uint8_t>> regions;

    std::vector<std::uint8_t> to_bytes() const;
    static Result<Savepoint> from_bytes(std::span<const std::uint8_t> in);
};

}  // namespace vost
