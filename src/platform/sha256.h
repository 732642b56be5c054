#pragma once
// SHA-256 (FIPS 180-4) of a byte string. Content hashes are taken at every start (the workspace
// scan), so this is our own: the processor's SHA instructions where it has them, portable code
// otherwise, and no library to load and initialise.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvenor::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

namespace detail {
// The two compression routes, for tests that hold them against each other; sha256() picks one.
enum class Sha256Route { Portable, Instructions };
bool sha256_instructions_available();
std::array<std::uint8_t, 32> sha256_by(Sha256Route route, std::string_view bytes);
}  // namespace detail

}  // namespace halvenor::platform
