// Identifiers shared by the transaction layer.
#pragma once

#include <cstdint>

namespace vost {

using TransactionId = std::uint64_t;
using SavepointId = std::uint64_t;

}  // namespace vost
