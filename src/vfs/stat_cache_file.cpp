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

#include <atomic>
#include <charconv>
#include <future>
#include <mutex>
#include <thread>
#include <stop_token>

#include "platform/confined.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace {

constexpr std::string_view kHeader = "halvenor stat cache 1\n";
// Wider than any file system's timestamp granularity that matters here.
constexpr unsigned __int128 kRacyMarginNs = 1000000000;
// Below this a cache file (some 500 entries) is parsed at once rather than beside the scan.
constexpr std::size_t kLoadBesideBytes = 64 * 1024;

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

// The cache file's text, read whole within the held-bytes cap; false when it is absent or not a
// regular file.
bool read_cache_text(const std::filesystem::path& file, platform::FileBytes& text, struct stat& st) {
    platform::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           platform::read_all_sized(fd.get(), text, static_cast<std::uint64_t>(st.st_size)) == 0;
}

// One record: "<size> <mtime_ns> <ino> <hash> <path bytes> <path>\n".
struct Record {
    std::uint64_t size = 0, mtime = 0, ino = 0;
    std::string_view hash, path;
};

// Reads the record at `at` of body and moves past it; false when it is not whole.
bool next_record(std::string_view body, std::size_t& at, Record& r) {
    std::uint64_t length = 0;
    if (!number(body, at, r.size, ' ') || !number(body, at, r.mtime, ' ') || !number(body, at, r.ino, ' ')) return false;
    if (at + 65 > body.size() || body[at + 64] != ' ') return false;
    r.hash = body.substr(at, 64);
    at += 65;
    if (!number(body, at, length, ' ') || length > body.size() - at || at + length >= body.size() ||
        body[at + length] != '\n')
        return false;
    r.path = body.substr(at, length);
    at += length + 1;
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
    out.reserve(out.size() + cache.size() * 140);
    for (const auto& [path, e] : cache) append_stat_cache_line(out, path, e);
    return out;
}

std::string_view Vfs::stat_cache_header() { return kHeader; }

void Vfs::append_stat_cache_line(std::string& out, std::string_view path, const StatCacheEntry& e) {
    const auto number = [&](std::uint64_t n, char end) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
        out.push_back(end);
    };
    number(e.size, ' ');
    number(static_cast<std::uint64_t>(std::min<unsigned __int128>(e.mtime_ns, UINT64_MAX)), ' ');
    number(e.ino, ' ');
    out += e.hash;
    out.push_back(' ');
    number(path.size(), ' ');
    out += path;
    out.push_back('\n');
}

void Vfs::write_stat_cache(std::string body) {
    const std::string_view all(body);
    write_stat_cache_pieces({all.substr(0, kHeader.size()), all.substr(kHeader.size())});
}

void Vfs::write_stat_cache_pieces(std::vector<std::string_view> pieces) {
    // The root's identity goes in after the header (the first piece); it is taken here, outside
    // the lock.
    const std::string identity = root_identity(root_);
    if (identity.empty() || pieces.empty() || pieces[0] != kHeader) return;
    pieces.insert(pieces.begin() + 1, identity);
    // The digest is taken while the pieces are written, and ends the file.
    std::string trailer;
    std::jthread digest([&] {
        platform::Sha256 sha;
        for (const auto piece : pieces) sha.update(piece);
        trailer = "end " + sha.hex() + "\n";
    });
    const auto tail = [&] {
        digest.join();
        return trailer;
    };
    platform::Fd dir(platform::open_dir_path(stat_cache_file_.parent_path().string()));
    if (dir.ok()) (void)platform::replace_at(dir.get(), stat_cache_file_.filename().string(), pieces, tail);
}

namespace {

// Gives the hints once, and none if the reading ends before they are found.
class Hinting {
  public:
    explicit Hinting(std::promise<HashHints>* to) : to_(to) {}
    ~Hinting() { give(nullptr); }
    void give(HashHints hints) {
        if (to_) to_->set_value(std::move(hints));
        to_ = nullptr;
    }

