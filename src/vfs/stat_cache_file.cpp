// The stat cache on disk: "<workspace>.stat-cache" beside the workspace, replaced whole after every
// scan or rollback that changed the cache. The file names the workspace directory's identity and
// ends with the hash of everything before it, so a damaged file, or one that belongs to another
// workspace, is ignored and the next scan rebuilds it.
//
// Racily clean entries: a file changed within the clock's granularity of the cache's own write may
// carry the same time as the entry that was saved for its older content. Entries whose time is not
// clearly before the cache file's are dropped when it is read, so such files are hashed again.
//
//   halvenor stat cache 1
//   root <dev> <ino>
//   <size> <mtime_ns> <ino> <hash> <path bytes> <path>     (one per entry)
//   end <sha256 of all lines above>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <mutex>

#include "platform/confined.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace {

constexpr std::string_view kHeader = "halvenor stat cache 1\n";
// Wider than any file system's timestamp granularity that matters here.
constexpr unsigned __int128 kRacyMarginNs = 1000000000;

std::string root_identity(const std::filesystem::path& root) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return {};
    return "root " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
}

// Reads one unsigned number followed by `end`, advancing `at`.
bool number(std::string_view text, std::size_t& at, std::uint64_t& out, char end) {
    const char* first = text.data() + at;
    auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), out);
    if (ec != std::errc() || ptr == first || ptr == text.data() + text.size() || *ptr != end) return false;
    at = static_cast<std::size_t>(ptr - text.data()) + 1;
    return true;
}

}  // namespace

void Vfs::save_stat_cache() {
    const std::string identity = root_identity(root_);
    if (identity.empty()) return;
    std::string out(kHeader);
    out += identity;
    {
        std::lock_guard lock(mutex_);
        out.reserve(out.size() + state_.stat_cache.size() * 140);
        const auto number = [&](std::uint64_t n, char end) {
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
            out.push_back(end);
        };
        for (const auto& [path, e] : state_.stat_cache) {
            number(e.size, ' ');
            number(static_cast<std::uint64_t>(std::min<unsigned __int128>(e.mtime_ns, UINT64_MAX)), ' ');
            number(e.ino, ' ');
            out += e.hash;
            out.push_back(' ');
            number(path.size(), ' ');
            out += path;
            out.push_back('\n');
        }
    }
    out += "end " + sha256_hex(out) + "\n";
    platform::Fd dir(platform::open_dir_path(stat_cache_file_.parent_path().string()));
    if (dir.ok()) (void)platform::replace_at(dir.get(), stat_cache_file_.filename().string(), out);
}

void Vfs::load_stat_cache() {
    platform::Fd fd(::open(stat_cache_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    std::string text;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || platform::read_all(fd.get(), text) != 0)
        return;
    const unsigned __int128 written = platform::mtime_ns(st);
    // The trailer: "end " and 64 hexadecimal characters over everything before it.
    constexpr std::size_t kTrailer = 4 + 64 + 1;
    if (text.size() < kTrailer || !text.ends_with("\n")) return;
    const std::string_view body(text.data(), text.size() - kTrailer);
    const std::string_view trailer(text.data() + body.size(), kTrailer);
    if (!trailer.starts_with("end ") || trailer.substr(4, 64) != sha256_hex(body)) return;
    const std::string identity = root_identity(root_);
    if (!body.starts_with(kHeader) || identity.empty() || body.substr(kHeader.size(), identity.size()) != identity)
        return;
    std::map<std::string, StatCacheEntry> entries;
    for (std::size_t at = kHeader.size() + identity.size(); at < body.size();) {
        StatCacheEntry e;
        std::uint64_t mtime = 0, length = 0;
        if (!number(body, at, e.size, ' ') || !number(body, at, mtime, ' ') || !number(body, at, e.ino, ' ')) return;
        if (at + 65 > body.size() || body[at + 64] != ' ') return;
        e.hash = std::string(body.substr(at, 64));
        at += 65;
        if (!is_content_hash(e.hash) || !number(body, at, length, ' ') || length > body.size() - at ||
            at + length >= body.size() || body[at + length] != '\n')
            return;
        std::string path(body.substr(at, length));
        at += length + 1;
        e.mtime_ns = mtime;
        if (e.mtime_ns + kRacyMarginNs >= written) continue;  // racily clean: hashed again
        entries.emplace_hint(entries.end(), std::move(path), std::move(e));
    }
    std::lock_guard lock(mutex_);
    if (state_.stat_cache.empty()) state_.stat_cache = std::move(entries);
}

}  // namespace halvenor::vfs
