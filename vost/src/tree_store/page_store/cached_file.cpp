/*
 * Keeps pages of one file in memory in two places: clean pages in a read cache split into shards,
 * dirty pages in a single write buffer. A page enters the write buffer when it is checked out for
 * writing, and reaches the file when it is evicted or flushed; flushed pages then move to the read
 * cache while its budget lasts. Byte counters are raised before space is made, so error paths must
 * lower them again. Backend calls check a latch first and set it on failure, so one I/O error
 * stops the later ones.
 */
#include "tree_store/page_store/cached_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>

namespace vost {

// ---- POSIX file backend ----------------------------------------------------------------------

namespace {

// Owns the descriptor it is given, which open_file_backend has already locked.
class PosixFile final : public FileBackend {
  public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override {
        // Closing the descriptor releases the flock.
        ::close(fd_);
    }

    std::expected<std::uint64_t, IoError> len() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
        return static_cast<std::uint64_t>(st.st_size);
    }

    std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset, std::size_t len) override {
        std::vector<std::uint8_t> buf(len, 0);
        std::size_t done = 0;
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped: if
        // 1000 of 4096 bytes arrive, the next call asks for 3096 at offset + 1000. A len of 0
        // makes no call and gives an empty buffer.
        while (done < len) {
            ssize_t n = ::pread(fd_, buf.data() + done, len - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(IoError::from_errno(errno));
            }
            // Zero means the file ended before len bytes were read; a partial page is reported as
            // an error and never returned.
            if (n == 0) return std::unexpected(IoError::invalid_data("failed to fill whole buffer"));
            done += static_cast<std::size_t>(n);
        }
        return buf;
    }

    std::expected<void, IoError> set_len(std::uint64_t len) override {
        while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
            if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
        }
        return {};
    }

    // The flag is ignored here: an eventual sync costs the same full fsync as an immediate one.
    std::expected<void, IoError> sync_data(bool) override {
        // Never retried: after a failed fsync the kernel may have dropped the dirty pages.
        if (::fsync(fd_) != 0) return std::unexpected(IoError::from_errno(errno));
        return {};
    }

    std::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        // A short write is continued from the first byte not yet written. On an error, part of the
        // data may already be in the file.
        while (done < data.size()) {
            ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(IoError::from_errno(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

  private:
    int fd_;
};

}  // namespace

// Creates or opens the file, makes sure it is a regular one, and takes an exclusive lock before
// any content is touched. Every failure after the open closes the descriptor; on success the
// PosixFile owns it.
std::expected<std::unique_ptr<FileBackend>, OpenError> open_file_backend(const std::string& path) {
    auto fail = [](int err) { return std::unexpected(OpenError::storage(StoreError::io(IoError::from_errno(err)))); };
    bool created = false;
    // O_EXCL makes this call succeed only if it created the file itself, which is how `created` is
    // known without a race. O_NOFOLLOW refuses a symbolic link as the last path component.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        created = true;
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno ? errno : EINVAL;
        ::close(fd);
        return fail(S_ISREG(st.st_mode) ? err : EINVAL);
    }
    // Back to blocking I/O; O_NONBLOCK was only there so a FIFO could not hang the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // LOCK_NB makes a held lock fail at once instead of waiting, so a second opener gets
    // already_open rather than hanging.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::unexpected(OpenError::already_open());
        return fail(err);
    }
    if (created) {
        // The new file's directory entry must survive a crash.
        std::filesystem::path parent = std::filesystem::path(path).parent_path();
        // A bare file name such as "a.db" has an empty parent path, so the current directory is
        // synced instead.
        int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return std::make_unique<PosixFile>(fd);
}

// ---- PageBytes -------------------------------------------------------------------------------

std::shared_ptr<PageBytes> PageBytes::uninitialised(std::size_t n) {
    // Counts in 8-byte words so that the header is aligned: for n = 4096 that is 2 header words
    // plus 512 data words, and n = 5 rounds up to one data word.
    auto block = std::make_shared_for_overwrite<std::uint64_t[]>(sizeof(PageBytes) / 8 + (n + 7) / 8);
    auto* header = ::new (static_cast<void*>(block.get())) PageBytes(n);
    // The aliasing constructor points at the header but shares ownership of the whole block, so
    // the bytes live as long as any PageBuffer does.
    return std::shared_ptr<PageBytes>(std::move(block), header);
}

