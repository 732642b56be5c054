// Content hashing and the blob store. Blob files are named by the 64-character hash of their bytes;
// a blob file read from disk is re-hashed, and one whose bytes do not match its name counts as missing,
// so a damaged or foreign file is never handed out as a workspace content.
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/confined.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

bool is_content_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string Vfs::put_blob(std::string_view bytes) {
    std::string hash = sha256_hex(bytes);
    std::lock_guard lock(mutex_);
    if (!state_.blobs.contains(hash)) state_.blobs.emplace(hash, std::make_shared<const std::string>(bytes));
    return hash;
}

Result<std::string> Vfs::get_blob(const std::string& hash) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.blobs.find(hash); it != state_.blobs.end()) return std::string(*it->second);
    }
    const auto missing = [&] { return fail(KernelError::not_found("blob " + hash)); };
    // A name that is not a content hash never reaches the disk (it could hold "/" or "..").
    if (!is_content_hash(hash)) return missing();
    platform::Fd dir(platform::open_dir_path(blobs_dir_.string()));
    if (!dir.ok()) return missing();
    platform::Fd fd(platform::open_beneath(dir.get(), hash, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, platform::Links::None));
    if (!fd.ok()) return missing();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(KernelError::io_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(KernelError::io_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return missing();
    std::string bytes;
    if (int rc = platform::read_all(fd.get(), bytes); rc != 0) return fail(KernelError::io_errno(-rc));
    if (sha256_hex(bytes) != hash) return missing();
    std::lock_guard lock(mutex_);
    state_.blobs.insert_or_assign(hash, std::make_shared<const std::string>(bytes));
    return bytes;
}

Result<void> Vfs::write_blob_file(const std::string& hash, std::string_view bytes) {
    platform::Fd dir(platform::open_dir_path(blobs_dir_.string()));
    if (!dir.ok()) return fail(KernelError::io_errno(-dir.get()));
    if (int rc = platform::write_atomic_at(dir.get(), hash, bytes); rc != 0) return fail(KernelError::io_errno(-rc));
    blob_writes_.fetch_add(1, std::memory_order_relaxed);
    return {};
}

}  // namespace halvenor::vfs
