/*
 * Converts a savepoint to and from its fixed-offset byte record. Both directions share the leading
 * fields and the user root, then version 3 stops while version 2 goes on with two more roots and
 * the region blobs. Decoding checks lengths before it reads the fields they cover, and reports a
 * bad record as corruption.
 */
#include "tree_store/page_store/savepoint.h"

namespace vost {

namespace {
constexpr std::size_t V3_LEN = 50;
constexpr std::size_t V2_FIXED = 124;

// Each root takes 33 bytes, a flag and a 32-byte record, hence offsets 17, 50 and 83. For an
// absent root the record bytes stay zero from the buffer's initial fill.
void put_root(std::vector<std::uint8_t>& out, std::size_t at, const std::optional<RootRecord>& r) {
    out[at] = r ? 1 : 0;
    if (r) r->to_bytes(std::span<std::uint8_t, RootRecord::SIZE>(out.data() + at + 1, RootRecord::SIZE));
}
std::optional<RootRecord> get_root(std::span<const std::uint8_t> in, std::size_t at) {
    if (in[at] == 0) return std::nullopt;
    return RootRecord::from_bytes(
        std::span<const std::uint8_t, RootRecord::SIZE>(in.data() + at + 1, RootRecord::SIZE));
}
}  // namespace

std::vector<std::uint8_t> Savepoint::to_bytes() const {
    std::size_t blob = regions.empty() ? 0 : regions[0].size();
    std::vector<std::uint8_t> out(version == 3 ? V3_LEN : V2_FIXED + regions.size() * blob, 0);
    out[0] = version;
    put_u64(out.data() + 1, id);
    put_u64(out.data() + 9, transaction_id);
    put_root(out, 17, user_root);
    // System root, freed root and regions are not stored in version 3, even if they are set.
    if (version == 3) return out;
    put_root(out, 50, system_root);
    put_root(out, 83, freed_root);
    put_u32(out.data() + 116, static_cast<std::uint32_t>(regions.size()));
    put_u32(out.data() + 120, static_cast<std::uint32_t>(blob));
    for (std::size_t i = 0; i < regions.size(); ++i) {
        VOST_ASSERT(regions[i].size() == blob, "savepoint region blobs differ in length");
        std::copy(regions[i].begin(), regions[i].end(), out.begin() + static_cast<std::ptrdiff_t>(V2_FIXED + i * blob));
    }
    return out;
}

Result<Savepoint> Savepoint::from_bytes(std::span<const std::uint8_t> in) {
    auto bad = [](const char* what) {
        return std::unexpected(StoreError::corrupted(std::string("savepoint ") + what));
    };
    if (in.empty()) return bad("record is empty");
    Savepoint s;
    s.version = in[0];
    if (s.version != 2 && s.version != 3) return bad("record has an unknown version");
    if (in.size() < V3_LEN) return bad("record is truncated");
    s.id = get_u64(in.data() + 1);
    s.transaction_id = get_u64(in.data() + 9);
    s.user_root = get_root(in, 17);
    if (s.version == 3) {
        if (in.size() != V3_LEN) return bad("record has a bad length");
        return s;
    }
    if (in.size() < V2_FIXED) return bad("record is truncated");
    s.system_root = get_root(in, 50);
    s.freed_root = get_root(in, 83);
    std::uint64_t k = get_u32(in.data() + 116), b = get_u32(in.data() + 120);
    // Refuses a nonzero count of zero-length blobs, which would otherwise pass the length test
    // with any count and drive the loop below. For 244 bytes and b = 40, k must be (244 - 124) /
    // 40 = 3.
    if ((k != 0 && b == 0) || (b != 0 && k != (in.size() - V2_FIXED) / b) || V2_FIXED + k * b != in.size())
        return bad("record has a bad length");
    for (std::uint64_t i = 0; i < k; ++i)
        s.regions.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(V2_FIXED + i * b),
                               in.begin() + static_cast<std::ptrdiff_t>(V2_FIXED + (i + 1) * b));
    return s;
}

}  // namespace vost
