// Stored table definitions.
//
// Record: 0 kind (3 table, 4 multimap), 1 u64 length, 9 root present, 10 packed root address,
// 18 root checksum (128-bit), 34 root length, 42 fixed key width present, 43 u32 width,
// 47 fixed value width present, 48 u32 width, 52 u32 key alignment, 56 u32 value alignment,
// 60 u32 K, 64 key type name (K bytes), then the value type name to the end. A type name is its
// classification + 1 followed by the UTF-8 name.
#pragma once

#include <optional>
#include <string>

#include "tree_store/btree_base.h"

namespace vost {

struct TypeName {
    std::uint8_t classification = 0;
    std::string name;

    static TypeName str() { return {0, "&str"}; }
    static TypeName bytes() { return {0, "&[u8]"}; }
    bool operator==(const TypeName&) const = default;
};

enum class TableKind : std::uint8_t { Normal = 3, Multimap = 4 };

struct TableDefinition {
    TableKind kind = TableKind::Normal;
    std::optional<RootRecord> root;
    std::optional<std::uint32_t> fixed_key_width;
    std::optional<std::uint32_t> fixed_value_width;
    std::uint32_t key_alignment = 1;
    std::uint32_t value_alignment = 1;
    TypeName key_type;
    TypeName value_type;

    std::uint64_t length() const { return root ? root->length : 0; }
    ByteVec to_bytes() const;
    static Result<TableDefinition> from_bytes(Bytes in);
    TreeKind tree_kind() const;
    // The table error when the stored definition does not match what the caller expects: its kind,
    // then its alignments (both must be 1), then its types and fixed widths.
    std::optional<TableError> check(const std::string& name, TableKind want_kind, const TypeName& key,
                                    const TypeName& value, std::optional<std::uint32_t> key_width,
                                    std::optional<std::uint32_t> value_width) const;
};

}  // namespace vost
