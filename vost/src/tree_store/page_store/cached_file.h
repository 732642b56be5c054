// The paged file: a sharded read cache of clean pages and a write buffer of dirty pages over one
// FileBackend, each under a global byte budget, plus the latch that stops all file access after
// the first I/O failure.
//
// Buffers: a page buffer is shared by reference counting and never changes size. A buffer is
// mutated only through a WritablePage, which always holds it exclusively: a buffer that a reader
// still shares is copied before it is handed out for writing, so a reader's page never changes
// under it (also after the page is freed and its address reused).
//
// Lock order: write-buffer mutex, then at most one shard lock. Write-backs during eviction and
// flush run with the write-buffer mutex held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include <vost/file_backend.h>

#include "error.h"
#include "tree_store/page_store/lru_cache.h"

namespace vost {

// A page's bytes plus the tree layout they were last found sound for (0: none yet), so a page is
// checked once per change instead of on every visit. Every checkout for writing forgets it.
// The header and the bytes share one allocation with the reference count, and a buffer's pointer
// leads straight to them: a visit waits for one cache line fewer than a separate byte array.
class PageBytes {
  public:
    // Bytes left unset, for a caller that fills all of them.
    static std::shared_ptr<PageBytes> uninitialised(std::size_t n);
    static std::shared_ptr<PageBytes> zeroed(std::size_t n);
    // A copy starts unchecked.
    static std::shared_ptr<PageBytes> copy_of(std::span<const std::uint8_t> bytes);

    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this) + sizeof(PageBytes); }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this) + sizeof(PageBytes); }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data(), size_}; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }

    mutable std::atomic<std::uint64_t> checked{0};

  private:
    explicit PageBytes(std::size_t n) : size_(n) {}
    std::uint64_t size_;
};
static_assert(sizeof(PageBytes) == 16 && alignof(PageBytes) == 8);
using PageBuffer = std::shared_ptr<PageBytes>;

// Dirty pages; a null value is a slot whose buffer is checked out by a WritablePage.
struct WriteBuffer {
    std::mutex mutex;
    LruCache<PageBuffer> cache;
};

class WritablePage {
  public:
    WritablePage(std::shared_ptr<WriteBuffer> wb, PageBuffer buf, std::uint64_t offset)
        : wb_(std::move(wb)), buf_(std::move(buf)), offset_(offset) {
        checked_before_ = buf_->checked.exchange(0, std::memory_order_relaxed);
    }
    WritablePage(WritablePage&& o) noexcept = default;
    WritablePage& operator=(WritablePage&& o) noexcept;
    WritablePage(const WritablePage&) = delete;
    WritablePage& operator=(const WritablePage&) = delete;
    ~WritablePage() { release(); }

    std::span<std::uint8_t> mem() { return {buf_->data(), buf_->size()}; }
    std::span<const std::uint8_t> mem() const { return {buf_->data(), buf_->size()}; }
    std::uint64_t offset() const { return offset_; }
    // For a writer whose result is sound by construction (see PageBytes::checked).
    void mark_checked(std::uint64_t tag) { buf_->checked.store(tag, std::memory_order_relaxed); }
    // The layout the bytes were found sound for when they were checked out (0: none).
    std::uint64_t checked_before() const { return checked_before_; }

  private:
    void release();
    std::shared_ptr<WriteBuffer> wb_;
    PageBuffer buf_;
    std::uint64_t offset_;
    std::uint64_t checked_before_ = 0;
};

class CachedFile {
  public:
    static constexpr std::size_t SHARDS = 131;

    CachedFile(std::unique_ptr<FileBackend> backend, std::uint64_t page_size, std::uint64_t max_read_cache_bytes,
               std::uint64_t max_write_buffer_bytes);
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    // `clean` promises the page cannot be dirty, so the write buffer is not consulted.
    Result<PageBuffer> read(std::uint64_t offset, std::size_t len, bool clean);
    // Calls `f(const PageBuffer&)`, which returns a Result, on a clean page. A cached page is
    // lent under its shard's lock, so a visit that keeps no reference touches no reference count;
    // `f` takes no other lock.
    template <class F>
    auto visit_clean(std::uint64_t offset, std::size_t len, F&& f) -> decltype(f(std::declval<const PageBuffer&>())) {
        {
            Shard& s = shard(offset);
            std::shared_lock lock(s.lock);
            if (const PageBuffer* b = s.cache.get(offset)) return f(*b);
        }
        VOST_TRY(buf, read(offset, len, true));
        return f(buf);
    }
    // `overwrite` starts from zeros (or a cached clean copy) instead of the file's bytes.
    Result<WritablePage> write(std::uint64_t offset, std::size_t len, bool overwrite);
    void invalidate(std::uint64_t offset, std::size_t len);
    void cancel_write(std::uint64_t offset);
    Result<void> flush_write_buffer();
    Result<void> flush();
    void clear_read_cache();
    Result<void> resize(std::uint64_t len);
    Result<std::uint64_t> raw_file_len();
    Result<void> sync(bool eventual);
    // Straight from the backend, bypassing both caches (header, allocator state at open).
    Result<std::vector<std::uint8_t>> read_direct(std::uint64_t offset, std::size_t len);

    bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
    std::uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
    std::uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }
    std::size_t write_buffer_pages();
    std::uint64_t page_size() const { return page_size_; }

  private:
    struct Shard {
        std::shared_mutex lock;
        LruCache<PageBuffer> cache;
    };
    Shard& shard(std::uint64_t offset) { return shards_[offset % SHARDS]; }
    Result<void> backend_write(std::uint64_t offset, std::span<const std::uint8_t> data);
    Result<std::vector<std::uint8_t>> backend_read(std::uint64_t offset, std::size_t len);
    void set_latch() { io_failed_.store(true, std::memory_order_release); }

    std::array<Shard, SHARDS> shards_;
    std::unique_ptr<FileBackend> backend_;
    std::atomic<bool> io_failed_{false};
    std::shared_ptr<WriteBuffer> write_buffer_;
    std::uint64_t page_size_;
    std::uint64_t max_read_cache_bytes_;
    std::atomic<std::uint64_t> read_cache_bytes_{0};
    std::uint64_t max_write_buffer_bytes_;
    std::atomic<std::uint64_t> write_buffer_bytes_{0};
};

}  // namespace vost
