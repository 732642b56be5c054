#pragma once
// Text of operating-system errors, the same everywhere: "<strerror> (os error N)".
#include <string>

namespace halvenor::platform {

std::string os_error_text(int code);

}  // namespace halvenor::platform
