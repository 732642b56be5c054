/*
 * Checks the benchmark report from raw samples to finished text. Samples become measurements,
 * pairs of measurements become comparisons, and a report holding both, plus host and density
 * figures, is rendered as Markdown and serialized as JSON. small_report builds one fixed report
 * that a Markdown test and a JSON test share, so changing its numbers or the order of its entries
 * means changing the expectations in both. Much of the output is compared as whole text, so a new
 * word, column or field in the report code needs the same edit here.
 */
#include "bench/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvenor::bench {
namespace {

using Opt = std::optional<std::uint64_t>;

// Returns n * 10 down to 10, so n = 3 gives 30, 20, 10, and after sorting the sample of rank k is
// k * 10. The unsigned counter stops at 1 and so cannot wrap below zero; n = 0 gives an empty
// vector.
std::vector<std::uint64_t> shuffled_range(std::uint64_t n) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = n; i >= 1; --i) v.push_back(i * 10);  // descending: the sort matters
    return v;
}

// The expected values follow the rank ceil(p * n), counted from 1 in sorted order. For n = 15 the
// p95 rank is ceil(14.25) = 15, giving 150; for n = 21 it is ceil(19.95) = 20, giving 200 and not
// the maximum of 210. An even count takes the lower middle sample: 1, 2, 4, 5 has the median 2,
// not 3.
TEST(Statistics, NearestRankWithoutInterpolation) {
    struct Case {
        std::vector<std::uint64_t> samples;
        // Empty stands for "no statistic", as with an empty sample list; a plain 0 would read as a
        // measured time.
        Opt median, p95, min, max;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, {}},
        {{7}, 7, 7, 7, 7},
        {{30, 10}, 10, 30, 10, 30},
        {shuffled_range(3), 20, 30, 10, 30},
        {shuffled_range(5), 30, 50, 10, 50},
        {shuffled_range(15), 80, 150, 10, 150},
        {shuffled_range(21), 110, 200, 10, 210},
        {{5, 1, 4, 2}, 2, 5, 1, 5},
    };
    for (const auto& c : cases) {
        // The sample count differs from row to row, so it is enough to name the failing one.
        SCOPED_TRACE(c.samples.size());
        const Measurement m = measurement("m", c.samples, std::string("n"));
        EXPECT_EQ(m.samples, c.samples.size());
        EXPECT_EQ(m.median_us, c.median);
        EXPECT_EQ(m.p95_us, c.p95);
        EXPECT_EQ(m.min_us, c.min);
        EXPECT_EQ(m.max_us, c.max);
        EXPECT_TRUE(m.available);  // also with no samples
        EXPECT_EQ(m.unit, "microseconds");
        EXPECT_EQ(m.note, "n");
    }
}

TEST(Statistics, UnavailableMeasurement) {
    const Measurement m = unavailable_measurement("git_x", "git is not installed on this host");
    EXPECT_EQ(m.samples, 0u);
    EXPECT_FALSE(m.available);
    // An optional in a boolean test reports presence, not value, so a stored 0 would fail here as
    // well.
    EXPECT_FALSE(m.median_us || m.p95_us || m.min_us || m.max_us);
    EXPECT_EQ(m.note, "git is not installed on this host");
}

