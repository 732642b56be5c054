/*
 * Converts table definitions to and from their stored record and compares a stored one with what a
 * caller asks for. to_bytes and from_bytes share a fixed 64-byte head followed by two type names,
 * so a change to an offset must be made in both. check runs on a decoded definition and returns
 * the first mismatch it meets.
 */
#include "tree_store/table_tree_base.h"

namespace vost {

ByteVec TableDefinition::to_bytes() const {
    // Zero fill makes the presence bytes at 9, 42 and 47 read as absent unless they are set below.
    ByteVec out(64, 0);
    out[0] = static_cast<std::uint8_t>(kind);
    put_u64(out.data() + 1, length());
    if (root) {
        out[9] = 1;
        put_u64(out.data() + 10, root->root.to_le());
        put_checksum(out.data() + 18, root->checksum);
        put_u64(out.data() + 34, root->length);
    }
    if (fixed_key_width) {
        out[42] = 1;
        put_u32(out.data() + 43, *fixed_key_width);
    }
    if (fixed_value_width) {
        out[47] = 1;
        put_u32(out.data() + 48, *fixed_value_width);
    }
    put_u32(out.data() + 52, key_alignment);
    put_u32(out.data() + 56, value_alignment);
    // K counts the classification byte too: "&str" gives 5. With "&[u8]" as the value type the
    // record is 64 + 5 + 6 = 75 bytes long.
    put_u32(out.data() + 60, static_cast<std::uint32_t>(key_type.name.size() + 1));
    out.push_back(static_cast<std::uint8_t>(key_type.classification + 1));
    out.insert(out.end(), key_type.name.begin(), key_type.name.end());
    out.push_back(static_cast<std::uint8_t>(value_type.classification + 1));
    out.insert(out.end(), value_type.name.begin(), value_type.name.end());
    return out;
}

// The length at offset 1 is not read back, because length() takes it from the root.
Result<TableDefinition> TableDefinition::from_bytes(Bytes in) {
    auto bad = [](const std::string& what) {
        return std::unexpected(StoreError::corrupted("table definition " + what));
    };
    // The subtractions from in.size() further down rely on this check; they would wrap on shorter
    // input.
    if (in.size() < 64) return bad("truncated");
    TableDefinition d;
    if (in[0] != 3 && in[0] != 4) return bad("has unknown kind " + std::to_string(in[0]));
    d.kind = static_cast<TableKind>(in[0]);
    if (in[9] != 0) {
        RootRecord r;
        r.root = PageAddress::from_le(get_u64(in.data() + 10));
        r.checksum = get_checksum(in.data() + 18);
        r.length = get_u64(in.data() + 34);
        d.root = r;
    }
    if (in[42] != 0) d.fixed_key_width = get_u32(in.data() + 43);
    if (in[47] != 0) d.fixed_value_width = get_u32(in.data() + 48);
    d.key_alignment = get_u32(in.data() + 52);
    d.value_alignment = get_u32(in.data() + 56);
    std::size_t k = get_u32(in.data() + 60);
    // Both names need at least their classification byte, since name() reads b[0]. A 75-byte
    // record has 11 bytes after the head, so K may be 1 to 10.
    if (k == 0 || k > in.size() - 64 || in.size() - 64 - k == 0) return bad("type names out of range");
    auto name = [&](Bytes b) -> std::optional<TypeName> {
        if (b[0] != 1 && b[0] != 2) return std::nullopt;
        return TypeName{static_cast<std::uint8_t>(b[0] - 1), std::string(b.begin() + 1, b.end())};
    };
    auto kt = name(in.subspan(64, k));
    auto vt = name(in.subspan(64 + k));
    if (!kt || !vt) return bad("has a bad type name");
    d.key_type = *kt;
    d.value_type = *vt;
    return d;
}

TreeKind TableDefinition::tree_kind() const { return TreeKind{fixed_key_width, fixed_value_width, KeyOrder::Bytes}; }

std::optional<TableError> TableDefinition::check(const std::string& name, TableKind want_kind, const TypeName& key,
                                                 const TypeName& value, std::optional<std::uint32_t> key_width,
                                                 std::optional<std::uint32_t> value_width) const {
    if (kind != want_kind)
        return kind == TableKind::Multimap ? TableError::is_multimap(name) : TableError::is_not_multimap(name);
    // Every stored type this engine writes has alignment 1; another one means a layout it cannot read.
    if (key_alignment != 1) return TableError::definition_changed(key_type.name, fixed_key_width, key_alignment);
    if (value_alignment != 1)
        return TableError::definition_changed(value_type.name, fixed_value_width, value_alignment);
    // By the time the widths are compared the types are known to be equal, so those errors can use
    // the caller's type name.
    if (key_type != key || value_type != value) return TableError::type_mismatch(name, key_type.name, value_type.name);
    if (fixed_key_width != key_width) return TableError::definition_changed(key.name, fixed_key_width, key_alignment);
    if (fixed_value_width != value_width)
        return TableError::definition_changed(value.name, fixed_value_width, value_alignment);
    return std::nullopt;
}

}  // namespace vost
