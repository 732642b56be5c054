#pragma once
// Readers of a tool call's `arguments`. They are looser than the catalogue's schemas: a member of
// the wrong JSON type counts as absent, and only a missing required text is an error. Arguments
// that are not an object behave like an object without members.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "core/records.h"

namespace halvenor::kernel {
class Kernel;
}

namespace halvenor::mcp {

// The member, or null when the arguments are not an object or lack it.
const Json* arg_member(const Json& args, std::string_view key);

// "invalid argument: missing {key}" unless the member is a string.
Result<std::string> arg_str(const Json& args, std::string_view key);
std::optional<std::string> arg_str_opt(const Json& args, std::string_view key);
std::string arg_str_or(const Json& args, std::string_view key, std::string_view def);
// The string elements of an array member, in order; anything else is skipped.
std::vector<std::string> arg_str_list(const Json& args, std::string_view key);
// Integers in signed 64-bit range, reduced to their low 32 bits; absent without an array.
std::optional<std::vector<std::int32_t>> arg_i32_list(const Json* member);
std::int64_t arg_i64_or(const Json* value, std::int64_t def);
// A non-negative integer literal only.
std::optional<std::uint64_t> arg_u64_opt(const Json& args, std::string_view key);
std::optional<Json> arg_value_opt(const Json& args, std::string_view key);
std::unordered_map<std::string, std::string> arg_headers(const Json& args);
// True unless the member is exactly the boolean false.
bool arg_extract_text(const Json& args);
SessionPolicy policy_from_args(const Json& args);

// Hexadecimal digits in pairs, either case; errors as "Odd number of digits" and
// "Invalid character {c} at position {i}".
Result<std::string> hex_decode(std::string_view text);
// The module of wasm_run: `wat`, else `wasm_hex`, else the workspace file at `path`.
Result<std::string> wasm_module_from_args(kernel::Kernel& kernel, const std::string& session, const Json& args);

}  // namespace halvenor::mcp
