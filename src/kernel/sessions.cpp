// Sessions and the capability gate. The registry lock is held only for map access and copies,
// never across directory creation or a workspace scan. A session directory records the id that
// owns it (file "session-id"), so two ids whose directory names clean alike never share files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "kernel/kernel.h"
#include "platform/uuid.h"
#include "vfs/workspace.h"

namespace halvenor::kernel {

namespace fs = std::filesystem;

const char* capability_name(Capability cap) {
    switch (cap) {
        case Capability::VfsRead:
            return "vfs_read";
        case Capability::VfsWrite:
            return "vfs_write";
        case Capability::AllowNet:
            return "allow_net";
        case Capability::AllowExec:
            return "allow_exec";
        case Capability::AllowWasm:
            return "allow_wasm";
        case Capability::AllowSnapshot:
            return "allow_snapshot";
        case Capability::AllowMemory:
            return "allow_memory";
        case Capability::AllowAdapters:
            return "allow_adapters";
    }
    return "";
}

bool has_capability(const SessionPolicy& p, Capability cap) {
    switch (cap) {
        case Capability::VfsRead:
            return p.vfs_read;
        case Capability::VfsWrite:
            return p.vfs_write;
        case Capability::AllowNet:
            return p.allow_net;
        case Capability::AllowExec:
            return p.allow_exec;
        case Capability::AllowWasm:
            return p.allow_wasm;
        case Capability::AllowSnapshot:
            return p.allow_snapshot;
        case Capability::AllowMemory:
            return p.allow_memory;
        case Capability::AllowAdapters:
            return p.allow_adapters;
    }
    return false;
}

std::string session_dir_name(const std::string& id) {
    std::string name;
    name.reserve(id.size());
    for (std::size_t i = 0; i < id.size();) {
        const auto c = static_cast<unsigned char>(id[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name.push_back(static_cast<char>(c));
        } else if (c == '-') {
            name.push_back('-');
        } else {
            name.push_back('_');
            // One '_' per character: skip the continuation bytes of a UTF-8 sequence.
            std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            std::size_t j = 1;
            while (j < len && i + j < id.size() && (static_cast<unsigned char>(id[i + j]) & 0xC0) == 0x80) ++j;
            i += j;
            continue;
        }
        ++i;
    }
    return name;
}

SessionInfo session_info(const Session& s) {
    // The path as joined, not canonical; bytes that are not UTF-8 become U+FFFD when written.
    return SessionInfo{s.id, s.name, s.policy, s.vfs->root().string()};
}

namespace {

Result<void> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(KernelError::io_errno(ec.value()));
    return {};
}

Result<std::string> read_owner(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(KernelError::io_errno(errno ? errno : EIO));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Claims dir for id: writes the owner file to a temporary sibling and links it into place, which
// fails if another creation got there first; a directory owned by another id is a conflict.
Result<void> check_owner(const fs::path& dir, const fs::path& owner, const std::string& id) {
    auto existing = read_owner(owner);
    if (!existing) return fail(existing.error());
    if (*existing != id)
        return fail(
            KernelError::conflict("session directory " + dir.filename().string() + " belongs to session " + *existing));
    return {};
}

Result<void> claim_session_dir(const fs::path& dir, const std::string& id) {
    const fs::path owner = dir / "session-id";
    if (::access(owner.c_str(), F_OK) == 0) return check_owner(dir, owner, id);
    const fs::path tmp = dir / ("session-id." + platform::uuid_v4() + ".halvenor-tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(KernelError::io_errno(errno));
    bool written = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size()) && ::fsync(fd) == 0;
    int write_errno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return fail(KernelError::io_errno(write_errno ? write_errno : EIO));
    }
    int linked = ::link(tmp.c_str(), owner.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && link_errno != EEXIST) return fail(KernelError::io_errno(link_errno));
    if (linked == 0) return {};
    return check_owner(dir, owner, id);
}

}  // namespace

Result<Session> Kernel::session(const std::string& id) const {
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return fail(KernelError::not_found("session " + id));
    return it->second;
}

Result<Session> Kernel::gate(const std::string& id, Capability cap) const {
    auto s = session(id);
    if (!s) return s;
    if (!has_capability(s->policy, cap))
        return fail(KernelError::permission_denied("session " + s->id + " lacks capability " + capability_name(cap)));
    return s;
}

Result<Session> Kernel::build_session(const std::string& id, std::string name, SessionPolicy policy) const {
    const fs::path dir = config_.data_dir / "sessions" / session_dir_name(id);
    if (auto ok = create_dirs(dir); !ok) return fail(ok.error());
    if (auto ok = claim_session_dir(dir, id); !ok) return fail(ok.error());
    for (const char* sub : {"workspace", "blobs", "snapshots"})
        if (auto ok = create_dirs(dir / sub); !ok) return fail(ok.error());
    auto vfs = std::make_shared<vfs::Vfs>(dir / "workspace", dir / "blobs", dir / "snapshots");
    // Warm the workspace with the stat cache as the last run left it: operations that need every
    // hash scan for themselves, reading only what changed, and manifests are read when a snapshot
    // is first asked for (by id from its own file) or listed.
    vfs->load_stat_cache();
    return Session{id, std::move(name), policy, std::move(vfs)};
}

Result<SessionInfo> Kernel::session_create(std::optional<std::string> id, std::string name, SessionPolicy policy) {
    std::string sid = id ? std::move(*id) : platform::uuid_v4();
    if (sid.empty()) return fail(KernelError::invalid_argument("session id must not be empty"));
    auto exists = [&] { return KernelError::conflict("session " + sid + " already exists"); };
    {
        std::shared_lock lock(sessions_mutex_);
        if (sessions_.contains(sid)) return fail(exists());
    }
    auto built = build_session(sid, std::move(name), policy);
    if (!built) return fail(built.error());
    SessionInfo info = session_info(*built);
    std::unique_lock lock(sessions_mutex_);
    if (!sessions_.try_emplace(sid, std::move(*built)).second) return fail(exists());
    return info;
}

Result<SessionInfo> Kernel::session_get_or_create(const std::string& id) {
    {
        std::shared_lock lock(sessions_mutex_);
        if (auto it = sessions_.find(id); it != sessions_.end()) return session_info(it->second);
    }
    return session_create(id, id, SessionPolicy::all());
}

std::vector<SessionInfo> Kernel::session_list() const {
    std::vector<SessionInfo> list;
    {
        std::shared_lock lock(sessions_mutex_);
        list.reserve(sessions_.size());
        for (const auto& [_, s] : sessions_) list.push_back(session_info(s));
    }
    std::sort(list.begin(), list.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.id < b.id; });
    return list;
}

}  // namespace halvenor::kernel