std::shared_ptr<PageBytes> PageBytes::zeroed(std::size_t n) {
    auto b = uninitialised(n);
    std::memset(b->data(), 0, n);
    return b;
}

std::shared_ptr<PageBytes> PageBytes::copy_of(std::span<const std::uint8_t> bytes) {
    auto b = uninitialised(bytes.size());
    if (!bytes.empty()) std::memcpy(b->data(), bytes.data(), bytes.size());
    return b;
}

// ---- WritablePage ----------------------------------------------------------------------------

WritablePage& WritablePage::operator=(WritablePage&& o) noexcept {
    if (this != &o) {
        // The page held so far must go back to its slot before wb_ is overwritten; otherwise that
        // slot would stay null and count as checked out.
        release();
        wb_ = std::move(o.wb_);
        buf_ = std::move(o.buf_);
        offset_ = o.offset_;
    }
    return *this;
}

// Puts the buffer back into the null slot that CachedFile::write left for it. A moved-from handle
// has no wb_, so its destructor does nothing.
void WritablePage::release() {
    if (!wb_) return;
    std::lock_guard lock(wb_->mutex);
    PageBuffer* slot = wb_->cache.get_mut(offset_);
    VOST_ASSERT(slot != nullptr && *slot == nullptr, "writable page returned twice");
    *slot = std::move(buf_);
    wb_.reset();
}

// ---- CachedFile ------------------------------------------------------------------------------

CachedFile::CachedFile(std::unique_ptr<FileBackend> backend, std::uint64_t page_size, std::uint64_t max_read,
                       std::uint64_t max_write)
    : backend_(std::move(backend)),
      write_buffer_(std::make_shared<WriteBuffer>()),
      page_size_(page_size),
      max_read_cache_bytes_(max_read),
      max_write_buffer_bytes_(max_write) {}

// Any backend error sets the latch, after which this and the other backend calls return
// previous_io without touching the file.
Result<void> CachedFile::backend_write(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (io_failed()) return std::unexpected(StoreError::previous_io());
    auto r = backend_->write(offset, data);
    if (!r) {
        set_latch();
        return std::unexpected(StoreError::io(r.error()));
    }
    return {};
}

Result<std::vector<std::uint8_t>> CachedFile::backend_read(std::uint64_t offset, std::size_t len) {
    if (io_failed()) return std::unexpected(StoreError::previous_io());
    auto r = backend_->read(offset, len);
    if (!r) {
        set_latch();
        return std::unexpected(StoreError::io(r.error()));
    }
    return std::move(*r);
}

// Does not see pages that are still dirty in the write buffer, so it returns their old file
// content until they are written out.
Result<std::vector<std::uint8_t>> CachedFile::read_direct(std::uint64_t offset, std::size_t len) {
    return backend_read(offset, len);
}

// Looks in the write buffer first unless the page is promised clean, since a dirty page is newer
// than the file. The returned buffer is shared with the cache, and a later write to that page
// copies it if the reader still holds it.
Result<PageBuffer> CachedFile::read(std::uint64_t offset, std::size_t len, bool clean) {
    if (!clean) {
        std::lock_guard lock(write_buffer_->mutex);
        if (PageBuffer* b = write_buffer_->cache.get_mut(offset)) {
            VOST_ASSERT(*b != nullptr, "page read while checked out for writing");
            return *b;
        }
    }
    Shard& s = shard(offset);
    {
        std::shared_lock lock(s.lock);
        if (const PageBuffer* b = s.cache.get(offset)) return *b;
    }
    // No lock is held during the file read, so two threads can miss on the same page and both load
    // it. The second insert replaces the first buffer, whose size is then subtracted so the page
    // counts once.
    VOST_TRY(bytes, backend_read(offset, len));
    auto buf = PageBytes::copy_of(bytes);
    std::uint64_t before = read_cache_bytes_.fetch_add(len);
    std::unique_lock lock(s.lock);
    if (auto old = s.cache.insert(offset, buf)) read_cache_bytes_.fetch_sub((*old)->size());
    // Evicts about as much as was added: with a budget of 8192, 8192 bytes cached and a 4096-byte
    // page, pages are popped until 4096 bytes are gone. Only this shard is searched, so it may run
    // empty first. Even if the new page is popped, `buf` keeps it alive for the caller.
    if (len > 0 && before + len > max_read_cache_bytes_) {
        std::uint64_t popped = 0;
        while (popped < len) {
            auto victim = s.cache.pop_lowest_priority();
            if (!victim) break;
            popped += victim->second->size();
        }
        read_cache_bytes_.fetch_sub(popped);
    }
    return buf;
}

