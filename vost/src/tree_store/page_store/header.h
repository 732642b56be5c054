// The 320-byte database header at offset 0 and its two 128-byte commit slots.
//
// Header: 0 magic (9 bytes, zero while a new file is set up), 9 state byte (bit 0 primary slot,
// bit 1 recovery_required, bit 2 two-phase commit), 10-11 zero, 12 page_size, 16 header_pages,
// 20 full-region data pages, 24 full regions, 28 trailing-region data pages (0 = none),
// 32 packed region-tracker address, 40-63 zero, 64 slot 0, 192 slot 1.
// Slot: 0 version (2 or 3), 1-3 present flags of the user/system/freed roots, 4-7 zero,
// 8/40/72 the three RootRecords (zero when absent), 104 transaction id, 112 XXH3-128 of 0-111.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "error.h"
#include "tree_store/page_store/base.h"
#include "tree_store/page_store/layout.h"
#include "types.h"

namespace vost {

inline constexpr std::size_t DB_HEADER_SIZE = 320;
inline constexpr std::uint8_t FILE_FORMAT_VERSION2 = 2;
inline constexpr std::uint8_t FILE_FORMAT_VERSION3 = 3;
inline constexpr std::array<std::uint8_t, 9> MAGIC_NUMBER = {'v', 'o', 's', 't', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

struct CommitSlot {
    static constexpr std::size_t SIZE = 128;
    std::uint8_t version = FILE_FORMAT_VERSION2;
    std::optional<RootRecord> user_root;
    std::optional<RootRecord> system_root;
    std::optional<RootRecord> freed_root;
    TransactionId transaction_id = 0;
    bool corrupted = false;

    std::array<std::uint8_t, SIZE> to_bytes() const;
    static std::expected<CommitSlot, OpenError> from_bytes(std::span<const std::uint8_t, SIZE> in);
};

struct HeaderRepairInfo {
    bool invalid_magic_number = false;
    bool primary_corrupted = false;
    bool secondary_corrupted = false;
};

struct DbHeader {
    std::uint8_t primary_slot = 0;
    bool recovery_required = false;
    bool two_phase_commit = false;
    std::uint32_t page_size = 0;
    std::uint32_t region_header_pages = 0;
    std::uint32_t region_max_data_pages = 0;
    std::uint32_t full_region_count = 0;
    std::uint32_t trailing_region_data_pages = 0;
    PageAddress region_tracker;
    std::array<CommitSlot, 2> slots;

    DbHeader() = default;
    DbHeader(const DbLayout& layout, PageAddress tracker, std::uint8_t version);

    CommitSlot& primary() { return slots[primary_slot]; }
    const CommitSlot& primary() const { return slots[primary_slot]; }
    CommitSlot& secondary() { return slots[primary_slot ^ 1]; }
    const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }
    void swap_primary() { primary_slot ^= 1; }

    DbLayout layout() const;
    void set_layout(const DbLayout& layout);

    std::array<std::uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic) const;
    static std::expected<std::pair<DbHeader, HeaderRepairInfo>, OpenError> from_bytes(
        std::span<const std::uint8_t, DB_HEADER_SIZE> in);
};

}  // namespace vost
