#pragma once
// The benchmark's records, their statistics and both renderings. Every record keeps its fields in
// declaration order, which is also the key order of its JSON form; durations are whole
// microseconds and an absent optional value is JSON null. Everything here is pure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace halvenor::bench {

struct Measurement {
    std::string name;
    std::string unit = "microseconds";
    std::uint64_t samples = 0;
    std::optional<std::uint64_t> median_us;
    std::optional<std::uint64_t> p95_us;
    std::optional<std::uint64_t> min_us;
    std::optional<std::uint64_t> max_us;
    bool available = true;
    std::optional<std::string> note;

    OrderedJson to_direct() const;
};

struct Comparison {
    std::string benchmark;
    std::string candidate;
    std::string baseline;
    std::optional<std::uint64_t> candidate_median_us;
    std::optional<std::uint64_t> baseline_median_us;
    std::optional<std::uint64_t> candidate_p95_us;
    std::optional<std::uint64_t> baseline_p95_us;
    std::optional<double> speedup;
    std::optional<double> pct_faster;
    std::optional<double> pct_time_saved;
    std::optional<std::string> note;

    OrderedJson to_direct() const;
    std::string serialize() const;
};

struct DensityResult {
    std::uint64_t sessions = 0;
    std::uint64_t wall_us = 0;
    double wall_ms = 0;
    double throughput_sps = 0;
    double rss_mib = 0;
    double peak_rss_mib = 0;

    OrderedJson to_direct() const;
    std::string serialize() const;
};

struct HostInfo {
    std::string os;
    std::string arch;
    std::string cpu_model;
    std::uint64_t cpu_count = 1;
    std::uint64_t memory_mib = 0;
    std::string hostname;
    std::string kernel;
    std::string docker;
    std::string git;
    std::string python;
    std::string chrome;

    OrderedJson to_direct() const;
};

inline constexpr const char* kProfileHint = "Run against a --release build for public numbers";

struct BenchReport {
    std::uint64_t generated_unix_ms = 0;
    std::string binary;
    std::string profile_hint = kProfileHint;
    bool quick = false;
    HostInfo host;
    std::vector<Measurement> measurements;
    std::vector<Comparison> comparisons;
    std::vector<DensityResult> density;
    std::string markdown;

    OrderedJson to_direct() const;
    // Pretty JSON, two spaces per level, no final newline.
    std::string serialize() const;
};

// Nearest-rank statistics of the samples (consumed); an empty series has none.
Measurement measurement(std::string name, std::vector<std::uint64_t> samples, std::optional<std::string> note);
Measurement unavailable_measurement(std::string name, std::string note);
Comparison compare(std::string title, const Measurement& candidate, const Measurement& baseline);
// One duration cell of the Markdown tables.
std::string format_duration(std::optional<std::uint64_t> us);
// The report as Markdown; its own markdown member, profile_hint and hostname are not shown.
std::string render_markdown(const BenchReport& report);

}  // namespace halvenor::bench
