// Builds a page store over an in-memory file the way open does for a clean file.
#pragma once

#include <gtest/gtest.h>

#include "support/mem_backend.h"
#include "tree_store/page_store/page_manager.h"

namespace vost::test {

// A null return has already been recorded as a test failure, so callers only need to assert the
// pointer. The bytes live in the shared `mem`, so a second call on the same object opens what is
// there: contents already present skip creation, and `capacity` and `format3` then have no effect.
inline std::unique_ptr<PageStore> open_store(const std::shared_ptr<MemFile>& mem, std::uint32_t page_size = 4096,
                                             std::uint32_t capacity = 1u << 20, bool format3 = false,
                                             std::uint64_t write_budget = 1 << 26) {
    auto file = std::make_unique<CachedFile>(mem_backend(mem), page_size, 1 << 26, write_budget);
    if (mem->bytes.empty()) {
        auto c = PageStore::create_file(*file, page_size, capacity, format3);
        if (!c) {
            ADD_FAILURE() << c.error().message();
            return nullptr;
        }
    }
    auto raw = file->read_direct(0, DB_HEADER_SIZE);
    auto decoded = DbHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE>(raw->data(), DB_HEADER_SIZE));
    if (!decoded) {
        ADD_FAILURE() << decoded.error().message();
        return nullptr;
    }
    DbHeader header = decoded->first;
    std::uint8_t version = header.primary().version;
    // Loading reads through `*file`, so it has to come before the move below hands the file to the
    // store.
    auto allocators = PageStore::load_allocators(header, *file, version);
    if (!allocators) {
        ADD_FAILURE() << allocators.error().message();
        return nullptr;
    }
    return std::make_unique<PageStore>(std::move(file), header, std::move(*allocators), false, version);
}

}  // namespace vost::test
