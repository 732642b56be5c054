// Statistics take the nearest rank and never interpolate. Ratios exist only when both medians are
// present and non-zero. The Markdown text is built line by line, every line ending in "\n"; names
// and notes go in as they are.
#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace halvenor::bench {

namespace {

// An absent value becomes JSON null. So does a floating-point value that is infinite or not a
// number, as JSON has no notation for either; the `if constexpr` keeps that test away from strings
// and integers.
template <class T>
OrderedJson opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(*v)) return nullptr;
    }
    return *v;
}

// The same rule as opt, for doubles that are always present.
OrderedJson finite(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }

// Turns a fraction into a zero-based index of a sorted list. For ten samples, 0.95 gives ceil(9.5)
// = 10 and so index 9; for four, 0.5 gives rank 2 and index 1, the lower of the two middle values.
// `n` must not be 0, since n - 1 would wrap around; measurement checks for that first.
std::size_t rank_index(double fraction, std::size_t n) {
    const double rank = std::ceil(fraction * static_cast<double>(n));
    const double index = std::clamp(rank - 1.0, 0.0, static_cast<double>(n - 1));
    return static_cast<std::size_t>(index);
}

// Text longer than 63 characters is cut off by snprintf, not written past the buffer. Non-finite
// values print as words such as "inf" here, although the JSON form of the same field is null.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The suffix belongs to a present value only, so a missing ratio reads "N/A" and not "N/Ax".
std::string ratio_cell(const std::optional<double>& v, int decimals, const char* suffix) {
    return v ? fixed(*v, decimals) + suffix : "N/A";
}

// Each entry is a complete Markdown bullet made of adjacent literals that the compiler joins. The
// comma ends a bullet: leaving one out would silently merge two of them. The text is fixed and
// does not adapt to the rows of a given report, so it has to be kept in step with what the
// benchmarks do.
constexpr const char* kMethodology[] = {
    "- Warm session startup creates an isolated Halvenor session inside an already-booted kernel. Cold CLI startup "
    "includes process spawn, kernel boot, and the first VFS write.",
    "- Native shell baseline is `sh -c true` on Unix and `cmd /C exit 0` on Windows.",
    "- Snapshot comparisons time snapshot/backup + modify + rollback/restore on the same mixed-size corpus. The "
    "all-files rows rewrite every file. The 5-changed rows rewrite five files so diff-based rollback can skip the "
    "rest. Directory copy and Git still restore the whole tree.",
    "- Wasm compute is in-process. The native script baseline is a fresh `python3`/`python`/`sh` subprocess running "
    "the same iterative Fibonacci(28), so it includes interpreter startup.",
    "- Snapshot engine uses content-addressed blobs, metadata-only manifests, and diff-based rollback that rewrites "
    "only changed, added, or deleted files.",
    "- Docker/Podman baseline pre-pulls `alpine` and then times `run --rm alpine true`. The row is N/A when no "
    "container runtime can start.",
    "- Chrome rows are N/A when those tools are missing. Browser timings are end-to-end adapter latency on a local "
    "VFS HTML+JS page.",
};

}  // namespace

// The keys are the same whether or not the measurement has data: missing times and a missing note
// appear as null, so a reader can tell "no value" from a real 0.
OrderedJson Measurement::to_direct() const {
    OrderedJson j = OrderedJson::object();
    j["name"] = name;
    j["unit"] = unit;
    j["samples"] = samples;
    j["median_us"] = opt(median_us);
    j["p95_us"] = opt(p95_us);
    j["min_us"] = opt(min_us);
    j["max_us"] = opt(max_us);
    j["available"] = available;
    j["note"] = opt(note);
    return j;
}

// The three ratios are null whenever compare had no usable pair of medians.
OrderedJson Comparison::to_direct() const {
    OrderedJson j = OrderedJson::object();
    j["benchmark"] = benchmark;
    j["candidate"] = candidate;
    j["baseline"] = baseline;
    j["candidate_median_us"] = opt(candidate_median_us);
    j["baseline_median_us"] = opt(baseline_median_us);
    j["candidate_p95_us"] = opt(candidate_p95_us);
    j["baseline_p95_us"] = opt(baseline_p95_us);
    j["speedup"] = opt(speedup);
    j["pct_faster"] = opt(pct_faster);
    j["pct_time_saved"] = opt(pct_time_saved);
    j["note"] = opt(note);
    return j;
}

