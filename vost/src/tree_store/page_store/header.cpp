/*
 * Converts the database header and its two commit slots to and from their fixed byte layout, and
 * maps the header's region fields to a DbLayout and back. Each slot carries its own checksum,
 * while the fields before the slots have none. Decoding reports a bad magic number or slot
 * checksum as flags next to the decoded header, and returns an error only for an unsupported slot
 * version. The primary slot's index comes from the state byte, so that byte must be decoded before
 * primary() or secondary() is used.
 */
#include "tree_store/page_store/header.h"

#include <algorithm>

namespace vost {

namespace {
constexpr std::size_t SLOT0 = 64, SLOT1 = 192, SLOT_CHECKSUM = 112;
// Byte offsets inside a slot, in the order user, system, freed. The encoder and the decoder list
// their roots in this same order.
constexpr std::size_t ROOT_OFFSETS[3] = {8, 40, 72};
constexpr std::uint8_t PRIMARY_BIT = 1, RECOVERY_BIT = 2, TWO_PHASE_BIT = 4;
}  // namespace

std::array<std::uint8_t, CommitSlot::SIZE> CommitSlot::to_bytes() const {
    VOST_ASSERT(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3, "bad slot version");
    std::array<std::uint8_t, SIZE> out{};
    out[0] = version;
    const std::optional<RootRecord>* roots[3] = {&user_root, &system_root, &freed_root};
    for (int i = 0; i < 3; ++i) {
        // An absent root leaves both its present flag and its record bytes at zero.
        if (!*roots[i]) continue;
        out[1 + i] = 1;
        (*roots[i])->to_bytes(
            std::span<std::uint8_t, RootRecord::SIZE>(out.data() + ROOT_OFFSETS[i], RootRecord::SIZE));
    }
    put_u64(out.data() + 104, transaction_id);
    // Must stay the last step: the checksum covers bytes 0 to 111, so a field written after it
    // would make the slot read back as corrupted.
    put_checksum(out.data() + SLOT_CHECKSUM, xxh3_128(std::span(out.data(), SLOT_CHECKSUM)));
    return out;
}

// The version is judged before the checksum, so an unsupported version byte gives an error even if
// the slot is damaged in other ways.
std::expected<CommitSlot, OpenError> CommitSlot::from_bytes(std::span<const std::uint8_t, SIZE> in) {
    CommitSlot s;
    s.version = in[0];
    if (s.version == 1) return std::unexpected(OpenError::upgrade_required(1));
    if (s.version != FILE_FORMAT_VERSION2 && s.version != FILE_FORMAT_VERSION3)
        return std::unexpected(OpenError::storage(
            StoreError::corrupted("Expected file format version <= " + std::to_string(FILE_FORMAT_VERSION3) +
                                  ", found " + std::to_string(s.version))));
    std::optional<RootRecord>* roots[3] = {&s.user_root, &s.system_root, &s.freed_root};
    for (int i = 0; i < 3; ++i)
        if (in[1 + i] != 0)
            *roots[i] = RootRecord::from_bytes(
                std::span<const std::uint8_t, RootRecord::SIZE>(in.data() + ROOT_OFFSETS[i], RootRecord::SIZE));
    s.transaction_id = get_u64(in.data() + 104);
    // A mismatch is only recorded and the decoded fields are still filled in; callers must look at
    // `corrupted` before relying on them.
    s.corrupted = xxh3_128(in.first(SLOT_CHECKSUM)) != get_checksum(in.data() + SLOT_CHECKSUM);
    return s;
}

// The region fields have to be set before set_layout, which asserts that the layout agrees with
// them.
DbHeader::DbHeader(const DbLayout& layout, PageAddress tracker, std::uint8_t version) {
    page_size = layout.full_region.page_size;
    region_header_pages = layout.full_region.header_pages;
    region_max_data_pages = layout.full_region.num_pages;
    region_tracker = tracker;
    for (auto& s : slots) s.version = version;
    set_layout(layout);
}

// Rebuilds the layout from the counts: with 2 full regions of 1000 data pages and 300 trailing
// pages, the file has two regions of 1000 and a last one of 300. A trailing count of 0 means there
// is no trailing region.
DbLayout DbHeader::layout() const {
    DbLayout l;
    l.full_region = RegionLayout{region_max_data_pages, region_header_pages, page_size};
    l.num_full_regions = full_region_count;
    if (trailing_region_data_pages > 0)
        l.trailing_region = RegionLayout{trailing_region_data_pages, region_header_pages, page_size};
    return l;
}

// Changes only the number of full regions and the size of the trailing one. Page size, header
// pages and full-region size are fixed once the header is built, and a layout that differs in them
// fails the assertion.
void DbHeader::set_layout(const DbLayout& l) {
    VOST_ASSERT(l.full_region == (RegionLayout{region_max_data_pages, region_header_pages, page_size}) &&
                    region_max_data_pages > 0,
                "layout region differs from the header's");
    if (l.trailing_region)
        VOST_ASSERT(l.trailing_region->header_pages == region_header_pages && l.trailing_region->page_size == page_size,
                    "trailing region differs from the header's");
    full_region_count = l.num_full_regions;
    trailing_region_data_pages = l.trailing_region ? l.trailing_region->num_pages : 0;
}

std::array<std::uint8_t, DB_HEADER_SIZE> DbHeader::to_bytes(bool include_magic) const {
    std::array<std::uint8_t, DB_HEADER_SIZE> out{};
    // Without the magic the first nine bytes stay zero, and from_bytes then reports
    // invalid_magic_number.
    if (include_magic) std::copy(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), out.begin());
    // Packs three values into one byte: primary slot 1 with recovery required and no two-phase
    // commit gives 1 | 2 = 3.
    std::uint8_t state = primary_slot & PRIMARY_BIT;
    if (recovery_required) state |= RECOVERY_BIT;
    if (two_phase_commit) state |= TWO_PHASE_BIT;
    out[9] = state;
    put_u32(out.data() + 12, page_size);
    put_u32(out.data() + 16, region_header_pages);
    put_u32(out.data() + 20, region_max_data_pages);
    put_u32(out.data() + 24, full_region_count);
    put_u32(out.data() + 28, trailing_region_data_pages);
    put_u64(out.data() + 32, region_tracker.to_le());
    auto s0 = slots[0].to_bytes(), s1 = slots[1].to_bytes();
    std::copy(s0.begin(), s0.end(), out.begin() + SLOT0);
    std::copy(s1.begin(), s1.end(), out.begin() + SLOT1);
    return out;
}

