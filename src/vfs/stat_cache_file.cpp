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
#include <stop_token>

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
    ready_stat_cache();
    std::string body;
    {
        std::lock_guard lock(mutex_);
        body = stat_cache_body_locked();
    }
    write_stat_cache(std::move(body));
}

std::string Vfs::stat_cache_body_locked() const { return stat_cache_body(state_.stat_cache); }

std::string Vfs::stat_cache_body(const std::map<std::string, StatCacheEntry>& cache) {
    std::string out(kHeader);
    {
        out.reserve(out.size() + cache.size() * 140);
        const auto number = [&](std::uint64_t n, char end) {
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
            out.push_back(end);
        };
        for (const auto& [path, e] : cache) {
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
    return out;
}

void Vfs::write_stat_cache(std::string out) {
    // The root's identity goes in after the header; it is taken here, outside the lock.
    const std::string identity = root_identity(root_);
    if (identity.empty()) return;
    out.insert(kHeader.size(), identity);
    out += "end " + sha256_hex(out) + "\n";
    platform::Fd dir(platform::open_dir_path(stat_cache_file_.parent_path().string()));
    if (dir.ok()) (void)platform::replace_at(dir.get(), stat_cache_file_.filename().string(), out);
}

namespace {

// The entries of the cache file at `file` for the workspace at `root`, or none when the file is
// absent, damaged or foreign (or the load was asked to stop).
std::map<std::string, StatCacheEntry> read_stat_cache(const std::filesystem::path& file, const std::filesystem::path& root,
                                                      std::stop_token stop) {
    platform::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    std::string text;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || platform::read_all(fd.get(), text) != 0)
        return {};
    const unsigned __int128 written = platform::mtime_ns(st);
    // The trailer: "end " and 64 hexadecimal characters over everything before it.
    constexpr std::size_t kTrailer = 4 + 64 + 1;
    if (text.size() < kTrailer || !text.ends_with("\n")) return {};
    const std::string_view body(text.data(), text.size() - kTrailer);
    const std::string_view trailer(text.data() + body.size(), kTrailer);
    if (!trailer.starts_with("end ") || trailer.substr(4, 64) != sha256_hex(body)) return {};
    const std::string identity = root_identity(root);
    if (!body.starts_with(kHeader) || identity.empty() || body.substr(kHeader.size(), identity.size()) != identity)
        return {};
    std::map<std::string, StatCacheEntry> entries;
    std::size_t count = 0;
    for (std::size_t at = kHeader.size() + identity.size(); at < body.size();) {
        if (++count % 1024 == 0 && stop.stop_requested()) return {};
        StatCacheEntry e;
        std::uint64_t mtime = 0, length = 0;
        if (!number(body, at, e.size, ' ') || !number(body, at, mtime, ' ') || !number(body, at, e.ino, ' '))
            return {};
        if (at + 65 > body.size() || body[at + 64] != ' ') return {};
        e.hash = std::string(body.substr(at, 64));
        at += 65;
        if (!is_content_hash(e.hash) || !number(body, at, length, ' ') || length > body.size() - at ||
            at + length >= body.size() || body[at + length] != '\n')
            return {};
        std::string path(body.substr(at, length));
        at += length + 1;
        e.mtime_ns = mtime;
        if (e.mtime_ns + kRacyMarginNs >= written) continue;  // racily clean: hashed again
        entries.emplace_hint(entries.end(), std::move(path), std::move(e));
    }
    return entries;
}

}  // namespace

void Vfs::load_stat_cache() {
    std::lock_guard loading(loader_mutex_);
    take_loaded_locked();
    // About how many entries the file holds, for the scan that may start before they are read.
    struct stat st;
    loading_hint_ = ::stat(stat_cache_file_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) / 120 : 0;
    loader_ = std::jthread([this](std::stop_token stop) { loaded_ = read_stat_cache(stat_cache_file_, root_, stop); });
}

void Vfs::take_loaded_locked() {
    if (!loader_.joinable()) return;
    loader_.join();
    std::lock_guard lock(mutex_);
    if (state_.stat_cache.empty()) state_.stat_cache = std::move(loaded_);
    loaded_.clear();
}

void Vfs::ready_stat_cache() {
    std::lock_guard loading(loader_mutex_);
    take_loaded_locked();
}

}  // namespace halvenor::vfs
