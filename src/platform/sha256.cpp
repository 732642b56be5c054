#include "platform/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace halvenor::platform {

namespace {

// Fetched once. OpenSSL's configuration file is not read for this: a plain digest needs none of
// it, and reading it is the larger part of the first hash's cost at start-up.
const EVP_MD* sha256() {
    static const EVP_MD* md = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        return EVP_MD_fetch(nullptr, "SHA256", nullptr);
    }();
    return md;
}

std::string to_hex(const unsigned char* digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace

// A digest fails only when memory runs out; a wrong hash would name content falsely, so the
// failure ends the process instead.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const EVP_MD* md = sha256();
    if (!md || EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) != 1 || len != 32) std::abort();
    return to_hex(digest);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    const EVP_MD* md = sha256();
    if (!ctx_ || !md || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md, nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len) != 1 || len != 32) std::abort();
    return to_hex(digest);
}

}  // namespace halvenor::platform
