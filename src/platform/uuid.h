#pragma once
#include <string>

namespace halvenor::platform {

// A random version-4 UUID, hyphenated, lower case (36 characters).
std::string uuid_v4();

}  // namespace halvenor::platform
