#pragma once
// JSON text as the system writes it. Invalid UTF-8 in strings becomes U+FFFD instead of failing,
// so writing a record never throws.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace halvenor {

using Json = nlohmann::json;                 // object keys in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // object keys in declaration order

// Indented by two spaces, no final newline.
std::string json_pretty(const Json& value);
std::string json_pretty(const OrderedJson& value);
// No white space at all.
std::string json_compact(const Json& value);
std::string json_compact(const OrderedJson& value);
// Appends text as a JSON string, quotes included, the way the writers above write strings.
void json_append_string(std::string& out, std::string_view text);
// Appends the same as json_append_string(out, json_pretty(value)), without the pretty text between.
void json_append_pretty_string(std::string& out, const Json& value);

}  // namespace halvenor
