/*
 * Generates a deterministic set of files and puts them on disk, with helpers to rewrite, copy and
 * delete directory trees. File contents depend on the index alone, so separate runs and separate
 * directories get identical bytes. write_corpus_dir lays down files 0 to n-1, and
 * rewrite_dir_files then replaces the first `count` of them with same-sized variants. Both stop at
 * the first error and leave what was already written in place.
 */
#include "bench/corpus.h"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace halvenor::bench {

namespace fs = std::filesystem;

namespace {

KernelError io_from(const std::error_code& ec) { return KernelError::io_errno(ec.value()); }

// Creates missing parents, which is how the corpus's "docs" directory comes to exist, and
// truncates an existing file.
Result<void> write_file(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(io_from(ec));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(KernelError::io_errno(errno));
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const int write_errno = errno;
    // Buffered data may reach the disk only in fclose, so its result counts too. When the write
    // itself failed, its saved errno is reported, not the one fclose left.
    if (std::fclose(f) != 0 || !ok) return fail(KernelError::io_errno(ok ? errno : write_errno));
    return {};
}

}  // namespace

CorpusFile corpus_file(std::uint64_t i) {
    char name[64];
    std::snprintf(name, sizeof name, "docs/file-%03llu.bin", static_cast<unsigned long long>(i));
    // The order of the tests matters, as multiples of 20 are also multiples of 5: file 20 gets
    // 131,072 bytes, file 5 gets 16,384 and file 13 gets 512 + 128 * 6 = 1,280.
    const std::uint64_t size = i % 20 == 0 ? 131072 : i % 5 == 0 ? 16384 : 512 + 128 * (i % 7);
    std::string bytes(size, '\0');
    for (std::uint64_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((31 * i + 17 * k) % 251);
    return {name, std::move(bytes)};
}

CorpusFile rewritten_corpus_file(std::uint64_t i) {
    CorpusFile f = corpus_file(i);
    // Xor with a non-zero value always changes the byte: file 3 starts with 93 (0x5D) and becomes
    // 0x07. The size stays equal, so a comparison by size alone would miss the change.
    if (!f.bytes.empty()) f.bytes[0] = static_cast<char>(static_cast<unsigned char>(f.bytes[0]) ^ 0x5A);
    return f;
}

Result<void> write_corpus_dir(const fs::path& dir, std::uint64_t n) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(io_from(ec));
    for (std::uint64_t i = 0; i < n; ++i) {
        const CorpusFile f = corpus_file(i);
        if (auto r = write_file(dir / f.path, f.bytes); !r) return r;
    }
    return {};
}

Result<void> rewrite_dir_files(const fs::path& dir, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const CorpusFile f = rewritten_corpus_file(i);
        if (auto r = write_file(dir / f.path, f.bytes); !r) return r;
    }
    return {};
}

Result<void> copy_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(io_from(ec));
    fs::recursive_directory_iterator it(source, fs::directory_options::none, ec);
    if (ec) return fail(KernelError::other(ec.message()));
    // A failed increment turns the iterator into the end iterator and leaves the loop, which is
    // why `ec` is tested once more afterwards.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(KernelError::other(ec.message()));
        const fs::path& path = it->path();
        const fs::path rel = path.lexically_relative(source);
        if (rel.empty() || *rel.begin() == "..") return fail(KernelError::other("prefix not found"));
        const fs::path dest = target / rel;
        const auto status = it->symlink_status(ec);
        if (ec) return fail(io_from(ec));
        // Must use the link's own status: following it would copy the target's contents instead of
        // skipping the entry.
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            // Directories get their own entry, so empty ones are copied as well.
            fs::create_directories(dest, ec);
            if (ec) return fail(io_from(ec));
        } else if (fs::is_regular_file(status)) {
            fs::create_directories(dest.parent_path(), ec);
            if (ec) return fail(io_from(ec));
            fs::copy_file(path, dest, fs::copy_options::overwrite_existing, ec);
            if (ec) return fail(io_from(ec));
        }
    }
    if (ec) return fail(KernelError::other(ec.message()));
    return {};
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace halvenor::bench
