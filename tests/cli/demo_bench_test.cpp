// The demo and bench commands through the built program: where they work, what they print.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/demo_bench.h"
#include "run_binary.h"

namespace halvenor::cli::testing {
namespace {

namespace fs = std::filesystem;

// Checks the demo and bench commands at two levels. One table test calls demo_dir and bench_dir
// directly on path strings, while the others start the built program on a temporary home and judge
// its exit status, its output and the directories it leaves. Demo output is cut up by lines_of,
// and boot_values and all_digits handle timings that change from run to run. The bench report is
// parsed as JSON and read by fixed array positions, so reordering its measurements or comparisons
// breaks the test.
TEST(DemoBenchDirs, LastComponentRule) {
    // Only a last component that is exactly ".halvenor" gives the demo a subdirectory: other
    // letter case or a longer name such as "my.halvenor" leaves it in the data directory itself. A
    // trailing slash changes nothing, and bench gets a subdirectory in each row.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/x/.halvenor", "/x/.halvenor/demo", "/x/.halvenor/bench"},
        {"/x/.halvenor/", "/x/.halvenor/demo", "/x/.halvenor/bench"},
        {"/x/home", "/x/home", "/x/home/bench"},
        {"/x/.HALVENOR", "/x/.HALVENOR", "/x/.HALVENOR/bench"},
        {"/x/my.halvenor", "/x/my.halvenor", "/x/my.halvenor/bench"},
    };
    for (const auto& [data, demo, bench] : cases) {
        EXPECT_EQ(demo_dir(data).lexically_normal(), fs::path(demo)) << data;
        EXPECT_EQ(bench_dir(data).lexically_normal(), fs::path(bench)) << data;
    }
}

// Splits at newlines and drops them. A closing newline adds no empty last element, so "a\n\nb\n"
// gives "a", "" and "b", and empty text gives no lines; the fixed count and indexes in the demo
// test rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // When no newline is left, end is npos and substr cuts the huge count down to the rest of
        // the text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The empty string is refused, so a missing number cannot pass as one; signs, points and spaces
// fail too.
bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// The two numbers of "boot: {} \u00b5s ({} ms)", or nothing when the line has another form.
std::optional<std::pair<std::string, std::string>> boot_values(const std::string& line) {
    const std::string head = "boot: ", mid = " \u00b5s (", tail = " ms)";
    if (!line.starts_with(head) || !line.ends_with(tail)) return std::nullopt;
    const auto m = line.find(mid);
    if (m == std::string::npos) return std::nullopt;
    std::string us = line.substr(head.size(), m - head.size());
    std::string ms = line.substr(m + mid.size(), line.size() - tail.size() - m - mid.size());
    if (!all_digits(us) || !all_digits(ms)) return std::nullopt;
    return std::pair{us, ms};
}

// Matches a whole file name at any depth, directories included. The iterator throws if root cannot
// be opened, so a missing root is not mistaken for an absent file.
bool has_file_named(const fs::path& root, const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename() == name) return true;
    return false;
}

