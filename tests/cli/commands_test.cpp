// The vfs and snapshot commands and the data-directory rule, run through the built program with
// a temporary data directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "run_binary.h"

namespace halvenor::cli::testing {
namespace {

namespace fs = std::filesystem;

// Belongs to exactly these five bytes, without a final newline, so a write that added one would
// change it.
const char* kHelloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"

class Commands : public ::testing::Test {
  protected:
    // Puts the data directory and session ahead of the command and runs the program once. Calls
    // share nothing but the files under home, so what one writes and the next reads has gone
    // through the disk.
    RunResult hv(std::vector<std::string> args, const std::string& session = "default") {
        args.insert(args.begin(), {"--home", home.path(), "--session", session});
        return run_halvenor(args);
    }
    fs::path workspace(const std::string& session = "default") const {
        return fs::path(home.path()) / "sessions" / session / "workspace";
    }
    // Whole milliseconds, cut off and not rounded: 12 s and 345999999 ns give 12345. EXPECT is
    // used because ASSERT returns without a value and does not compile in a function that has one;
    // if stat fails, the zeroed struct gives 0.
    std::uint64_t mtime_ms(const fs::path& p) const {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    }
    static void ok(const RunResult& r, const std::string& out) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
    }
    // A command that was understood but failed ends with 1, whereas a usage error ends with 2.
    static void fails(const RunResult& r, const std::string& err) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    // Builds the expected record around the file's present modification time, so call it after the
    // last write to that file and use the result before the next. It looks in the default session,
    // and the path goes in unescaped. The indent is for records nested in a list.
    std::string stat_json(const std::string& path, std::uint64_t size, const std::string& hash,
                          const std::string& indent = "") {
        return indent + "{\n" + indent + "  \"path\": \"" + path + "\",\n" + indent + "  \"is_dir\": false,\n" +
               indent + "  \"is_file\": true,\n" + indent + "  \"size\": " + std::to_string(size) + ",\n" + indent +
               "  \"modified_ms\": " + std::to_string(mtime_ms(workspace() / path)) + ",\n" + indent +
               "  \"hash\": \"" + hash + "\"\n" + indent + "}";
    }