// compare takes the candidate before the baseline. With medians 100 and 200 the speedup is 200 /
// 100 = 2.0 and the percentage (200 - 100) / 200 * 100 = 50; swapped, they are 0.5 and (100 - 200)
// / 100 * 100 = -100. The medians are unsigned, so the difference must be taken in a signed or
// floating type to come out negative.
TEST(Comparison, RatiosAndNotes) {
    const Measurement fast = measurement("fast", {100}, std::string("remark"));
    const Measurement slow = measurement("slow", {200}, std::nullopt);
    const Measurement zero = measurement("zero", {0}, std::nullopt);
    const Measurement gone = unavailable_measurement("gone", "git is not installed on this host");
    // Unavailable but with its note cleared, which shows from which side a comparison takes its
    // note.
    const Measurement gone_silent = [] {
        Measurement m = unavailable_measurement("silent", "x");
        m.note.reset();
        return m;
    }();
    struct Case {
        const char* what;
        const Measurement& c;
        const Measurement& b;
        std::optional<double> speedup, pct;
        std::optional<std::string> note;
    };
    // A zero median on either side empties both ratios, even where one could be computed:
    // candidate 0 against 200 has a percentage, but its speedup would divide by zero. The note
    // comes from an unavailable side, the candidate being asked first. The remark on fast is not
    // carried over, and an unavailable candidate without a note leaves the result empty instead of
    // falling back to the baseline's.
    const Case cases[] = {
        {"faster", fast, slow, 2.0, 50.0, {}},
        {"twice as slow", slow, fast, 0.5, -100.0, {}},
        {"zero candidate median", zero, slow, {}, {}, {}},
        {"zero baseline median", slow, zero, {}, {}, {}},
        {"unavailable baseline", fast, gone, {}, {}, "git is not installed on this host"},
        {"unavailable candidate first", gone, gone_silent, {}, {}, "git is not installed on this host"},
        {"unavailable candidate without note", gone_silent, gone, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Comparison r = compare("T", c.c, c.b);
        EXPECT_EQ(r.benchmark, "T");
        EXPECT_EQ(r.candidate, c.c.name);
        EXPECT_EQ(r.baseline, c.b.name);
        EXPECT_EQ(r.candidate_median_us, c.c.median_us);
        EXPECT_EQ(r.baseline_p95_us, c.b.p95_us);
        // Comparing doubles exactly works here because 2.0, 0.5, 50.0 and -100.0 all have exact
        // binary forms; a ratio such as 1 / 3 would need a tolerance.
        EXPECT_EQ(r.speedup, c.speedup);
        EXPECT_EQ(r.pct_faster, c.pct);
        EXPECT_EQ(r.pct_time_saved, c.pct);
        EXPECT_EQ(r.note, c.note);
    }
}

// Below 1000 the cell is in microseconds, below 1000000 in milliseconds, and from there in
// seconds. The unit is chosen before rounding, so 999999 shows as 1000.00 ms and not as 1.00 s.
// 1.125 is an exact tie in binary and goes to the even digit, 1.12, while 12.345678 rounds up to
// 12.35.
TEST(DurationCell, UnitsAndRounding) {
    const std::pair<Opt, const char*> cases[] = {
        {{}, "N/A"},       {0, "0 \u00b5s"},       {999, "999 \u00b5s"}, {1000, "1.00 ms"},
        {1125, "1.12 ms"}, {999999, "1000.00 ms"}, {1000000, "1.00 s"},  {12345678, "12.35 s"},
    };
    for (const auto& [v, cell] : cases) EXPECT_EQ(format_duration(v), cell);
}

BenchReport small_report() {
    BenchReport r;
    r.generated_unix_ms = 1700000000000;
    r.binary = "/opt/halvenor";
    r.quick = true;
    // Filled by position, in the order of the host keys listed in the JSON test below. Several
    // neighbours are strings, so a swapped pair would still compile.
    r.host = {"linux",         "x86_64", "Test CPU", 8, 16384, "box", "Linux 6.1", "N/A", "git version 2.39.5",
              "Python 3.11.7", "N/A"};
    // Sorted, these are 900, 1200, 1500: median 1200, p95 1500. Against the base of 3000 that
    // makes a speedup of 2.5 and (3000 - 1200) / 3000 = 60 %.
    r.measurements.push_back(measurement("cand", {1500, 900, 1200}, std::nullopt));
    r.measurements.push_back(unavailable_measurement("git_commit_reset_12", "git is not installed on this host"));
    r.measurements.push_back(measurement("base", {3000}, std::string("interpreter=python3")));
    // The comparisons index the list above, so the measurements must be pushed first and in this
    // order. The JSON test also relies on index 1 being the unavailable one.
    r.comparisons.push_back(compare("Cand vs git", r.measurements[0], r.measurements[1]));
    r.comparisons.push_back(compare("Cand vs base", r.measurements[0], r.measurements[2]));
    // The fields agree with one another: 4 sessions in 2500 microseconds, or 2.5 ms, are 1600
    // sessions per second.
    r.density.push_back({4, 2500, 2.5, 1600.0, 19.25, 20.125});
    return r;
}

// Everything after the density table, from the blank line that ends it. It is the same with and
// without data, so both Markdown tests use it.
constexpr const char* kTail =
    "\n"
    "Speedup = baseline median / candidate median. % faster and % time saved = (baseline \u2212 candidate) / baseline "
    "\u00d7 100. Negative values mean the candidate took longer than the baseline.\n"
    "\n"
    "## Methodology notes\n"
    "\n"
    "- Warm session startup creates an isolated Halvenor session inside an already-booted kernel. Cold CLI startup "
    "includes process spawn, kernel boot, and the first VFS write.\n"
    "- Native shell baseline is `sh -c true` on Unix and `cmd /C exit 0` on Windows.\n"
    "- Snapshot comparisons time snapshot/backup + modify + rollback/restore on the same mixed-size corpus. The "
    "all-files rows rewrite every file. The 5-changed rows rewrite five files so diff-based rollback can skip the "
    "rest. Directory copy and Git still restore the whole tree.\n"
    "- Wasm compute is in-process. The native script baseline is a fresh `python3`/`python`/`sh` subprocess running "
    "the same iterative Fibonacci(28), so it includes interpreter startup.\n"
    "- Snapshot engine uses content-addressed blobs, metadata-only manifests, and diff-based rollback that rewrites "
    "only changed, added, or deleted files.\n"
    "- Docker/Podman baseline pre-pulls `alpine` and then times `run --rm alpine true`. The row is N/A when no "
    "container runtime can start.\n"
    "- Chrome rows are N/A when those tools are missing. Browser timings are end-to-end adapter latency on a local "
    "VFS HTML+JS page.\n";

// A comparison's note gets a row of its own, padded with seven blank cells to fill the eight
// columns, while a measurement's note has its own column. The host line leaves out the hostname.
// The peak RSS of 20.125 shows as 20.12, the same tie to even as in the duration cells.
TEST(Markdown, WholeReport) {
    const std::string expected =
        std::string(
            "# Halvenor benchmark report\n"
            "\n"
            "- Generated unix ms: `1700000000000`\n"
            "- Binary: `/opt/halvenor`\n"
            "- Quick mode: `true`\n"
            "- Host: linux x86_64 | Test CPU | 8 cores | 16384 MiB RAM | Linux 6.1\n"
            "- Tools: docker=N/A, git=git version 2.39.5, python=Python 3.11.7, chrome=N/A\n"
            "\n"
            "## Head-to-head comparison\n"
            "\n"
            "| Benchmark | Candidate median | Baseline median | Candidate p95 | Baseline p95 | Speedup | % "
            "faster | % time saved |\n"
            "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n"
            "| Cand vs git | 1.20 ms | N/A | 1.50 ms | N/A | N/A | N/A | N/A |\n"
            "| _git is not installed on this host_ |  |  |  |  |  |  |  |\n"
            "| Cand vs base | 1.20 ms | 3.00 ms | 1.50 ms | 3.00 ms | 2.50x | 60.0% | 60.0% |\n"
            "\n"
            "## Raw measurements\n"
            "\n"
            "| Measurement | Samples | Median | p95 | Min | Max | Notes |\n"
            "| --- | ---: | ---: | ---: | ---: | ---: | --- |\n"
            "| cand | 3 | 1.20 ms | 1.50 ms | 900 \u00b5s | 1.50 ms |  |\n"
            "| git_commit_reset_12 | 0 | N/A | N/A | N/A | N/A | git is not installed on this host |\n"
            "| base | 1 | 3.00 ms | 3.00 ms | 3.00 ms | 3.00 ms | interpreter=python3 |\n"
            "\n"
            "## Multi-agent density\n"
            "\n"
            "| Sessions | Wall clock | Throughput | RSS | Peak RSS |\n"
            "| ---: | ---: | ---: | ---: | ---: |\n"
            "| 4 | 2.50 ms | 1600.00 sessions/s | 19.25 MiB | 20.12 MiB |\n") +
        kTail;
    EXPECT_EQ(render_markdown(small_report()), expected);
}

TEST(Markdown, EmptyListsKeepTheirTableHeads) {
    BenchReport r;
    r.host = {"linux", "x86_64", "c", 1, 1, "h", "k", "N/A", "N/A", "N/A", "N/A"};
    // The renderer must not read the field its own result is stored in, or rendering a second time
    // would nest the old text in the new.
    r.markdown = "must not show";
    const std::string md = render_markdown(r);
    // A separator row followed at once by a blank line and the next heading shows a table head
    // with no rows under it.
    EXPECT_NE(md.find("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n\n## Raw measurements\n"),
              std::string::npos);
    EXPECT_NE(md.find("| ---: | ---: | ---: | ---: | ---: |\n\nSpeedup = "), std::string::npos);
    EXPECT_EQ(md.find("must not show"), std::string::npos);
    EXPECT_EQ(md.find(kProfileHint), std::string::npos);
    EXPECT_TRUE(md.ends_with(kTail));
}

// The numbers must read back to the same double: 0.1 stays short, 0.30000000000000004 keeps its 17
// digits, and whole values keep their .0. JSON has no infinity, so an infinite throughput becomes
// null, as an empty note does.
TEST(Json, RecordsInDeclarationOrder) {
    Comparison c =
        compare("Cand vs slow", measurement("cand", {200}, std::nullopt), measurement("slow", {100}, std::nullopt));
    EXPECT_EQ(c.serialize(),
              "{\n"
              "  \"benchmark\": \"Cand vs slow\",\n"
              "  \"candidate\": \"cand\",\n"
              "  \"baseline\": \"slow\",\n"
              "  \"candidate_median_us\": 200,\n"
              "  \"baseline_median_us\": 100,\n"
              "  \"candidate_p95_us\": 200,\n"
              "  \"baseline_p95_us\": 100,\n"
              "  \"speedup\": 0.5,\n"
              "  \"pct_faster\": -100.0,\n"
              "  \"pct_time_saved\": -100.0,\n"
              "  \"note\": null\n"
              "}");
    DensityResult d{4, 2500, 2.5, std::numeric_limits<double>::infinity(), 0.1, 0.30000000000000004};
    EXPECT_EQ(d.serialize(),
              "{\n"
              "  \"sessions\": 4,\n"
              "  \"wall_us\": 2500,\n"
              "  \"wall_ms\": 2.5,\n"
              "  \"throughput_sps\": null,\n"
              "  \"rss_mib\": 0.1,\n"
              "  \"peak_rss_mib\": 0.30000000000000004\n"
              "}");
}

TEST(Json, WholeReportKeysAndMarkdownMember) {
    BenchReport r = small_report();
    // Rendering has to come before serialize, or the markdown member would not carry the text.
    r.markdown = render_markdown(r);
    // The parsed object has to keep the order of the document. One that sorts its keys would put
    // binary before generated_unix_ms and hide the order under test.
    const auto j = OrderedJson::parse(r.serialize());
    std::vector<std::string> keys, host_keys, measurement_keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    for (const auto& [k, v] : j["host"].items()) host_keys.push_back(k);
    // Index 1 has no statistics, so this also shows that empty ones are written as null and their
    // keys not left out.
    for (const auto& [k, v] : j["measurements"][1].items()) measurement_keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"generated_unix_ms", "binary", "profile_hint", "quick", "host",
                                              "measurements", "comparisons", "density", "markdown"}));
    EXPECT_EQ(host_keys, (std::vector<std::string>{"os", "arch", "cpu_model", "cpu_count", "memory_mib", "hostname",
                                                   "kernel", "docker", "git", "python", "chrome"}));
    EXPECT_EQ(measurement_keys, (std::vector<std::string>{"name", "unit", "samples", "median_us", "p95_us", "min_us",
                                                          "max_us", "available", "note"}));
    EXPECT_EQ(j["profile_hint"], "Run against a --release build for public numbers");
    EXPECT_TRUE(j["measurements"][1]["median_us"].is_null());
    EXPECT_EQ(j["measurements"][1]["available"], false);
    EXPECT_EQ(j["markdown"], r.markdown);
    EXPECT_EQ(j["host"]["hostname"], "box");
    // Two spaces per level and ": " between key and value.
    EXPECT_NE(r.serialize().find("\n  \"host\": {\n    \"os\": \"linux\",\n"), std::string::npos);
    BenchReport empty;
    // An empty list is written as [] on one line, not opened and closed on two.
    EXPECT_NE(empty.serialize().find("\"measurements\": [],"), std::string::npos);
}

}  // namespace
}  // namespace halvenor::bench