  private:
    std::promise<HashHints>* to_;
};

// The entries of the cache file at `file` for the workspace at `root`, or none when the file is
// absent, damaged or foreign (or the load was asked to stop). `hints`, when given, gets the hashes
// the records name as soon as they are measured.
std::map<std::string, StatCacheEntry> read_stat_cache(const std::filesystem::path& file, const std::filesystem::path& root,
                                                      std::stop_token stop, std::promise<HashHints>* hints = nullptr) {
    Hinting hinting(hints);
    struct stat st;
    platform::FileBytes bytes;
    if (!read_cache_text(file, bytes, st)) return {};
    const std::string_view text = bytes.view();
    const unsigned __int128 written = platform::mtime_ns(st);
    // The trailer: "end " and 64 hexadecimal characters over everything before it.
    constexpr std::size_t kTrailer = 4 + 64 + 1;
    if (text.size() < kTrailer || !text.ends_with("\n")) return {};
    const std::string_view body(text.data(), text.size() - kTrailer);
    const std::string_view trailer(text.data() + body.size(), kTrailer);
    if (!trailer.starts_with("end ")) return {};
    // The digest is checked beside the reading of the records; nothing read is used unless it holds.
    bool whole = false;
    std::jthread digest([&] { whole = trailer.substr(4, 64) == sha256_hex(body); });
    const std::string identity = root_identity(root);
    if (!body.starts_with(kHeader) || identity.empty() || body.substr(kHeader.size(), identity.size()) != identity)
        return {};
    // Records are found in a first pass that only measures them, then read in ranges on several
    // threads.
    constexpr std::size_t kRange = 2048;
    std::vector<std::size_t> starts;
    std::size_t at = kHeader.size() + identity.size();
    auto hinted = std::make_shared<std::vector<HashHint>>();
    if (hints) hinted->reserve(body.size() / 120);
    for (std::size_t count = 0; at < body.size(); ++count) {
        if (count % kRange == 0) starts.push_back(at);
        Record measured;
        if (!next_record(body, at, measured)) return {};
        if (hints) hinted->emplace_back(measured.hash, measured.size);
    }
    hinting.give(std::move(hinted));
    starts.push_back(body.size());
    std::vector<std::map<std::string, StatCacheEntry>> ranges(starts.size() - 1);
    std::atomic<bool> bad{false};
    platform::parallel_for(ranges.size(), std::min<unsigned>(4, platform::file_work_threads(ranges.size() * 1024)),
                           [&](unsigned, std::size_t r) {
                               auto& out = ranges[r];
                               Record rec;
                               for (std::size_t at = starts[r]; at < starts[r + 1];) {
                                   if (stop.stop_requested() || !next_record(body, at, rec) || !is_content_hash(rec.hash)) {
                                       bad.store(true);
                                       return;
                                   }
                                   if (rec.mtime + kRacyMarginNs >= written) continue;  // racily clean: hashed again
                                   out.emplace_hint(out.end(), std::string(rec.path),
                                                    StatCacheEntry{rec.mtime, std::string(rec.hash), rec.size, rec.ino});
                               }
                           });
    digest.join();
    if (bad.load() || !whole) return {};
    std::map<std::string, StatCacheEntry> entries;
    for (auto& range : ranges) {
        if (entries.empty()) {
            entries.swap(range);
            continue;
        }
        // The ranges follow one another in path order; a damaged file may not, and is refused.
        if (!range.empty() && !(std::prev(entries.end())->first < range.begin()->first)) return {};
        while (!range.empty()) entries.insert(entries.end(), range.extract(range.begin()));
    }
    return entries;
}

}  // namespace

std::optional<HashHints> Vfs::hashes_in_cache_file() const {
    std::shared_future<HashHints> hints;
    {
        std::lock_guard lock(hints_mutex_);
        hints = loading_hints_;
    }
    if (!hints.valid()) return std::nullopt;
    return hints.get();
}

void Vfs::load_stat_cache() {
    std::lock_guard loading(loader_mutex_);
    take_loaded_locked();
    struct stat st;
    const std::size_t bytes = ::stat(stat_cache_file_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // A small file is read here: starting a thread costs more than its parse.
    if (bytes < kLoadBesideBytes) {
        auto entries = bytes == 0 ? std::map<std::string, StatCacheEntry>{} : read_stat_cache(stat_cache_file_, root_, {});
        std::lock_guard lock(mutex_);
        if (state_.stat_cache.empty()) state_.stat_cache = std::move(entries);
        return;
    }
    cache_loading_ = true;
    // About how many entries the file holds, for the scan that may start before they are read.
    loading_hint_ = bytes / 120;
    platform::warm_first_thread();
    // The blob checks of a snapshot take the hashes from the loader rather than read the file
    // again.
    std::promise<HashHints> hints;
    {
        std::lock_guard lock(hints_mutex_);
        loading_hints_ = hints.get_future().share();
    }
    loader_ = std::jthread([this, hints = std::move(hints)](std::stop_token stop) mutable {
        loaded_ = read_stat_cache(stat_cache_file_, root_, stop, &hints);
    });
}

void Vfs::take_loaded_locked() {
    if (!loader_.joinable()) return;
    loader_.join();
    std::lock_guard lock(mutex_);
    if (state_.stat_cache.empty()) state_.stat_cache = std::move(loaded_);
    loaded_.clear();
    cache_loading_ = false;
    std::lock_guard hints_lock(hints_mutex_);
    loading_hints_ = {};
}

void Vfs::ready_stat_cache() {
    std::lock_guard loading(loader_mutex_);
    take_loaded_locked();
}

}  // namespace halvenor::vfs
