// Content hashing and the blob store. Blob files are named by the 64-character hash of their bytes;
// a blob file read from disk is re-hashed, and one whose bytes do not match its name counts as missing,
// so a damaged or foreign file is never handed out as a workspace content.
//
// A blob file this process wrote, or hashed and found whole, carries a last-write time derived from
// its name (blob_stamp): any later write to it sets the time to the present, so a file that still
// carries its stamp and has the right size is known good without reading it.
//
// The blob map is a cache with a fixed byte budget, so memory follows the work, not the content
// bytes a session has seen. Content it no longer holds is found again where it lives: the blob
// file, else a workspace file that the stat cache records with that hash, checked by hashing.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <mutex>

#include "platform/confined.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

bool is_content_hash(std::string_view text) {
    // A table, since every manifest and stat cache read checks each of its hashes.
    static constexpr auto kHex = [] {
        std::array<bool, 256> t{};
        for (char c : std::string_view("0123456789abcdef")) t[static_cast<unsigned char>(c)] = true;
        return t;
    }();
    if (text.size() != 64) return false;
    bool ok = true;
    for (char c : text) ok &= kHex[static_cast<unsigned char>(c)];
    return ok;
}

void Vfs::cache_blob_locked(const std::string& hash, std::shared_ptr<const std::string> bytes) {
    if (bytes->size() > kBlobCacheItem) return;
    if (auto it = state_.blobs.find(hash); it != state_.blobs.end()) {
        state_.blob_bytes -= it->second.first->size();
        state_.blob_order.erase(it->second.second);
        state_.blobs.erase(it);
    }
    state_.blob_order.push_front(hash);
    state_.blob_bytes += bytes->size();
    state_.blobs.emplace(hash, std::pair{std::move(bytes), state_.blob_order.begin()});
    while (state_.blob_bytes > kBlobCacheBytes) {
        auto last = state_.blobs.find(state_.blob_order.back());
        state_.blob_bytes -= last->second.first->size();
        state_.blobs.erase(last);
        state_.blob_order.pop_back();
    }
}

std::shared_ptr<const std::string> Vfs::cached_blob(const std::string& hash) {
    std::lock_guard lock(mutex_);
    auto it = state_.blobs.find(hash);
    if (it == state_.blobs.end()) return nullptr;
    state_.blob_order.splice(state_.blob_order.begin(), state_.blob_order, it->second.second);
    return it->second.first;
}

std::string Vfs::put_blob(std::string_view bytes) {
    std::string hash = sha256_hex(bytes);
    if (bytes.size() > kBlobCacheItem) return hash;
    std::lock_guard lock(mutex_);
    if (!state_.blobs.contains(hash)) cache_blob_locked(hash, std::make_shared<const std::string>(bytes));
    return hash;
}

timespec blob_stamp(std::string_view hash) {
    std::uint32_t low = 0;
    for (char c : hash.substr(0, 8)) low = low * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return {kBlobStampSeconds, static_cast<long>(low % 1000000000u)};
}

bool Vfs::blob_file_good(int blobs_fd, const std::string& hash, std::uint64_t size) {
    return blob_file_good(blobs_fd, hash.c_str(), size);
}

bool Vfs::blob_file_good(int blobs_fd, const char* hash_text, std::uint64_t size) {
    const std::string_view hash(hash_text);
    struct stat st;
    if (::fstatat(blobs_fd, hash_text, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != size)
        return false;
    const timespec stamp = blob_stamp(hash);
    if (st.st_mtim.tv_sec == stamp.tv_sec && st.st_mtim.tv_nsec == stamp.tv_nsec) return true;
    platform::Fd fd(platform::open_beneath(blobs_fd, hash, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, platform::Links::None));
    struct stat before, after;
    if (!fd.ok() || ::fstat(fd.get(), &before) != 0) return false;
    auto actual = hash_fd(fd.get());
    if (!actual || *actual != hash) return false;
    // Stamped as checked only when nothing wrote to it while it was hashed.
    if (::fstat(fd.get(), &after) == 0 && after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
        after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
        const timespec times[2] = {{0, UTIME_OMIT}, stamp};
        (void)::futimens(fd.get(), times);
    }
    return true;
}

namespace {

// The content of the regular file open at fd if it hashes to `hash`.
std::optional<std::string> read_matching(int fd, const std::string& hash) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    if (platform::read_all(fd, bytes) != 0 || sha256_hex(bytes) != hash) return std::nullopt;
    return bytes;
}

}  // namespace

Result<std::string> Vfs::get_blob(const std::string& hash) {
    if (auto bytes = cached_blob(hash)) return std::string(*bytes);
    const auto missing = [&] { return fail(KernelError::not_found("blob " + hash)); };
    // A name that is not a content hash never reaches the disk (it could hold "/" or "..").
    if (!is_content_hash(hash)) return missing();
    std::optional<std::string> found;
    if (platform::Fd dir(platform::open_dir_path(blobs_dir_.string())); dir.ok()) {
        platform::Fd fd(platform::open_beneath(dir.get(), hash, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, platform::Links::None));
        if (fd.ok()) {
            struct stat st;
            if (::fstat(fd.get(), &st) != 0) return fail(KernelError::io_errno(errno));
            if (S_ISDIR(st.st_mode)) return fail(KernelError::io_errno(EISDIR));
            found = read_matching(fd.get(), hash);
        }
    }
    if (!found) {
        std::vector<std::string> paths;
        ready_stat_cache();
        {
            std::lock_guard lock(mutex_);
            for (const auto& [path, entry] : state_.stat_cache)
                if (entry.hash == hash) paths.push_back(path);
        }
        platform::Fd root(paths.empty() ? -ENOENT : platform::open_dir_path(root_.string()));
        for (const auto& path : paths) {
            if (!root.ok()) break;
            platform::Fd fd(platform::open_beneath(root.get(), path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, platform::Links::None));
            if (fd.ok() && (found = read_matching(fd.get(), hash))) break;
        }
    }
    if (!found) return missing();
    std::lock_guard lock(mutex_);
    cache_blob_locked(hash, std::make_shared<const std::string>(*found));
    return std::move(*found);
}

}  // namespace halvenor::vfs
