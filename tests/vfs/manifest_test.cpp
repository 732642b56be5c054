/*
 * Pins the JSON form of a snapshot manifest byte for byte, then the looser forms the reader
 * accepts and the errors it gives for bad input. The small tests share one hand-built example and
 * pass serialize() output or hand-written text to deserialize(). A large manifest is then altered
 * in chosen places and read by both deserialize() and deserialize_in_one_pass(), with the second
 * as the reference. The last test covers the mapping of snapshot names to their sanitized form.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "vfs/workspace.h"

namespace halvenor::vfs {
namespace {

const std::string kHello = sha256_hex("hello");

// Aggregate initialization goes by position: id, name, created_ms, file_count, total_bytes. The
// array form of meta in TolerantForms has the same order, so reordering the struct's fields
// affects both.
SnapshotManifest example() {
    SnapshotManifest m;
    m.meta = {"snap-1700000000000-0f3c9a21", "snap-1700000000000-0f3c9a21", 1700000000000, 1, 5};
    m.files["a.txt"] = {kHello, 5};
    return m;
}

TEST(Manifest, ExactBytes) {
    // kHello comes from the hash function under test, so it is tied to a literal digest here;
    // otherwise a wrong hash would simply agree with itself in the checks below.
    EXPECT_EQ(kHello, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(example().serialize(),
              "{\"meta\":{\"id\":\"snap-1700000000000-0f3c9a21\",\"name\":\"snap-1700000000000-0f3c9a21\","
              "\"created_ms\":1700000000000,\"file_count\":1,\"total_bytes\":5},\"files\":{\"a.txt\":{\"hash\":\"" +
                  kHello + "\",\"size\":5}}}");
    // An empty name and an empty file map are still written, as "" and {}, rather than left out.
    SnapshotManifest empty;
    empty.meta = {"i", "", 0, 0, 0};
    EXPECT_EQ(empty.serialize(),
              R"({"meta":{"id":"i","name":"","created_ms":0,"file_count":0,"total_bytes":0},"files":{}})");
}

TEST(Manifest, EscapesRoundTrip) {
    SnapshotManifest m = example();
    m.meta.name = "q\"b\\s/\x01\t\n\r\b\f\x1f \xC3\xA9";
    // meta still says one file and 5 bytes although files now holds two entries. Reading it back
    // must succeed, so the counts in meta are not checked against the records.
    m.files["d\xC3\xA9j\xC3\xA0/b c.txt"] = {sha256_hex(""), 0};
    const std::string bytes = m.serialize();
    // The search stops before the two-byte character, so its written form is not pinned here; the
    // round trip below only needs it to come back unchanged.
    EXPECT_NE(bytes.find(R"("q\"b\\s/\u0001\t\n\r\b\f\u001f )"), std::string::npos) << bytes;
    auto back = SnapshotManifest::deserialize(bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->meta.name, m.meta.name);
    EXPECT_EQ(back->files, m.files);
}

TEST(Manifest, TolerantForms) {
    const std::string h = kHello;
    const std::string forms[] = {
        // reordered, indented, trailing newline, extra members at every level
        "{\n  \"files\": {\"a.txt\": {\"size\": 5, \"x\": [1, {\"y\": null}], \"hash\": \"" + h +
            "\"}},\n  \"extra\": true,\n  \"meta\": {\"total_bytes\": 5, \"file_count\": 1, \"created_ms\": "
            "1700000000000,"
            " \"name\": \"snap-1700000000000-0f3c9a21\", \"id\": \"snap-1700000000000-0f3c9a21\", \"z\": -1.5e3}\n}\n",
        // records as arrays of their values
        "[[\"snap-1700000000000-0f3c9a21\",\"snap-1700000000000-0f3c9a21\",1700000000000,1,5],{\"a.txt\":[\"" + h +
            "\",5]}]",
    };
    for (const auto& f : forms) {
        auto m = SnapshotManifest::deserialize(f);
        ASSERT_TRUE(m) << m.error().text();
        // Comparing the bytes written again covers meta and files together, and shows that the
        // extra members are dropped.
        EXPECT_EQ(m->serialize(), example().serialize());
    }
    // A repeated path is no error: the later record replaces the earlier one, so the size is 2. A
    // repeated field within a record is refused, as ReaderErrors shows.
    auto twice = SnapshotManifest::deserialize(R"({"meta":["i","n",0,0,0],"files":{"a":{"hash":")" + h +
                                               R"(","size":1},"a":{"hash":")" + h + R"(","size":2}}})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->files.at("a").size, 2u);
    // This is 2^64 - 1, the largest u64, which a detour through double or a signed type would
    // lose. One more is "number out of range" in ReaderErrors.
    auto max = SnapshotManifest::deserialize(R"({"meta":["i","n",0,0,0],"files":{"a":{"hash":")" + h +
                                             R"(","size":18446744073709551615}}})");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->files.at("a").size, 18446744073709551615u);
}

TEST(Manifest, ReaderErrors) {
    const std::string h = kHello;
    // The columns expected below depend on this text being 74 bytes long. With a brace on either
    // side it ends at column 76; with the 12 bytes that add an empty files map and close the
    // object, then a space, the stray x is at column 89.
    const std::string meta = R"("meta":{"id":"i","name":"n","created_ms":0,"file_count":0,"total_bytes":0})";
    // Both arguments go in as raw JSON text without escaping, so a case can supply malformed
    // fields.
    const auto file = [&](const std::string& path, const std::string& fields) {
        return "{" + meta + R"(,"files":{")" + path + "\":{" + fields + "}}}";
    };
    const struct {
        std::string in;
        std::string text;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{" + meta + "}", "missing field `files` at line 1 column 76"},
        {R"({"files":{}})", "missing field `meta` at line 1 column 12"},
        {R"({"meta":{"id":"i","name":"a","name":"b"}})", "duplicate field `name` at line 1 column 35"},
        {"{" + meta + R"(,"files":{}} x)", "trailing characters at line 1 column 89"},
        {file("a", R"("hash":")" + h + R"(","size":5.0)"), "invalid type: floating point `5.0`, expected u64"},
        {file("a", R"("hash":")" + h + R"(","size":-1)"), "invalid value: integer `-1`, expected u64"},
        {file("a", R"("hash":")" + h + R"(","size":"5")"), "invalid type: string \"5\", expected u64"},
        {file("a", R"("hash":")" + h + R"(","size":null)"), "invalid type: null, expected u64"},
        // near misses of the written form go to the general reader
        {file("a", R"("hash":")" + h + R"(","size":01)"), "expected `,` or `}`"},
        {file("a", R"("hash":")" + h + R"(","size":18446744073709551616)"), "number out of range"},
        {file("a", R"("hash":")" + h + R"(","size":1,"size":1)"), "duplicate field `size`"},
        {R"({"meta":["i","n",0,0],"files":{}})", "invalid length 4, expected struct SnapshotMeta with 5 elements"},
        {R"({"meta":["i","n",0,0,0,0],"files":{}})", "trailing characters"},
        {R"("x")", "invalid type: string \"x\", expected struct SnapshotManifest"},
        {"{" + meta + R"(,"files":[]})", "invalid type: sequence, expected a map"},
        {"{" + meta + R"(,"files":{"a":5}})", "invalid type: integer `5`, expected struct SnapshotFile"},
        // a manifest on disk is untrusted: paths and hashes are checked
        {file("../evil", R"("hash":")" + h + R"(","size":1)"), "invalid workspace path `../evil`"},
        {file("/etc/passwd", R"("hash":")" + h + R"(","size":1)"), "invalid workspace path `/etc/passwd`"},
        {file("a//b", R"("hash":")" + h + R"(","size":1)"), "invalid workspace path `a//b`"},
        {file("a", R"("hash":"../../x","size":1)"), "invalid content hash `../../x`"},
        {file("a", R"("hash":")" + std::string(64, 'A') + R"(","size":1)"), "invalid content hash"},
    };
    for (const auto& c : cases) {
        auto m = SnapshotManifest::deserialize(c.in);
        ASSERT_FALSE(m) << c.in;
        // Bad paths and hashes inside a manifest are reported as Json too, not as the PathEscape
        // that normalize_relative_path gives.
        EXPECT_EQ(m.error().kind(), ErrorKind::Json);
        // rfind with position 0 can match only at the start, so this is a prefix test. Cases whose
        // text has no position rely on the next check for it.
        EXPECT_EQ(m.error().text().rfind(c.text, 0), 0u) << c.in << "\n -> " << m.error().text();
        EXPECT_NE(m.error().text().find(" at line "), std::string::npos) << m.error().text();
    }
}

// A large manifest is read in ranges on threads: whatever its bytes, that must give what one pass
// gives, the same files or the same error.
TEST(Manifest, ReadingInRangesGivesWhatOnePassGives) {
    SnapshotManifest big;
    big.meta = {"i", "n", 1, 0, 0};
    for (int i = 0; i < 6000; ++i) {
        char path[32];
        // For i = 500 this gives "d3/f00500.txt", since 500 % 7 is 3.
        std::snprintf(path, sizeof path, "d%d/f%05d.txt", i % 7, i);
        big.files[path] = {sha256_hex(std::to_string(i)), static_cast<std::uint64_t>(i)};
        // Keys that end like the point where a range starts.
        if (i % 500 == 0) big.files[std::string(path) + "},"] = {kHello, 5};
    }
    const std::string whole = big.serialize();
    // A record such as the one for i = 500 takes 103 bytes with its key and comma, so 6000 of them
    // come to roughly 600,000 bytes, above the 524,288 required here. Fewer files could fall below
    // it.
    ASSERT_GT(whole.size(), 512u * 1024);
    // Gives the offset of the closing brace of the first },\" at or after that share of the text,
    // so + 1 is the comma and + 2 the quote that follows.
    const auto at = [&](double share) { return whole.find("},\"", static_cast<std::size_t>(whole.size() * share)); };
    // Works on a copy, so offsets taken from whole stay valid for each case. With n = 0 it inserts
    // without removing anything.
    const auto cut = [&](std::size_t from, std::size_t n, const std::string& with) {
        std::string out = whole;
        return out.replace(from, n, with);
    };
    const std::string record = "{\"hash\":\"" + kHello + "\",\"size\":7}";
    // The searched text is 9 bytes long, so this is the offset just past the opening brace of the
    // file map.
    const std::size_t files = whole.find("\"files\":{") + 9;
    // Ends with two closing braces, one for files and one for the manifest. Dropping the last
    // leaves room to append meta; inserting at whole.size() - 2 adds a last file entry.
    const std::string entries = whole.substr(files);
    const std::string cases[] = {
        whole,
        cut(at(0.5) + 1, 1, ""),                                // a comma gone where a range starts
        cut(at(0.5) + 1, 1, ", "),                              // white space there
        cut(at(0.5) + 1, 1, ";"),
        cut(at(0.6), 3, "},\"../x\":" + record + ",\""),     // a bad path inside a range
        cut(at(0.3) - 3, 1, "x"),                               // a size no longer a number
        cut(at(0.7) - 80, 1, "Z"),                              // a hash no longer a content hash
        whole.substr(0, whole.size() * 3 / 4),                  // cut short
        whole.substr(0, at(0.75) + 2),
        whole + " x",
        cut(whole.size() - 2, 0, ",\"d0/f00000.txt\":" + record),  // the first path again, last
        cut(whole.size() - 2, 0, ",\"zz\":{\"hash\":\"" + kHello + "\",\"size\":1,\"extra\":{\"a\":1},\"b\":[2]}"),
        "{\"files\":{" + entries.substr(0, entries.size() - 1) + ",\"meta\":[\"i\",\"n\",1,0,0]}",  // meta last
        // The first likely start past the middle is inside a key.
        cut(whole.find("},\"", files + (whole.size() - files) / 2) + 2, 0, "\"q},\":" + record + ","),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto ranged = SnapshotManifest::deserialize(cases[i]);
        auto one = SnapshotManifest::deserialize_in_one_pass(cases[i]);
        // Must stop the test on a mismatch, because the branches below use the value or error of
        // both results after testing only one.
        ASSERT_EQ(ranged.has_value(), one.has_value()) << "case " << i;
        if (one) {
            EXPECT_EQ(ranged->files, one->files) << "case " << i;
            EXPECT_EQ(ranged->serialize(), one->serialize()) << "case " << i;
        } else {
            // The text includes line and column. whole is a single line, so an error found within
            // a range must still count its column from the start of the document.
            EXPECT_EQ(ranged.error().text(), one.error().text()) << "case " << i;
        }
    }
    // The two readers could agree and both be wrong, so the result is also compared with the map
    // the text was written from.
    EXPECT_EQ(SnapshotManifest::deserialize(whole)->files, big.files);
}

TEST(Manifest, SanitizedNames) {
    // Replacement goes by character, not byte: the six bytes of three accented letters give three
    // underscores. Different names can collide, as "a/b", "a b" and "a.b" all do with "a_b", so
    // the result alone cannot identify a snapshot.
    const std::pair<std::string, std::string> cases[] = {
        {"release 1.0", "release_1_0"},
        {"a/b", "a_b"},
        {"a b", "a_b"},
        {"a_b", "a_b"},
        {"a.b", "a_b"},
        {"", ""},
        {"\xC3\xA9\xC3\xA0\xC3\xBC", "___"},
        {"Az-09", "Az-09"},
        {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& [name, out] : cases) EXPECT_EQ(sanitize_snapshot_name(name), out) << name;
}

}  // namespace
}  // namespace halvenor::vfs
