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

// A tool call's arguments. Read from a request's text, an object's members are kept as they come,
// a string as its text and anything else as a value, so that a call builds no tree for them;
// given as a value, they are kept whole. Either way a member repeated counts as it last appears.
class Args {
  public:
    // A member as the readers see it: a string's text or any other value; both null when absent.
    struct Ref {
        const std::string* text = nullptr;
        const Json* value = nullptr;
    };

    Args() = default;  // an object without members
    explicit Args(Json whole);

    void add_text(std::string key, std::string text);
    void add_value(std::string key, Json value);

    bool is_object() const { return !whole_ || tree_.is_object(); }
    Ref find(std::string_view key) const;
    // The arguments as one value, as the library's reader would have built it.
    Json value() const;

  private:
    struct Member {
        std::string key;
        std::string text;
        Json value;
        bool is_text = false;
    };
    Member& next();

    // Held apart from the object, so that coroutine frames that carry it stay small enough for
    // the runtime to reuse.
    std::vector<Member> members_;
    bool whole_ = false;
    Json tree_;  // when whole_
};

// "invalid argument: missing {key}" unless the member is a string.
Result<std::string> arg_str(const Args& args, std::string_view key);
std::optional<std::string> arg_str_opt(const Args& args, std::string_view key);
std::string arg_str_or(const Args& args, std::string_view key, std::string_view def);
// The string elements of an array member, in order; anything else is skipped.
std::vector<std::string> arg_str_list(const Args& args, std::string_view key);
// Integers in signed 64-bit range, reduced to their low 32 bits; absent without an array.
std::optional<std::vector<std::int32_t>> arg_i32_list(const Args& args, std::string_view key);
std::int64_t arg_i64_or(const Args& args, std::string_view key, std::int64_t def);
// A non-negative integer literal only.
std::optional<std::uint64_t> arg_u64_opt(const Args& args, std::string_view key);
std::optional<Json> arg_value_opt(const Args& args, std::string_view key);
std::unordered_map<std::string, std::string> arg_headers(const Args& args);
// True unless the member is exactly the boolean false.
bool arg_extract_text(const Args& args);
SessionPolicy policy_from_args(const Args& args);

// Hexadecimal digits in pairs, either case; errors as "Odd number of digits" and
// "Invalid character {c} at position {i}".
Result<std::string> hex_decode(std::string_view text);
// The module of wasm_run: `wat`, else `wasm_hex`, else the workspace file at `path`.
Result<std::string> wasm_module_from_args(kernel::Kernel& kernel, const std::string& session, const Args& args);

}  // namespace halvenor::mcp
