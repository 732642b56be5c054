// The manifest index: "manifest-index" in the snapshots directory, what a listing needs of every
// manifest file (its metadata, or that it is invalid), keyed by the file's name and identity. A
// listing reads only manifests that are new or changed since the index was written, so it does not
// cost the number of snapshots times their file counts. The index is replaced whole when it
// changed (a cache: no sync); a damaged or foreign one is ignored and rebuilt from the manifests.
//
// Racily clean entries are handled as in the stat cache: one whose time is not clearly before the
// index's own write is read again.
//
//   halvenor manifest index 1
//   <size> <mtime_ns> <ino> <valid 0|1> <created_ms> <file_count> <total_bytes> <n> <file> <n> <id> <n> <name>
//   end <sha256 of all lines above>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <mutex>

#include "platform/confined.h"
#include "vfs/workspace.h"

namespace halvenor::vfs {

namespace {

constexpr std::string_view kHeader = "halvenor manifest index 1\n";
constexpr std::string_view kIndexName = "manifest-index";
constexpr unsigned __int128 kRacyMarginNs = 1000000000;
constexpr std::uint64_t kMaxIndexBytes = 64ull << 20;

void put_number(std::string& out, std::uint64_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    out.push_back(' ');
}

void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size());
    out += text;
}

class Fields {
  public:
    explicit Fields(std::string_view text, std::size_t at) : text_(text), at_(at) {}
    bool done() const { return at_ >= text_.size(); }
    bool number(std::uint64_t& out) {
        const char* first = text_.data() + at_;
        const char* last = text_.data() + text_.size();
        auto [ptr, ec] = std::from_chars(first, last, out);
        if (ec != std::errc() || ptr == first || ptr == last || *ptr != ' ') return false;
        at_ = static_cast<std::size_t>(ptr - text_.data()) + 1;
        return true;
    }
    bool text(std::string& out, char end) {
        std::uint64_t n;
        if (!number(n) || n >= text_.size() - at_ || text_[at_ + n] != end) return false;
        out.assign(text_.substr(at_, n));
        at_ += n + 1;
        return true;
    }

  private:
    std::string_view text_;
    std::size_t at_;
};

}  // namespace

void Vfs::load_manifest_index_locked(int snaps_fd) {
    state_.index_loaded = true;
    platform::Fd fd(::openat(snaps_fd, std::string(kIndexName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    std::string text;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        platform::read_all(fd.get(), text, kMaxIndexBytes) != 0)
        return;
    const unsigned __int128 written = platform::mtime_ns(st);
    constexpr std::size_t kTrailer = 4 + 64 + 1;
    if (text.size() < kHeader.size() + kTrailer || !text.starts_with(kHeader) || !text.ends_with("\n")) return;
    const std::string_view body(text.data(), text.size() - kTrailer);
    const std::string_view trailer(text.data() + body.size(), kTrailer);
    if (!trailer.starts_with("end ") || trailer.substr(4, 64) != sha256_hex(body)) return;
    std::map<std::string, IndexEntry> entries;
    for (Fields f(body, kHeader.size()); !f.done();) {
        IndexEntry e;
        std::string file;
        std::uint64_t mtime = 0, valid = 0;
        if (!f.number(e.size) || !f.number(mtime) || !f.number(e.ino) || !f.number(valid) ||
            !f.number(e.meta.created_ms) || !f.number(e.meta.file_count) || !f.number(e.meta.total_bytes) ||
            !f.text(file, ' ') || !f.text(e.meta.id, ' ') || !f.text(e.meta.name, '\n') || valid > 1)
            return;
        e.mtime_ns = mtime;
        e.valid = valid == 1;
        if (e.mtime_ns + kRacyMarginNs >= written) continue;  // racily clean: read again
        entries.insert_or_assign(std::move(file), std::move(e));
    }
    state_.index = std::move(entries);
}

void Vfs::save_manifest_index(int snaps_fd) {
    std::string out(kHeader);
    {
        std::lock_guard lock(mutex_);
        for (const auto& [file, e] : state_.index) {
            put_number(out, e.size);
            put_number(out, static_cast<std::uint64_t>(std::min<unsigned __int128>(e.mtime_ns, UINT64_MAX)));
            put_number(out, e.ino);
            put_number(out, e.valid ? 1 : 0);
            put_number(out, e.meta.created_ms);
            put_number(out, e.meta.file_count);
            put_number(out, e.meta.total_bytes);
            put_text(out, file);
            out.push_back(' ');
            put_text(out, e.meta.id);
            out.push_back(' ');
            put_text(out, e.meta.name);
            out.push_back('\n');
        }
    }
    out += "end " + sha256_hex(out) + "\n";
    (void)platform::replace_at(snaps_fd, std::string(kIndexName), out);
}

}  // namespace halvenor::vfs