std::expected<std::pair<DbHeader, HeaderRepairInfo>, OpenError> DbHeader::from_bytes(
    std::span<const std::uint8_t, DB_HEADER_SIZE> in) {
    DbHeader h;
    HeaderRepairInfo info;
    // Not an error here: decoding goes on and the caller gets the flag together with the header.
    info.invalid_magic_number = !std::equal(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), in.begin());
    for (int i = 0; i < 2; ++i) {
        auto slot = CommitSlot::from_bytes(
            std::span<const std::uint8_t, CommitSlot::SIZE>(in.data() + (i == 0 ? SLOT0 : SLOT1), CommitSlot::SIZE));
        // Either slot can fail the whole header, the secondary one included.
        if (!slot) return std::unexpected(slot.error());
        h.slots[i] = *slot;
    }
    std::uint8_t state = in[9];
    // The mask leaves 0 or 1, so the value can index `slots` directly. A state byte of 5 means
    // primary slot 1 and two-phase commit, without recovery.
    h.primary_slot = state & PRIMARY_BIT;
    h.recovery_required = state & RECOVERY_BIT;
    h.two_phase_commit = state & TWO_PHASE_BIT;
    h.page_size = get_u32(in.data() + 12);
    h.region_header_pages = get_u32(in.data() + 16);
    h.region_max_data_pages = get_u32(in.data() + 20);
    h.full_region_count = get_u32(in.data() + 24);
    h.trailing_region_data_pages = get_u32(in.data() + 28);
    h.region_tracker = PageAddress::from_le(get_u64(in.data() + 32));
    // Slots are stored by position but reported by role: with primary_slot 1, damage in slot 0
    // shows up as secondary_corrupted.
    info.primary_corrupted = h.primary().corrupted;
    info.secondary_corrupted = h.secondary().corrupted;
    return std::pair{h, info};
}

}  // namespace vost