// Checks a page out for writing and leaves a null slot in the write buffer until the handle is
// released. The write-buffer mutex is held throughout, including during file I/O.
Result<WritablePage> CachedFile::write(std::uint64_t offset, std::size_t len, bool overwrite) {
    VOST_ASSERT(offset % page_size_ == 0, "write offset not page aligned");
    std::lock_guard lock(write_buffer_->mutex);
    auto& wb = write_buffer_->cache;

    auto exclusive = [](PageBuffer b) {
        // A reader may still hold this buffer: give the writer its own copy.
        if (b.use_count() > 1) return PageBytes::copy_of(b->bytes());
        return b;
    };

    // A dirty page is never in the read cache as well: it entered the write buffer here, leaving
    // the read cache; the writer's reads find it in the write buffer, and readers never ask for a
    // page written in the open transaction. So a hit needs no look at the read cache.
    if (PageBuffer* slot = wb.get_mut(offset)) {
        VOST_ASSERT(*slot != nullptr, "second writable handle on one page");
        PageBuffer b = exclusive(std::move(*slot));
        *slot = nullptr;
        return WritablePage(write_buffer_, std::move(b), offset);
    }

    PageBuffer start;
    {
        Shard& s = shard(offset);
        std::unique_lock sl(s.lock);
        // Taking the clean copy out keeps the page in one cache only and saves a file read, even
        // when `overwrite` is set.
        if (auto old = s.cache.remove(offset)) {
            VOST_ASSERT((*old)->size() == len, "cached page has another length");
            read_cache_bytes_.fetch_sub(len);
            start = std::move(*old);
        }
    }

    // Reserves the new page's bytes first; each error return below must give them back.
    std::uint64_t before = write_buffer_bytes_.fetch_add(len);
    if (len > 0 && before + len > max_write_buffer_bytes_) {
        std::uint64_t written = 0;
        std::size_t skipped = 0;
        std::size_t limit = wb.size();
        // Writes out victims until they cover the new page. With a budget of 16384 already full
        // and len 4096, one 4096-byte victim is enough.
        while (written < len) {
            auto victim = wb.pop_lowest_priority();
            if (!victim) break;
            // A checked-out page has no buffer to write, so its slot goes back, because release()
            // expects to find it. After `limit` skips in a row the loop gives up and the buffer
            // stays over budget: with three slots, all checked out, it ends after three.
            if (victim->second == nullptr) {
                wb.insert(victim->first, nullptr);
                if (++skipped >= limit) break;
                continue;
            }
            if (auto r = backend_write(victim->first, victim->second->bytes()); !r) {
                // The victim's bytes are not known to be in the file, so it stays dirty in the
                // buffer.
                wb.insert(victim->first, std::move(victim->second));
                write_buffer_bytes_.fetch_sub(len);
                return std::unexpected(r.error());
            }
            written += victim->second->size();
            write_buffer_bytes_.fetch_sub(victim->second->size());
            skipped = 0;
            limit = wb.size();
        }
    }

    PageBuffer buf;
    if (start) {
        buf = exclusive(std::move(start));
    } else if (!overwrite) {
        auto bytes = backend_read(offset, len);
        if (!bytes) {
            write_buffer_bytes_.fetch_sub(len);
            return std::unexpected(bytes.error());
        }
        buf = PageBytes::copy_of(*bytes);
    } else {
        buf = PageBytes::zeroed(len);
    }
    // The slot is added only after everything that can fail, so a failed call leaves no null slot
    // behind, and the new page cannot be its own victim.
    auto prev = wb.insert(offset, nullptr);
    VOST_ASSERT(!prev.has_value(), "page inserted twice into the write buffer");
    return WritablePage(write_buffer_, std::move(buf), offset);
}