std::string Comparison::serialize() const { return json_pretty(to_direct()); }

OrderedJson DensityResult::to_direct() const {
    OrderedJson j = OrderedJson::object();
    j["sessions"] = sessions;
    // An integer needs no finiteness check, unlike the doubles that follow.
    j["wall_us"] = wall_us;
    j["wall_ms"] = finite(wall_ms);
    j["throughput_sps"] = finite(throughput_sps);
    j["rss_mib"] = finite(rss_mib);
    j["peak_rss_mib"] = finite(peak_rss_mib);
    return j;
}

std::string DensityResult::serialize() const { return json_pretty(to_direct()); }

OrderedJson HostInfo::to_direct() const {
    OrderedJson j = OrderedJson::object();
    j["os"] = os;
    j["arch"] = arch;
    j["cpu_model"] = cpu_model;
    j["cpu_count"] = cpu_count;
    j["memory_mib"] = memory_mib;
    j["hostname"] = hostname;
    j["kernel"] = kernel;
    j["docker"] = docker;
    j["git"] = git;
    j["python"] = python;
    j["chrome"] = chrome;
    return j;
}

// Nests the to_direct form of every part, so a field added to one of them shows up here without
// further change. The lists are set to empty arrays first, so that a report without entries holds
// [] and not null.
OrderedJson BenchReport::to_direct() const {
    OrderedJson j = OrderedJson::object();
    j["generated_unix_ms"] = generated_unix_ms;
    j["binary"] = binary;
    j["profile_hint"] = profile_hint;
    j["quick"] = quick;
    j["host"] = host.to_direct();
    j["measurements"] = OrderedJson::array();
    for (const auto& m : measurements) j["measurements"].push_back(m.to_direct());
    j["comparisons"] = OrderedJson::array();
    for (const auto& c : comparisons) j["comparisons"].push_back(c.to_direct());
    j["density"] = OrderedJson::array();
    for (const auto& d : density) j["density"].push_back(d.to_direct());
    j["markdown"] = markdown;
    return j;
}

std::string BenchReport::serialize() const { return json_pretty(to_direct()); }

// `samples` is taken by value because it is sorted here, which leaves a caller's own vector in its
// order. From {40, 10, 30, 20} come median 20, p95 40, minimum 10 and maximum 40. An empty list
// sets the count to 0 and no times, which later print as "N/A".
Measurement measurement(std::string name, std::vector<std::uint64_t> samples, std::optional<std::string> note) {
    Measurement m;
    m.name = std::move(name);
    m.samples = samples.size();
    m.note = std::move(note);
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        const std::size_t n = samples.size();
        m.median_us = samples[rank_index(0.5, n)];
        m.p95_us = samples[rank_index(0.95, n)];
        m.min_us = samples.front();
        m.max_us = samples.back();
    }
    return m;
}

Measurement unavailable_measurement(std::string name, std::string note) {
    Measurement m;
    m.name = std::move(name);
    m.available = false;
    m.note = std::move(note);
    return m;
}

// A candidate median of 50 against a baseline of 200 gives a speedup of 4 and 75 % faster; 200
// against 100 gives 0.5 and -100 %. The percentage is relative to the baseline, so it stays below
// 100 however fast the candidate is, but has no such limit on the negative side.
Comparison compare(std::string title, const Measurement& c, const Measurement& b) {
    Comparison r;
    r.benchmark = std::move(title);
    r.candidate = c.name;
    r.baseline = b.name;
    r.candidate_median_us = c.median_us;
    r.baseline_median_us = b.median_us;
    r.candidate_p95_us = c.p95_us;
    r.baseline_p95_us = b.p95_us;
    // Either median at 0 µs rules out the ratios: both serve as a divisor, and a time below the
    // clock's resolution says nothing about proportion.
    if (c.median_us && b.median_us && *c.median_us != 0 && *b.median_us != 0) {
        const double cm = static_cast<double>(*c.median_us);
        const double bm = static_cast<double>(*b.median_us);
        r.speedup = bm / cm;
        r.pct_faster = (bm - cm) / bm * 100.0;
        // Both percentages come from one formula, so the two columns of the table are always
        // equal.
        r.pct_time_saved = r.pct_faster;
    }
    // The candidate's note takes precedence when both sides are unavailable. If both are
    // available, their own notes are not carried over.
    if (!c.available)
        r.note = c.note;
    else if (!b.available)
        r.note = b.note;
    return r;
}

