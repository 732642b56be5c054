#pragma once
// NativeRunResult: what a native command run returns. A time-out is reported as the Timeout
// error, never as a record, so timed_out is false in every record.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace halvenor {

struct NativeRunResult {
    std::string program;
    std::vector<std::string> args;
    std::int32_t status = 0;
    std::string stdout_text;  // "stdout"
    std::string stderr_text;  // "stderr"
    bool timed_out = false;
    bool truncated = false;

    OrderedJson to_direct() const;
    Json to_value() const;
};

}  // namespace halvenor