// Drops the page from the read cache only; a dirty copy in the write buffer is left alone. An
// absent page is no error.
void CachedFile::invalidate(std::uint64_t offset, std::size_t len) {
    Shard& s = shard(offset);
    std::unique_lock lock(s.lock);
    if (auto old = s.cache.remove(offset)) {
        VOST_ASSERT((*old)->size() == len, "invalidated page has another length");
        read_cache_bytes_.fetch_sub(len);
    }
}

// Discards a dirty page without writing it. Its WritablePage must have been released first.
void CachedFile::cancel_write(std::uint64_t offset) {
    VOST_ASSERT(offset % page_size_ == 0, "cancel offset not page aligned");
    std::lock_guard lock(write_buffer_->mutex);
    if (auto old = write_buffer_->cache.remove(offset)) {
        VOST_ASSERT(*old != nullptr, "cancelled page is checked out");
        write_buffer_bytes_.fetch_sub((*old)->size());
    }
}

// Works in two passes: all pages are written before any is moved, so after a failed write the
// whole buffer is still there and still counted.
Result<void> CachedFile::flush_write_buffer() {
    std::lock_guard lock(write_buffer_->mutex);
    auto& wb = write_buffer_->cache;
    Result<void> status;
    wb.for_each([&](std::uint64_t off, PageBuffer& b) {
        if (!status) return;
        VOST_ASSERT(b != nullptr, "flush while a page is checked out");
        status = backend_write(off, b->bytes());
    });
    if (!status) return status;
    bool moving = true;
    wb.for_each([&](std::uint64_t off, PageBuffer& b) {
        if (!moving) return;
        std::uint64_t n = b->size();
        // Reserves space and undoes it if the page does not fit: at 8192 cached bytes with a
        // budget of 10000, a 4096-byte page ends the moving. The pages left over are simply
        // dropped below, as the file already has them.
        if (read_cache_bytes_.fetch_add(n) + n > max_read_cache_bytes_) {
            read_cache_bytes_.fetch_sub(n);
            moving = false;
            return;
        }
        Shard& s = shard(off);
        std::unique_lock sl(s.lock);
        if (auto old = s.cache.insert(off, std::move(b))) read_cache_bytes_.fetch_sub((*old)->size());
    });
    write_buffer_bytes_.store(0);
    wb.clear();
    return {};
}

// The sync must come after the writes, or it would not cover them.
Result<void> CachedFile::flush() {
    VOST_TRY_VOID(flush_write_buffer());
    return sync(false);
}

// Locks one shard at a time, so readers can refill a shard already cleared. Buffers that readers
// still hold stay valid.
void CachedFile::clear_read_cache() {
    for (auto& s : shards_) {
        std::unique_lock lock(s.lock);
        while (auto v = s.cache.pop_lowest_priority()) read_cache_bytes_.fetch_sub(v->second->size());
    }
}

// Cached pages go first, so none can outlive the part of the file it came from. The write buffer
// is not touched.
Result<void> CachedFile::resize(std::uint64_t len) {
    clear_read_cache();
    if (io_failed()) return std::unexpected(StoreError::previous_io());
    auto r = backend_->set_len(len);
    if (!r) {
        set_latch();
        return std::unexpected(StoreError::io(r.error()));
    }
    return {};
}

Result<std::uint64_t> CachedFile::raw_file_len() {
    if (io_failed()) return std::unexpected(StoreError::previous_io());
    auto r = backend_->len();
    if (!r) {
        set_latch();
        return std::unexpected(StoreError::io(r.error()));
    }
    return *r;
}

Result<void> CachedFile::sync(bool eventual) {
    if (io_failed()) return std::unexpected(StoreError::previous_io());
    auto r = backend_->sync_data(eventual);
    if (!r) {
        set_latch();
        return std::unexpected(StoreError::io(r.error()));
    }
    return {};
}

// Checked-out pages count too, since their null slots stay in the buffer.
std::size_t CachedFile::write_buffer_pages() {
    std::lock_guard lock(write_buffer_->mutex);
    return write_buffer_->cache.size();
}

}  // namespace vost
