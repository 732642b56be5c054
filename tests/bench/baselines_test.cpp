/*
 * Runs the baseline measurements, which time host tools for comparison, and checks what they
 * report and what they leave on disk. Many tests put a directory of small shell scripts alone on
 * PATH, so the outcome depends on the scripts and not on the host; the copy, shell spawn and git
 * commit tests use the real system. A tool that is absent gives a successful result with available
 * set to false and a note, whereas an interpreter that runs but fails or prints the wrong thing
 * gives an error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bench/bench.h"
#include "bench/child.h"
#include "bench/corpus.h"
#include "support/temp_dir.h"

namespace halvenor::bench {
namespace {

namespace fs = std::filesystem;
using testing::write_program;
using testing::ScopedPath;
using testing::TempDir;

// Binary mode keeps the bytes untranslated. A file that cannot be opened reads as an empty string,
// which then differs from the corpus bytes it is compared with.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Child, CapturesStatusAndStreams) {
    // One script covers both streams, the extra variable, the working directory and the exit
    // status. With EXTRA=x1 and cwd "/", stdout is "out", "x1" and "/", each on its own line.
    ChildSpec spec = plain_child("/bin/sh", {"-c", "echo out; echo err >&2; echo $EXTRA; pwd; exit 7"});
    spec.capture_stdout = spec.capture_stderr = true;
    spec.cwd = "/";
    spec.extra_env = {{"EXTRA", "x1"}};
    auto r = run_child(spec);
    ASSERT_TRUE(r);
    // A nonzero exit is still a successful run_child; the caller has to look at status. Only a
    // program that cannot be started, as below, gives an error.
    EXPECT_EQ(r->status, 7);
    EXPECT_EQ(r->out, "out\nx1\n/\n");
    EXPECT_EQ(r->err, "err\n");
    auto missing = run_child(plain_child("halvenor-no-such-program", {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(Baselines, ShellSpawnKeepsSampleCount) {
    auto m = native_shell_spawn(3);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->name, "native_shell_spawn");
    EXPECT_EQ(m->samples, 3u);
    EXPECT_TRUE(m->available);
    EXPECT_EQ(m->note, std::nullopt);
}

TEST(Baselines, ContainerOutcomes) {
    struct Case {
        const char* what;
        const char* docker;  // body of the fake docker
        bool available;
        const char* note;
    };
    // Each script branches on $1, the docker subcommand. In the second case info succeeds and pull
    // fails, so the note blames the image; in the third both succeed and only run fails.
    const Case cases[] = {
        {"daemon down", "exit 1", false, "Docker/Podman is not installed or the daemon is unavailable"},
        {"pull fails", "[ \"$1\" = info ] && exit 0; [ \"$1\" = pull ] && exit 1; exit 0", false,
         "docker pull alpine failed; image is not available locally"},
        {"run fails", "[ \"$1\" = run ] && exit 1; exit 0", false,
         "docker run --rm alpine true failed after the image was pulled"},
        {"works", "exit 0", true, "runtime=docker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_program(dir.path() / "docker", c.docker);
        // With only the fake on PATH, no real docker, podman or sudo can answer in its place. The
        // object is declared after dir, so PATH is restored before dir goes out of scope.
        ScopedPath path(dir.path().string());
        auto m = docker_alpine_true(2);
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->name, "docker_alpine_true");
        EXPECT_EQ(m->available, c.available);
        // An unavailable measurement carries no samples, whatever number was asked for.
        EXPECT_EQ(m->samples, c.available ? 2u : 0u);
        EXPECT_EQ(m->note, c.note);
    }
}

TEST(Baselines, DirectoryCopyRestoresTheTree) {
    TempDir dir;
    auto m = native_dir_copy_restore(dir.path(), 6, "_sparse", 5, 2);
    ASSERT_TRUE(m) << m.error().text();
    // The file count and the suffix are joined into the name, here 6 and "_sparse", and the
    // working directory name is built from the same two.
    EXPECT_EQ(m->name, "native_dir_copy_restore_6_sparse");
    EXPECT_EQ(m->samples, 2u);
    const fs::path work = dir.path() / "native-copy-6_sparse" / "workspace";
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a mismatch from printing whole files;
    // file 0 alone has 131072 bytes.
    for (std::uint64_t i = 0; i < 6; ++i) EXPECT_TRUE(slurp(work / corpus_file(i).path) == corpus_file(i).bytes) << i;
    EXPECT_TRUE(fs::exists(dir.path() / "native-copy-6_sparse" / "backup"));
}

TEST(Baselines, GitCommitsCarryFixedDatesAndResetTheTree) {
    TempDir dir;
    auto m = git_commit_reset(dir.path(), 4, "", 4, 2);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->name, "git_commit_reset_4");
    EXPECT_EQ(m->samples, 2u);
    const fs::path repo = dir.path() / "git-snap-4";
    // %ad is the author date and %cd the committer date. Git takes them from separate settings, so
    // both must be fixed for the commits to be repeatable.
    ChildSpec log = plain_child("git", {"log", "--format=%ad %cd", "--date=format:%Y-%m-%dT%H:%M:%S"});
    log.cwd = repo;
    log.capture_stdout = true;
    auto out = run_child(log);
    ASSERT_TRUE(out);
    // the baseline commit and one per iteration (the first, untimed one included)
    EXPECT_EQ(out->out,
              "2026-01-01T00:00:00 2026-01-01T00:00:00\n2026-01-01T00:00:00 2026-01-01T00:00:00\n"
              "2026-01-01T00:00:00 2026-01-01T00:00:00\n2026-01-01T00:00:00 2026-01-01T00:00:00\n");
    // Every iteration ends with a reset, so after the last one file 0 has its original bytes
    // again.
    EXPECT_TRUE(slurp(repo / corpus_file(0).path) == corpus_file(0).bytes);

    auto bad = git(dir.path() / "git-snap-4", {"checkout", "no-such-branch"});
    ASSERT_FALSE(bad);
    // The message quotes the git arguments and then git's own text, which differs between git
    // versions and locales, so only the start is compared.
    EXPECT_TRUE(bad.error().text().starts_with("git checkout no-such-branch failed: ")) << bad.error().text();
}

TEST(Baselines, GitMissingIsUnavailable) {
    TempDir dir, empty;
    // PATH names an empty directory, so git cannot be found even on a host that has it.
    ScopedPath path(empty.path().string());
    auto m = git_commit_reset(dir.path(), 4, "", 4, 2);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->available);
    EXPECT_EQ(m->note, "git is not installed on this host");
}

TEST(Baselines, FibScriptText) {
    // The length and the opening lines, including the leading newline, pin the text: a changed
    // script would make timings incomparable with earlier ones.
    EXPECT_EQ(kFibScript.size(), 97u);
    EXPECT_TRUE(kFibScript.starts_with("\ndef fib(n):\n    a, b = 0, 1\n"));
}

TEST(Baselines, ScriptInterpreterChoiceAndOutputCheck) {
    struct Case {
        const char* what;
        const char* program;
        const char* body;
        const char* expect;  // the note, or the error text
        bool ok;
    };
    // The rows show the fallback from python3 to python to py, as each directory holds one
    // interpreter only. The expected number may stand anywhere in the output. Wrong output is
    // quoted from stdout, a failed run from stderr.
    const Case cases[] = {
        {"python3 output amid text", "python3", "echo \"fib is 317811 here\"", "interpreter=python3", true},
        {"python only", "python", "echo 317811", "interpreter=python", true},
        // py needs -3 before -c
        {"launcher", "py", "[ \"$1\" = -3 ] && [ \"$2\" = -c ] && echo 317811", "interpreter=py", true},
        {"wrong output", "python3", "echo 42", "native fib script produced unexpected output: 42\n", false},
        {"failure", "python3", "echo boom >&2; exit 1", "native fib script failed: boom\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_program(dir.path() / c.program, c.body);
        ScopedPath path(dir.path().string());
        auto m = native_script_fib(2);
        if (c.ok) {
            ASSERT_TRUE(m) << m.error().text();
            EXPECT_EQ(m->samples, 2u);
            EXPECT_EQ(m->note, c.expect);
        } else {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().text(), c.expect);
        }
    }
    TempDir empty;
    ScopedPath none(empty.path().string());
    // With nothing on PATH both script measurements report the same note and no error.
    for (auto* f : {&native_script_fib, &native_script_startup}) {
        auto m = (*f)(2);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->available);
        EXPECT_EQ(m->note, "neither python3 nor a POSIX shell is available");
    }
}

TEST(Baselines, ScriptStartupFailure) {
    TempDir dir;
    // The interpreter is found but exits with 2, so this is a failure and not a missing tool.
    write_program(dir.path() / "python3", "exit 2");
    ScopedPath path(dir.path().string());
    auto m = native_script_startup(1);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "native script startup probe failed");
}

}  // namespace
}  // namespace halvenor::bench
