/*
 * Checks how workspace paths are kept inside the workspace, first as text and then on disk.
 * normalize_relative_path is tested alone on strings, accepted or refused. The fixture tests then
 * place symbolic links in a workspace beside an outside directory, call the file operations
 * through them, and look at the disk to see that nothing outside was changed.
 */
#include <sys/stat.h>

#include "support/vfs_fixture.h"

namespace halvenor::vfs::test {
namespace {

using Parts = std::vector<std::string>;

TEST(NormalizeRelativePath, AcceptedFormsAndTheirComponents) {
    // An empty list of parts stands for the workspace root. The U+00A0 literal is split because
    // the "a" of "a.txt" would otherwise be read as another hex digit of the escape.
    const struct {
        std::string in;
        Parts parts;
    } cases[] = {
        {"", {}},
        {".", {}},
        {"/", {}},
        {"   ", {}},
        {"./.", {}},
        {"\t.\n", {}},
        {" a.txt ", {"a.txt"}},
        {"\xC2\xA0"
         "a.txt\xE3\x80\x80",
         {"a.txt"}},  // U+00A0 and U+3000 are trimmed too
        {"./a/./b/", {"a", "b"}},
        {"a\\b", {"a", "b"}},
        {"a//b", {"a", "b"}},
        {"ab:c", {"ab:c"}},
        {"\xC3\xA9t\xC3\xA9/x", {"\xC3\xA9t\xC3\xA9", "x"}},
    };
    for (const auto& c : cases) {
        auto got = normalize_relative_path(c.in);
        ASSERT_TRUE(got.has_value()) << "[" << c.in << "] " << got.error().text();
        EXPECT_EQ(*got, c.parts) << "[" << c.in << "]";
    }
}

TEST(NormalizeRelativePath, RefusedFormsQuoteTheTextAsPassed) {
    // Any ".." component is refused, even where the path would end inside, as in "a/../b". "C:x"
    // and "x:y" are refused for a colon in second place, while "ab:c" above is a plain name.
    const std::string refused[] = {
        "..",
        "../x",
        "a/../b",
        "a/..",
        "/etc",
        "//server/share",
        "\\\\server\\share",
        "\\",
        "\\x",
        "C:\\x",
        "C:/x",
        "C:x",
        "x:y",
        "::",
        std::string("a\0b", 3),
        " ../x",
        "\\\\?\\C:\\x",
    };
    for (const auto& in : refused) {
        auto got = normalize_relative_path(in);
        ASSERT_FALSE(got.has_value()) << "[" << in << "]";
        EXPECT_EQ(got.error().kind(), ErrorKind::PathEscape);
        // The message keeps the text untrimmed: " ../x" is refused with its leading space still
        // there.
        EXPECT_EQ(got.error().text(), "path escapes workspace: " + in);
    }
}

using Paths = VfsFixture;

TEST_F(Paths, RelativePathIsLexical) {
    EXPECT_EQ(*vfs->relative_path(ws()), "");
    // Nothing is created at this path, so the answer has to come from the text alone.
    EXPECT_EQ(*vfs->relative_path(ws() / "sub" / "x.txt"), "sub/x.txt");
    auto bad = vfs->relative_path(outside() / "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "path escapes workspace: " + (outside() / "x").string());
}

TEST_F(Paths, LinksOutOfTheWorkspaceAreRefusedAtEveryUse) {
    write_file(outside() / "secret.txt", "secret");
    fs::create_directory_symlink(outside(), ws() / "out");
    fs::create_symlink(outside() / "new.txt", ws() / "dangling");
    // The escape error names the path joined to the workspace, with the link unresolved, while the
    // not-found error at the end names the path as passed.
    const std::string joined = (ws() / "out" / "secret.txt").string();

    auto read = vfs->read_file_capped("out/secret.txt");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "path escapes workspace: " + joined);

    // A write below the link fails even where the directories in between do not exist yet.
    auto deep = vfs->write_workspace_file("out/a/b/c.txt", "x");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), ErrorKind::PathEscape);
    // Parent directories must not be created before the path is checked, or "a" would appear
    // outside even though the write failed.
    EXPECT_FALSE(fs::exists(outside() / "a"));

    // A dangling link's target does not exist, so the path test alone would let this write out.
    auto through_dangling = vfs->write_workspace_file("dangling", "escaped");
    ASSERT_FALSE(through_dangling);
    EXPECT_EQ(through_dangling.error().kind(), ErrorKind::PathEscape);
    auto append_dangling = vfs->append_workspace_file("dangling", "escaped");
    ASSERT_FALSE(append_dangling);
    EXPECT_EQ(append_dangling.error().kind(), ErrorKind::PathEscape);
    // Opening a dangling link for creation would make its target, so this file's absence shows
    // that neither the write nor the append followed it.
    EXPECT_FALSE(fs::exists(outside() / "new.txt"));

    auto del = vfs->delete_path("out/secret.txt");
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().kind(), ErrorKind::PathEscape);
    EXPECT_EQ(read_file(outside() / "secret.txt"), "secret");

    auto list = vfs->list_dir("out");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind(), ErrorKind::PathEscape);

    // A missing file behind the link: not found comes first.
    auto missing = vfs->read_file_capped("out/none.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "not found: out/none.txt");
}

TEST_F(Paths, ALinkThatStaysInsideIsReadButNeverWrittenThrough) {
    write_file(ws() / "real" / "a.txt", "inside");
    // The target is relative to the link's own directory, so alias leads to real within the
    // workspace.
    fs::create_directory_symlink("real", ws() / "alias");
    EXPECT_EQ(*vfs->read_file_capped("alias/a.txt"), "inside");
    // Writing is stricter than reading: a link on the way is refused even when it leads back
    // inside.
    auto w = vfs->write_workspace_file("alias/a.txt", "changed");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::PathEscape);
    EXPECT_EQ(read_file(ws() / "real" / "a.txt"), "inside");
    // Deleting the link removes the link itself.
    ASSERT_TRUE(vfs->delete_path("alias"));
    EXPECT_TRUE(fs::exists(ws() / "real" / "a.txt"));
}

}  // namespace
}  // namespace halvenor::vfs::test
