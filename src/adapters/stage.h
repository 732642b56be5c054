#pragma once
// Run directories and the traffic between a session's workspace and them. Every workspace read
// and write goes through the session's Vfs, so its confinement, read cap, blobs and stat cache
// apply. Files the host program leaves in a run directory are untrusted: they are opened from the
// run directory down, component by component, never through a symbolic link, so a link planted
// by the program can never carry a host file into the workspace.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace halvenor::vfs {
class Vfs;
}

namespace halvenor::adapters {

// base/"run-<uuid>", made with its missing parents.
Result<std::filesystem::path> create_run_dir(const std::filesystem::path& base);
// <temp>/"hvn<10 hex digits>" and its profile directory "p" inside.
Result<std::pair<std::filesystem::path, std::filesystem::path>> create_browser_run_dir();

// One workspace file copied to the same relative place under the run directory.
Result<std::filesystem::path> stage_input(const std::filesystem::path& run_dir, vfs::Vfs& vfs,
                                          const std::string& workspace_path);
// Every regular file of the workspace, links not followed; no cap.
Result<void> stage_workspace(const std::filesystem::path& run_dir, vfs::Vfs& vfs);

// One produced file (host_path, below run_dir) into the workspace; the bytes written.
Result<std::uint64_t> import_output(vfs::Vfs& vfs, const std::filesystem::path& run_dir,
                                    const std::filesystem::path& host_path, const std::string& workspace_path,
                                    std::uint64_t max_bytes);
// The declared outputs that were produced as regular files, imported in order; the recorded
// workspace paths ('\' turned into '/').
Result<std::vector<std::string>> import_outputs(const std::filesystem::path& run_dir, vfs::Vfs& vfs,
                                                const std::vector<std::string>& paths, std::uint64_t max_bytes);

// Regular files below the run directory, in walk order; links not followed. Never fails.
std::vector<std::filesystem::path> list_run_files(const std::filesystem::path& run_dir);
// Never fails; a directory already gone is fine.
void remove_run_dir(const std::filesystem::path& run_dir);

// Whether the path below run_dir is a regular file reached without links.
bool is_run_file(const std::filesystem::path& run_dir, const std::filesystem::path& host_path);

}  // namespace halvenor::adapters
