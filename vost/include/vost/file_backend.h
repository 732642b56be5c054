// The file under a database: positional reads and writes, length, sync. The engine owns its
// backend; tests plug in backends that fail or forget unsynced writes on purpose.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <vost/error.h>

namespace vost {

class FileBackend {
  public:
    virtual ~FileBackend() = default;
    virtual std::expected<std::uint64_t, IoError> len() = 0;
    // Exactly `len` bytes at `offset`; a file that ends early is an error.
    virtual std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) = 0;
    virtual std::expected<void, IoError> set_len(std::uint64_t len) = 0;
    // `eventual` is accepted and ignored: every sync is a full sync.
    virtual std::expected<void, IoError> sync_data(bool eventual) = 0;
    virtual std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
};

// Opens (creating with mode 0600) and locks the file at `path` for the whole run. A lock held by
// anyone else, this process included, gives "Database already open. Cannot acquire lock.".
std::expected<std::unique_ptr<FileBackend>, OpenError> open_file_backend(const std::string& path);

}  // namespace vost
