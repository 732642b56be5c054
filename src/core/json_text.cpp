#include "core/json_text.h"

namespace halvenor {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

std::string json_pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }
std::string json_pretty(const OrderedJson& value) { return value.dump(2, ' ', false, kReplace); }
std::string json_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string json_compact(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }

}  // namespace halvenor