TEST(DemoCommand, WalksThroughEveryServiceInItsDirectory) {
    TempDir tmp;
    const fs::path home = fs::path(tmp.path()) / ".halvenor";
    // The session named here must have no effect: the directory checks below expect "demo" and no
    // "ignored".
    auto r = run_halvenor({"--home", home.string(), "--session", "ignored", "demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    // A wrong count has to stop the test, since the indexes up to 24 below would read past the
    // vector.
    ASSERT_EQ(lines.size(), 25u) << r.out;
    EXPECT_EQ(lines[0], "Halvenor v1 demo");
    EXPECT_TRUE(lines[4].starts_with("snapshot 'snap-") && lines[4].ends_with(" \u00b5s  files=1 bytes=24"))
        << lines[4];
    EXPECT_EQ(lines[5], "snapshot diff entries: 2");
    EXPECT_TRUE(lines[11].starts_with("pubsub event: topic=memory.coord payload={\"entry\":"));
    EXPECT_TRUE(lines[12].starts_with("native hostname: "));
    EXPECT_EQ(lines[14], "Measured performance");
    // The prefix is 10 characters long and && tests it first, so substr(10) cannot throw on a
    // shorter line.
    EXPECT_TRUE(lines[24].starts_with("memory_us=") && all_digits(lines[24].substr(10))) << lines[24];
    // The boot line and the block show the same two values.
    const auto boot = boot_values(lines[2]);
    ASSERT_TRUE(boot) << lines[2];
    EXPECT_EQ(lines[16], "boot_us=" + boot->first);
    EXPECT_EQ(lines[17], "boot_ms=" + boot->second);

    EXPECT_TRUE(fs::is_directory(home / "demo" / "sessions" / "demo"));
    EXPECT_FALSE(fs::exists(home / "demo" / "sessions" / "ignored"));
    EXPECT_FALSE(has_file_named(tmp.path(), "memory.vost"));

    // Again in the same directory: the demo session is fetched, not created.
    auto again = run_halvenor({"--home", home.string(), "demo"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lines_of(again.out).size(), 25u);
}

TEST(DemoCommand, OtherDataDirectoryIsUsedItselfAndInteractiveGoesOnAtEndOfInput) {
    TempDir home;
    RunOptions options;
    options.env = {{"HALVENOR_HOME", home.path()}};
    auto r = run_halvenor({"demo", "--interactive"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    // The prompt ends without a newline, so the boot line follows directly on the same line.
    EXPECT_TRUE(
        r.out.starts_with("Halvenor v1 demo\n================\n"
                          "Press Enter to start the automated micro-benchmark...boot: "));
    EXPECT_TRUE(fs::is_directory(fs::path(home.path()) / "sessions" / "demo"));
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / "demo"));
}

TEST(BenchCommand, QuickJsonReport) {
    TempDir home;
    auto r = run_halvenor({"--home", home.path(), "--memory-only", "bench", "--quick", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("}\n"));
    // ordered_json keeps the keys as the document has them; plain json would sort them, and the
    // order check below would say nothing about the output.
    const auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"generated_unix_ms", "binary", "profile_hint", "quick", "host",
                                              "measurements", "comparisons", "density", "markdown"}));
    EXPECT_EQ(j["quick"], true);
    // Compares the files the paths lead to, so another spelling of the same path passes.
    EXPECT_TRUE(fs::equivalent(j["binary"].get<std::string>(), HALVENOR_BIN));
    std::vector<std::string> names;
    for (const auto& m : j["measurements"]) names.push_back(m["name"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "halvenor_session_create_warm", "halvenor_cli_cold_start", "native_shell_spawn", "docker_alpine_true",
                  "halvenor_vfs_snapshot_rollback_12", "native_dir_copy_restore_12", "git_commit_reset_12",
                  "halvenor_vfs_snapshot_rollback_12_sparse", "native_dir_copy_restore_12_sparse",
                  "git_commit_reset_12_sparse", "halvenor_wasm_fib_cold", "halvenor_wasm_fib_warm", "native_script_fib",
                  "native_script_startup", "headless_browser_dump_dom", "headless_browser_screenshot"}));
    // Positions follow the names list above: 0 is the warm session, 1 the cold start, 4 the first
    // snapshot measurement, 14 and 15 the browser ones.
    EXPECT_EQ(j["measurements"][0]["samples"], 5);
    EXPECT_EQ(j["measurements"][1]["samples"], 5);
    EXPECT_EQ(j["measurements"][4]["samples"], 3);
    for (int i : {14, 15}) {
        EXPECT_EQ(j["measurements"][i]["available"], false);
        EXPECT_EQ(j["measurements"][i]["note"], "skipped in --quick mode");
    }
    // j is const, and indexing a const array past its end is undefined, so the size must hold
    // before positions 3, 6 and 8 are read.
    ASSERT_EQ(j["comparisons"].size(), 9u);
    EXPECT_EQ(j["comparisons"][3]["benchmark"], "Workspace snapshot+rollback (12 files) vs directory copy");
    EXPECT_EQ(j["comparisons"][6]["benchmark"], "Workspace snapshot+rollback (12 files, 5 changed) vs git");
    EXPECT_EQ(j["comparisons"][8]["benchmark"], "Sandboxed compute warm cached vs native script");
    ASSERT_EQ(j["density"].size(), 1u);
    EXPECT_EQ(j["density"][0]["sessions"], 4);
    EXPECT_GE(j["density"][0]["peak_rss_mib"].get<double>(), j["density"][0]["rss_mib"].get<double>());
    const std::string md = j["markdown"];
    EXPECT_TRUE(md.starts_with("# Halvenor benchmark report\n\n- Generated unix ms: `"));
    EXPECT_TRUE(md.ends_with("local VFS HTML+JS page.\n"));
    EXPECT_EQ(md.find("\"markdown\""), std::string::npos);

    const fs::path bench = fs::path(home.path()) / "bench";
    // The cold start reports 5 samples, yet a directory numbered 5 exists beside number 0, so the
    // numbering goes one past the counted runs.
    for (const char* d : {"warm-session", "cold-cli-0", "cold-cli-5", "vfs-snap-12", "native-copy-12_sparse",
                          "git-snap-12", "wasm-cold", "wasm-warm", "density-4"})
        EXPECT_TRUE(fs::is_directory(bench / d)) << d;
    EXPECT_FALSE(fs::exists(bench / "browser"));
    // Bench sessions must stay under bench and not create the ordinary session directory.
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / "sessions"));
}

}  // namespace
}  // namespace halvenor::cli::testing
