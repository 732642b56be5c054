#include "vfs/workspace.h"

#include "platform/confined.h"

namespace halvenor::vfs {

Vfs::Vfs(std::filesystem::path root, std::filesystem::path blobs_dir, std::filesystem::path snapshots_dir)
    : root_(std::move(root)),
      blobs_dir_(std::move(blobs_dir)),
      snapshots_dir_(std::move(snapshots_dir)),
      stat_cache_file_(root_.parent_path() / (root_.filename().string() + ".stat-cache")) {
    // Temporary files a killed process left behind; a live writer's are younger and stay.
    for (const auto* dir : {&blobs_dir_, &snapshots_dir_}) {
        platform::Fd fd(platform::open_dir_path(dir->string()));
        if (fd.ok()) platform::remove_stale_temps(fd.get());
    }
}

Vfs::~Vfs() = default;

}  // namespace halvenor::vfs