// The unit is chosen before rounding: 999 gives "999 µs", 1,500 gives "1.50 ms" and 2,500,000
// gives "2.50 s", while 999,999 still counts as milliseconds and prints "1000.00 ms".
std::string format_duration(std::optional<std::uint64_t> us) {
    if (!us) return "N/A";
    const std::uint64_t v = *us;
    if (v < 1000) return std::to_string(v) + " \u00b5s";
    if (v < 1000000) return fixed(static_cast<double>(v) / 1000.0, 2) + " ms";
    return fixed(static_cast<double>(v) / 1000000.0, 2) + " s";
}

// Reads the report's data but not its `markdown` field, so the result can be stored there
// afterwards. Empty lists leave a table with its header and no rows.
std::string render_markdown(const BenchReport& r) {
    std::string md;
    auto line = [&](const std::string& text) {
        md += text;
        md += '\n';
    };
    const HostInfo& h = r.host;
    line("# Halvenor benchmark report");
    line("");
    line("- Generated unix ms: `" + std::to_string(r.generated_unix_ms) + "`");
    line("- Binary: `" + r.binary + "`");
    line(std::string("- Quick mode: `") + (r.quick ? "true" : "false") + "`");
    line("- Host: " + h.os + " " + h.arch + " | " + h.cpu_model + " | " + std::to_string(h.cpu_count) + " cores | " +
         std::to_string(h.memory_mib) + " MiB RAM | " + h.kernel);
    line("- Tools: docker=" + h.docker + ", git=" + h.git + ", python=" + h.python + ", chrome=" + h.chrome);
    line("");
    line("## Head-to-head comparison");
    line("");
    line(
        "| Benchmark | Candidate median | Baseline median | Candidate p95 | Baseline p95 | Speedup | % faster | % "
        "time saved |");
    // The colon on the right aligns a numeric column to the right. Header, separator and rows must
    // keep the same number of cells, here eight.
    line("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |");
    for (const auto& c : r.comparisons) {
        line("| " + c.benchmark + " | " + format_duration(c.candidate_median_us) + " | " +
             format_duration(c.baseline_median_us) + " | " + format_duration(c.candidate_p95_us) + " | " +
             format_duration(c.baseline_p95_us) + " | " + ratio_cell(c.speedup, 2, "x") + " | " +
             ratio_cell(c.pct_faster, 1, "%") + " | " + ratio_cell(c.pct_time_saved, 1, "%") + " |");
        // The note gets a row of its own below its comparison, with seven empty cells to fill the
        // table's width.
        if (c.note) line("| _" + *c.note + "_ |  |  |  |  |  |  |  |");
    }
    line("");
    line("## Raw measurements");
    line("");
    line("| Measurement | Samples | Median | p95 | Min | Max | Notes |");
    line("| --- | ---: | ---: | ---: | ---: | ---: | --- |");
    // Measurements without samples stay in the table with "N/A" for their times, and the note
    // column tells why if a note was given.
    for (const auto& m : r.measurements) {
        line("| " + m.name + " | " + std::to_string(m.samples) + " | " + format_duration(m.median_us) + " | " +
             format_duration(m.p95_us) + " | " + format_duration(m.min_us) + " | " + format_duration(m.max_us) + " | " +
             m.note.value_or("") + " |");
    }
    line("");
    line("## Multi-agent density");
    line("");
    line("| Sessions | Wall clock | Throughput | RSS | Peak RSS |");
    line("| ---: | ---: | ---: | ---: | ---: |");
    for (const auto& d : r.density) {
        // The wall clock is printed from `wall_ms` and always in milliseconds, without
        // format_duration, so that rows with different session counts compare directly.
        line("| " + std::to_string(d.sessions) + " | " + fixed(d.wall_ms, 2) + " ms | " + fixed(d.throughput_sps, 2) +
             " sessions/s | " + fixed(d.rss_mib, 2) + " MiB | " + fixed(d.peak_rss_mib, 2) + " MiB |");
    }
    line("");
    // Restates the formulas of compare in words; a change there has to be repeated here.
    line(
        "Speedup = baseline median / candidate median. "
        "% faster and % time saved = (baseline \u2212 candidate) / baseline \u00d7 100. "
        "Negative values mean the candidate took longer than the baseline.");
    line("");
    line("## Methodology notes");
    line("");
    for (const char* bullet : kMethodology) line(bullet);
    return md;
}

}  // namespace halvenor::bench
