#pragma once
// The content hash: SHA-256 through OpenSSL, as 64 lower-case hexadecimal characters.
#include <string>
#include <string_view>

namespace halvenor::platform {

std::string sha256_hex(std::string_view bytes);

// The same digest over bytes handed in pieces, for content streamed from a file.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    std::string hex();  // ends the digest

  private:
    void* ctx_;
};

}  // namespace halvenor::platform
