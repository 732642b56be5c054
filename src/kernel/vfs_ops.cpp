// The kernel's workspace and snapshot operations: the capability gate, then the session's Vfs.
#include "kernel/kernel.h"
#include "vfs/workspace.h"

namespace halvenor::kernel {

Result<std::string> Kernel::vfs_read(const std::string& session_id, const std::string& path) {
    auto s = gate(session_id, Capability::VfsRead);
    if (!s) return fail(s.error());
    return s->vfs->read_file_capped(path);
}

Result<void> Kernel::vfs_write(const std::string& session_id, const std::string& path, std::string_view content) {
    auto s = gate(session_id, Capability::VfsWrite);
    if (!s) return fail(s.error());
    return s->vfs->write_workspace_file(path, content);
}

Result<void> Kernel::vfs_append(const std::string& session_id, const std::string& path, std::string_view content) {
    auto s = gate(session_id, Capability::VfsWrite);
    if (!s) return fail(s.error());
    return s->vfs->append_workspace_file(path, content);
}

Result<void> Kernel::vfs_delete(const std::string& session_id, const std::string& path) {
    auto s = gate(session_id, Capability::VfsWrite);
    if (!s) return fail(s.error());
    return s->vfs->delete_path(path);
}

Result<std::vector<FileStat>> Kernel::vfs_list(const std::string& session_id, const std::string& path) {
    auto s = gate(session_id, Capability::VfsRead);
    if (!s) return fail(s.error());
    return s->vfs->list_dir(path);
}

Result<FileStat> Kernel::vfs_stat(const std::string& session_id, const std::string& path) {
    auto s = gate(session_id, Capability::VfsRead);
    if (!s) return fail(s.error());
    return s->vfs->stat_path(path);
}

Result<std::string> Kernel::vfs_diff(const std::string& session_id, const std::string& left, const std::string& right) {
    auto s = gate(session_id, Capability::VfsRead);
    if (!s) return fail(s.error());
    // A side that cannot be read as text counts as empty.
    const std::string l = s->vfs->read_text(left).value_or(std::string());
    const std::string r = s->vfs->read_text(right).value_or(std::string());
    return vfs::diff_text(left, l, right, r);
}

Result<std::vector<std::string>> Kernel::vfs_glob(const std::string& session_id, const std::string& pattern) {
    auto s = gate(session_id, Capability::VfsRead);
    if (!s) return fail(s.error());
    return s->vfs->glob_workspace(pattern);
}

Result<std::vector<DiffEntry>> Kernel::vfs_search(const std::string& session_id, const std::string& pattern,
                                                  const std::optional<std::string>& query) {
    auto s = gate(session_id, Capability::VfsRead);
    if (!s) return fail(s.error());
    return s->vfs->search(pattern, query);
}

Result<SnapshotMeta> Kernel::snapshot_create(const std::string& session_id, const std::optional<std::string>& name) {
    auto s = gate(session_id, Capability::AllowSnapshot);
    if (!s) return fail(s.error());
    return s->vfs->create_snapshot(name);
}

Result<std::vector<SnapshotMeta>> Kernel::snapshot_list(const std::string& session_id) {
    auto s = gate(session_id, Capability::VfsRead);
    if (!s) return fail(s.error());
    return s->vfs->list_snapshots();
}

Result<std::vector<DiffEntry>> Kernel::snapshot_diff(const std::string& session_id, const std::string& left,
                                                     const std::string& right) {
    auto s = gate(session_id, Capability::VfsRead);
    if (!s) return fail(s.error());
    return s->vfs->diff_snapshot(left, right);
}

Result<SnapshotMeta> Kernel::snapshot_rollback(const std::string& session_id, const std::string& key) {
    auto s = gate(session_id, Capability::AllowSnapshot);
    if (!s) return fail(s.error());
    if (auto w = gate(session_id, Capability::VfsWrite); !w) return fail(w.error());
    return s->vfs->rollback(key);
}

}  // namespace halvenor::kernel
