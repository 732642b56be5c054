// SHA-256: published vectors, and both compression routes against OpenSSL's digest on every
// length around the block and padding boundaries.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "platform/sha256.h"

namespace halvenor::platform {
namespace {

// The reference digest, computed without any of the platform code, so an error there cannot hide
// in both sides of a comparison.
std::string openssl_hex(std::string_view bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High nibble first: byte 0xba gives 'b', then 'a'. The bytes are unsigned, so the shift
        // cannot yield a negative index.
        out.push_back(hex[d[i] >> 4]);
        out.push_back(hex[d[i] & 15]);
    }
    return out;
}

std::string hex_of(const std::array<std::uint8_t, 32>& d) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

TEST(Sha256, PublishedVectors) {
    // The 56-byte message matters for padding: with the 0x80 byte and the 8-byte length it needs
    // 65 bytes, one more than a block holds.
    const struct {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in.size();
}

TEST(Sha256, BothRoutesMatchOpenSsl) {
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    std::string bytes(300, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    std::vector<detail::Sha256Route> routes{detail::Sha256Route::Portable};
    // Without the processor's SHA instructions only the portable route is tested.
    if (detail::sha256_instructions_available()) routes.push_back(detail::Sha256Route::Instructions);
    for (auto route : routes) {
        // Lengths 0 to 300 cross each padding edge several times: 55 bytes still fit one block, 56
        // need a second, and 119 and 120 repeat that one block later.
        for (std::size_t n = 0; n <= bytes.size(); ++n) {
            const std::string_view in(bytes.data(), n);
            ASSERT_EQ(hex_of(detail::sha256_by(route, in)), openssl_hex(in)) << "length " << n;
        }
        // 3 MiB is 49152 whole blocks in one call, far beyond the short inputs above.
        std::string big(3 << 20, '\0');
        for (auto& b : big) b = static_cast<char>(rng());
        EXPECT_EQ(hex_of(detail::sha256_by(route, big)), openssl_hex(big));
    }
}

}  // namespace
}  // namespace halvenor::platform
