/*
 * Sets up the workspace's paths; the stat cache file is named from root_, not the moved-from
 * parameter: /w/ws gives /w/ws.stat-cache.
 */
#include "vfs/workspace.h"

namespace halvenor::vfs {

Vfs::Vfs(std::filesystem::path root, std::filesystem::path blobs_dir, std::filesystem::path snapshots_dir)
    : root_(std::move(root)),
      blobs_dir_(std::move(blobs_dir)),
      snapshots_dir_(std::move(snapshots_dir)),
      stat_cache_file_(root_.parent_path() / (root_.filename().string() + ".stat-cache")),
      held_root_(root_.string()) {}

Vfs::~Vfs() = default;

}  // namespace halvenor::vfs