    TempDir home;
};

TEST_F(Commands, VfsFileOperations) {
    ok(hv({"vfs", "list"}), "[]\n");
    ok(hv({"vfs", "write", "a.txt", "hello"}), "");
    EXPECT_EQ(fs::file_size(workspace() / "a.txt"), 5u);
    // The content comes back without an added newline, unlike the JSON output of the other
    // commands.
    ok(hv({"vfs", "read", "a.txt"}), "hello");

    const std::string stat = stat_json("a.txt", 5, kHelloHash);
    ok(hv({"vfs", "stat", "a.txt"}), stat + "\n");
    const std::string listed = "[\n" + stat_json("a.txt", 5, kHelloHash, "  ") + "\n]\n";
    ok(hv({"vfs", "list"}), listed);
    ok(hv({"vfs", "list", "."}), listed);

    // A glob prints bare paths, one to a line, so no match means no output at all, while a search
    // without hits prints an empty JSON list.
    ok(hv({"vfs", "glob", "*.md"}), "");
    ok(hv({"vfs", "write", "b.txt", "hello\nthere\n"}), "");
    ok(hv({"vfs", "glob", "*.txt"}), "a.txt\nb.txt\n");
    // b.txt also contains "there", but the pattern a* keeps it out. The detail is the query
    // itself, not the matching line "hello there".
    const std::string hits =
        "[\n"
        "  {\n    \"path\": \"a.txt\",\n    \"kind\": \"match\",\n    \"detail\": \"there\"\n  }\n]\n";
    ok(hv({"vfs", "append", "a.txt", " there"}), "");
    ok(hv({"vfs", "read", "a.txt"}), "hello there");
    ok(hv({"vfs", "search", "there", "a*"}), hits);
    ok(hv({"vfs", "search", "nowhere"}), "[]\n");
    // An empty query is still a query: every file matches, with an empty detail.
    ok(hv({"vfs", "search", ""}),
       "[\n  {\n    \"path\": \"a.txt\",\n    \"kind\": \"match\",\n    \"detail\": \"\"\n  },\n"
       "  {\n    \"path\": \"b.txt\",\n    \"kind\": \"match\",\n    \"detail\": \"\"\n  }\n]\n");
    // a.txt has one line and b.txt two, none in common, so one is removed and two are added. The
    // missing newline at the end of a.txt gets no marker.
    ok(hv({"vfs", "diff", "a.txt", "b.txt"}), "--- a.txt\n+++ b.txt\n-hello there\n+hello\n+there\n");

    ok(hv({"vfs", "delete", "b.txt"}), "");
    fails(hv({"vfs", "read", "b.txt"}), "halvenor: not found: b.txt\n");
    auto escape = hv({"vfs", "read", "../outside"});
    EXPECT_EQ(escape.status, 1);
    EXPECT_EQ(escape.out, "");
    EXPECT_TRUE(escape.err.starts_with("halvenor: path escapes workspace: ")) << escape.err;
}

TEST_F(Commands, VfsReadReplacesInvalidUtf8) {
    // This write also creates the workspace directory, which the stream below needs because it
    // does not create directories itself.
    ok(hv({"vfs", "write", "e.txt", ""}), "");
    ok(hv({"vfs", "read", "e.txt"}), "");
    // Written past the program, which refuses arguments that are not UTF-8. The byte ff becomes
    // one replacement character, and the cut-off sequence e2 82 becomes one together, not two; the
    // "!" after it survives. The temporary stream closes at the end of the statement, before the
    // read.
    std::ofstream(workspace() / "bad.bin", std::ios::binary) << "ok\xff\xe2\x82!";
    ok(hv({"vfs", "read", "bad.bin"}), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST_F(Commands, SnapshotLifecycle) {
    ok(hv({"snapshot", "list"}), "[]\n");
    ok(hv({"vfs", "write", "a.txt", "hello"}), "");

    // The record in declaration order, two-space indent; id and time come from the run itself.
    auto expect_meta = [](const std::string& out, const std::optional<std::string>& name) {
        // With exceptions turned off, bad output gives a value that is not an object, so the
        // helper reports it and returns an empty id instead of throwing.
        auto j = nlohmann::ordered_json::parse(out, nullptr, false);
        EXPECT_TRUE(j.is_object()) << out;
        if (!j.is_object()) return std::string();
        const std::string id = j.value("id", ""), created = std::to_string(j.value("created_ms", 0ull));
        EXPECT_TRUE(id.starts_with("snap-" + created + "-")) << id;
        // "snap-", the creation time, a dash and eight more characters: a 13-digit time makes 27
        // in all.
        EXPECT_EQ(id.size(), 5 + created.size() + 1 + 8) << id;
        // Rebuilding the text checks field order and spacing, which parsing loses. Without a name
        // the id stands in for it. The count of 1 and the 5 bytes are fixed, so the helper fits
        // only while the workspace holds a.txt with "hello".
        const std::string expected = "{\n  \"id\": \"" + id + "\",\n  \"name\": \"" + name.value_or(id) +
                                     "\",\n  \"created_ms\": " + created +
                                     ",\n  \"file_count\": 1,\n  \"total_bytes\": 5\n}\n";
        EXPECT_EQ(out, expected);
        return id;
    };
    auto created = hv({"snapshot", "create", "first"});
    EXPECT_EQ(created.status, 0);
    const std::string id = expect_meta(created.out, "first");
    const std::string meta = created.out;
    expect_meta(hv({"snapshot", "create"}).out, std::nullopt);

    // The list is read back from the manifests by a later run, oldest first.
    std::string indented;
    // Drops the final newline and indents the following lines by two spaces, turning the record
    // printed by create into a list element.
    for (char c : meta.substr(0, meta.size() - 1)) indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
    auto list = hv({"snapshot", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(list.out.starts_with("[\n  " + indented + ",\n  {")) << list.out;

    ok(hv({"snapshot", "diff", "first"}), "[]\n");
    ok(hv({"vfs", "write", "a.txt", "changed"}), "");
    ok(hv({"vfs", "write", "new.txt", "x"}), "");
    // Leaving out the second side means the workspace, and a snapshot can be given by name or by
    // id, so the three calls must print the same.
    const std::string diff = hv({"snapshot", "diff", "first"}).out;
    EXPECT_EQ(diff, hv({"snapshot", "diff", "first", "WORKSPACE"}).out);
    EXPECT_EQ(diff, hv({"snapshot", "diff", id}).out);
    EXPECT_TRUE(diff.starts_with("[\n  {\n    \"path\": \"a.txt\",\n    \"kind\": \"changed\",\n")) << diff;
    EXPECT_NE(diff.find("\"path\": \"new.txt\",\n    \"kind\": \"added\""), std::string::npos) << diff;

    // Rollback prints the record of the snapshot it restored, the same text as at creation. The
    // empty diff two lines down also shows that new.txt, added since, was removed.
    ok(hv({"snapshot", "rollback", "first"}), meta);
    ok(hv({"vfs", "read", "a.txt"}), "hello");
    ok(hv({"snapshot", "diff", "first"}), "[]\n");
    ok(hv({"vfs", "write", "a.txt", "again"}), "");
    ok(hv({"snapshot", "rollback", id}), meta);
    ok(hv({"vfs", "read", "a.txt"}), "hello");

    fails(hv({"snapshot", "diff", "nope"}), "halvenor: not found: snapshot nope\n");
    fails(hv({"snapshot", "rollback", "nope"}), "halvenor: not found: snapshot nope\n");
}

TEST_F(Commands, SessionOptionNamesTheWorkspace) {
    ok(hv({"vfs", "write", "a.txt", "for alpha"}, "alpha"), "");
    EXPECT_TRUE(fs::exists(workspace("alpha") / "a.txt"));
    fails(hv({"vfs", "read", "a.txt"}), "halvenor: not found: a.txt\n");
    // The global options are accepted after the command as well.
    ok(run_halvenor({"vfs", "read", "a.txt", "--home", home.path(), "--session", "alpha"}), "for alpha");
}

// The sessions directory is created in both modes; the database file appears without the flag even
// for a plain list.
TEST(DataDirectory, MemoryOnlyOpensNoDatabaseFile) {
    TempDir a, b;
    EXPECT_EQ(run_halvenor({"--memory-only", "--home", a.path(), "vfs", "list"}).status, 0);
    EXPECT_TRUE(fs::is_directory(fs::path(a.path()) / "sessions"));
    EXPECT_FALSE(fs::exists(fs::path(a.path()) / "memory.vost"));
    EXPECT_EQ(run_halvenor({"vfs", "list", "--home", b.path()}).status, 0);
    EXPECT_TRUE(fs::exists(fs::path(b.path()) / "memory.vost"));
}

// While another process holds the data directory's database, every command on it is refused,
// the one-shot ones that would never touch it included; --memory-only runs beside it.
TEST(DataDirectory, OneProcessPerDatabase) {
    TempDir home;
    // Creates the database file, which the open below expects to exist.
    ASSERT_EQ(run_halvenor({"--home", home.path(), "vfs", "write", "a.txt", "x"}).status, 0);
    const int held = ::open((fs::path(home.path()) / "memory.vost").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock belongs to this open file, so another process that opens the file itself is
    // refused. LOCK_NB fails at once instead of waiting, should something else hold it.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"vfs", "read", "a.txt"}, {"snapshot", "list"}, {"run", "--", "true"}, {"adapters", "list"}, {"mcp"}};
    // Takes a copy because the options are inserted in front, which puts the command name at index
    // 2 for the failure message.
    for (auto args : commands) {
        args.insert(args.begin(), {"--home", home.path()});
        auto r = run_halvenor(args);
        EXPECT_EQ(r.status, 1) << args[2];
        EXPECT_EQ(r.err, "halvenor: Database already open. Cannot acquire lock.\n") << args[2];
    }
    auto beside = run_halvenor({"--memory-only", "--home", home.path(), "vfs", "read", "a.txt"});
    EXPECT_EQ(beside.status, 0);
    // File contents live in the workspace on disk, so they can be read without the database.
    EXPECT_EQ(beside.out, "x");
    ::close(held);
    // Closing the descriptor released the lock, so the same data directory works again.
    EXPECT_EQ(run_halvenor({"--home", home.path(), "vfs", "read", "a.txt"}).out, "x");
}

TEST(DataDirectory, Precedence) {
    TempDir cwd, env_home, flag_home;
    auto in = [&](std::vector<std::pair<std::string, std::string>> env) {
        RunOptions o;
        o.cwd = cwd.path();
        o.env = std::move(env);
        return o;
    };
    auto has_sessions = [](const fs::path& dir) { return fs::is_directory(dir / "sessions"); };

    // With both given, the option wins and the directory from the environment is not even created.
    EXPECT_EQ(
        run_halvenor({"--home", flag_home.path(), "vfs", "list"}, in({{"HALVENOR_HOME", env_home.path()}})).status, 0);
    EXPECT_TRUE(has_sessions(flag_home.path()));
    EXPECT_FALSE(has_sessions(env_home.path()));

    EXPECT_EQ(run_halvenor({"vfs", "list"}, in({{"HALVENOR_HOME", env_home.path()}})).status, 0);
    EXPECT_TRUE(has_sessions(env_home.path()));
    EXPECT_FALSE(fs::exists(fs::path(cwd.path()) / ".halvenor"));

    // A value that is not valid UTF-8 counts as not set, so the default under the current
    // directory is used and the run still succeeds.
    EXPECT_EQ(run_halvenor({"vfs", "list"}, in({{"HALVENOR_HOME", "/nonexistent/\xff"}})).status, 0);
    EXPECT_TRUE(has_sessions(fs::path(cwd.path()) / ".halvenor"));
    // Removed so that the next check cannot pass on a directory left by this run.
    fs::remove_all(fs::path(cwd.path()) / ".halvenor");

    EXPECT_EQ(run_halvenor({"vfs", "list"}, in({})).status, 0);
    EXPECT_TRUE(has_sessions(fs::path(cwd.path()) / ".halvenor"));
    fs::remove_all(fs::path(cwd.path()) / ".halvenor");

    // Set but empty: the current directory itself.
    EXPECT_EQ(run_halvenor({"vfs", "list"}, in({{"HALVENOR_HOME", ""}})).status, 0);
    // The earlier runs put theirs under .halvenor, so a sessions directory at this level can only
    // come from the last one.
    EXPECT_TRUE(has_sessions(cwd.path()));
}

}  // namespace
}  // namespace halvenor::cli::testing
