#pragma once
// What one adapter run returns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace halvenor {

struct AdapterRunResult {
    std::string adapter;
    std::string tool;
    std::string binary;
    std::vector<std::string> args;
    std::int32_t status = 0;
    std::string stdout_text;
    std::string stderr_text;
    std::vector<std::string> outputs;
    std::optional<std::string> snapshot_id;
    std::uint64_t duration_ms = 0;

    OrderedJson to_direct() const;  // declaration order, as the command line prints it
    Json to_value() const;
};

}  // namespace halvenor
