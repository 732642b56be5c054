#pragma once
// The content hash: SHA-256 through OpenSSL, as 64 lower-case hexadecimal characters.
#include <string>
#include <string_view>

namespace halvenor::platform {

std::string sha256_hex(std::string_view bytes);

}  // namespace halvenor::platform
