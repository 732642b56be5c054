#pragma once
// One session's workspace file system: the workspace root, its blob and snapshot directories.
// The three paths are fixed at construction and read without any lock.
#include <filesystem>

namespace halvenor::vfs {

class Vfs {
public:
    Vfs(std::filesystem::path root, std::filesystem::path blobs_dir, std::filesystem::path snapshots_dir);

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& blobs_dir() const { return blobs_dir_; }
    const std::filesystem::path& snapshots_dir() const { return snapshots_dir_; }

private:
    const std::filesystem::path root_;
    const std::filesystem::path blobs_dir_;
    const std::filesystem::path snapshots_dir_;
};

}  // namespace halvenor::vfs
