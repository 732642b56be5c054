#include "platform/sha256.h"

// The digest's own functions rather than EVP: EVP fetches it through OpenSSL's provider tables,
// which pull nearly all of libcrypto into the program and cost a millisecond of loading at every
// start. These stay supported through OpenSSL 3 and use the same processor-specific code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>

namespace halvenor::platform {

namespace {

std::string to_hex(const unsigned char* digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return out;
}

SHA256_CTX* ctx_of(void* p) { return static_cast<SHA256_CTX*>(p); }

}  // namespace

// These calls cannot fail on valid arguments; a wrong hash would name content falsely, so a
// failure ends the process instead.
std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

Sha256::Sha256() : ctx_(new SHA256_CTX) {
    if (SHA256_Init(ctx_of(ctx_)) != 1) std::abort();
}

Sha256::~Sha256() { delete ctx_of(ctx_); }

void Sha256::update(std::string_view bytes) {
    if (SHA256_Update(ctx_of(ctx_), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (SHA256_Final(digest, ctx_of(ctx_)) != 1) std::abort();
    return to_hex(digest);
}

}  // namespace halvenor::platform
