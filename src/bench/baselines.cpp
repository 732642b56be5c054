// Host programs doing the candidates' jobs. Only the baseline work is timed: the corpus is written,
// the repository set up and the image pulled before the first clock starts. A missing host program
// makes its measurement unavailable with a note; a program that misbehaves ends the run.
#include "bench/bench.h"
#include "bench/child.h"
#include "bench/corpus.h"
#include "bench/probe.h"
#include "platform/utf8.h"

namespace halvenor::bench {

namespace fs = std::filesystem;

// After n rounds a holds fib(n), so the script prints 317811 for 28, the number native_script_fib
// looks for. The same argument and result are used for the WebAssembly module, which keeps the two
// measurements comparable.
const std::string_view kFibScript =
    "\ndef fib(n):\n    a, b = 0, 1\n    for _ in range(n):\n        a, b = b, a + b\n    print(a)\nfib(28)\n";

namespace {

// No Windows command interpreter here: the shell baseline is the POSIX shell.
constexpr const char* kShell = "/bin/sh";
constexpr const char* kShellFailed = "native shell spawn failed";
constexpr const char* kNoContainerRuntime = "Docker/Podman is not installed or the daemon is unavailable";
constexpr const char* kNoGit = "git is not installed on this host";
constexpr const char* kNoInterpreter = "neither python3 nor a POSIX shell is available";
constexpr const char* kStartupFailed = "native script startup probe failed";
// Given to git as both author and committer date, so commits do not depend on the clock of the
// host.
constexpr const char* kGitDate = "2026-01-01T00:00:00";
// The .invalid top-level domain is reserved, so this address can belong to nobody.
constexpr const char* kGitEmail = "bench@halvenor.invalid";

// Runs body samples + 1 times and keeps all times but the first: with samples = 5, r goes from 0
// to 5 and five values come back. The first failing step ends the loop and its error replaces the
// times already collected. Everything body does is timed, its own checks included, so setup
// belongs before the call.
template <class Body>
Result<std::vector<std::uint64_t>> timed_iterations(std::uint64_t samples, Body body) {
    std::vector<std::uint64_t> kept;
    for (std::uint64_t r = 0; r <= samples; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (auto step = body(r); !step) return fail(step.error());
        const std::uint64_t us = micros_since(start);
        // Round 0 warms file caches and the like; its time is dropped, but a failure in it still
        // counts.
        if (r > 0) kept.push_back(us);
    }
    return kept;
}

// Joins with single spaces and no quoting. The result is meant for error messages, not for running
// as a command.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

}  // namespace

// The shell is asked to do nothing, so the time is that of starting a process, waiting for it and
// collecting its result.
Result<Measurement> native_shell_spawn(std::uint64_t samples) {
    auto kept = timed_iterations(samples, [](std::uint64_t) -> Result<void> {
        auto out = run_child(plain_child(kShell, {"-c", "true"}));
        if (!out) return fail(out.error());
        if (out->status != 0) return fail(KernelError::other(kShellFailed));
        return {};
    });
    if (!kept) return fail(kept.error());
    return measurement("native_shell_spawn", std::move(*kept), std::nullopt);
}

// Has its own loop instead of timed_iterations because there are two ways to stop: a child that
// cannot be run is an error, while a container that exits with a non-zero status only makes the
// measurement unavailable.
Result<Measurement> docker_alpine_true(std::uint64_t samples) {
    const char* id = "docker_alpine_true";
    auto rt = container_runtime();
    if (!rt) return unavailable_measurement(id, kNoContainerRuntime);
    // The runtime's own arguments stay in front, and the subcommand is appended after them.
    ChildSpec pull{rt->program, rt->args, {}, {}, false, true};
    pull.args.insert(pull.args.end(), {"pull", "alpine"});
    auto pulled = run_child(pull);
    // Before the clock starts, a failed launch and a failed pull both end as an unavailable
    // measurement, so a host without network access does not stop the suite.
    if (!pulled) return unavailable_measurement(id, rt->label + " pull alpine failed: " + pulled.error().text());
    if (pulled->status != 0)
        return unavailable_measurement(id, rt->label + " pull alpine failed; image is not available locally");
    ChildSpec run = plain_child(rt->program, rt->args);
    // With --rm each container is removed after it exits, so the rounds leave no stopped
    // containers behind.
    run.args.insert(run.args.end(), {"run", "--rm", "alpine", "true"});
    std::vector<std::uint64_t> kept;
    for (std::uint64_t r = 0; r <= samples; ++r) {
        const auto start = std::chrono::steady_clock::now();
        auto out = run_child(run);
        if (!out) return fail(out.error());
        // The time is taken before the status is looked at, and round 0 is dropped as in
        // timed_iterations.
        const std::uint64_t us = micros_since(start);
        if (out->status != 0)
            return unavailable_measurement(id, rt->label + " run --rm alpine true failed after the image was pulled");
        if (r > 0) kept.push_back(us);
    }
    return measurement(id, std::move(kept), "runtime=" + rt->label);
}

// Measures backup, change and restore with plain directory copies, the counterpart of
// vfs_snapshot_rollback. A round ends with work equal to the backup taken at its start, so every
// round begins from the same corpus.
Result<Measurement> native_dir_copy_restore(const fs::path& data_dir, std::uint64_t n, const std::string& suffix,
                                            std::uint64_t changed, std::uint64_t samples) {
    const fs::path base = data_dir / ("native-copy-" + std::to_string(n) + suffix);
    const fs::path work = base / "workspace";
    const fs::path backup = base / "backup";
    // Clears what an earlier run left, so that the corpus is the only content.
    remove_tree(base);
    if (auto w = write_corpus_dir(work, n); !w) return fail(w.error());
    auto kept = timed_iterations(samples, [&](std::uint64_t) -> Result<void> {
        // The old backup goes first, so files from the previous round cannot mix with the new
        // copy. This removal is part of the timed work; in round 0 there is nothing to remove.
        remove_tree(backup);
        if (auto c = copy_tree(work, backup); !c) return c;
        if (auto w = rewrite_dir_files(work, changed); !w) return w;
        // The workspace is removed before copying back, so the result holds exactly the files of
        // the backup and nothing added since.
        remove_tree(work);
        return copy_tree(backup, work);
    });
    if (!kept) return fail(kept.error());
    return measurement("native_dir_copy_restore_" + std::to_string(n) + suffix, std::move(*kept), std::nullopt);
}

// Runs one git command in dir and turns a non-zero exit into an error that holds the arguments and
// git's error output, such as "git reset --hard HEAD failed: ...". The output is converted
// leniently because it need not be valid UTF-8.
Result<void> git(const fs::path& dir, const std::vector<std::string>& args) {
    ChildSpec spec{"git", args, dir, {{"GIT_AUTHOR_DATE", kGitDate}, {"GIT_COMMITTER_DATE", kGitDate}}, true, true};
    auto out = run_child(spec);
    if (!out) return fail(out.error());
    if (out->status != 0)
        return fail(KernelError::other("git " + join(args) + " failed: " + platform::utf8_lossy(out->err)));
    return {};
}

// Does the same job as native_dir_copy_restore with a commit as the backup and a hard reset as the
// restore. Each round starts four git processes, and their start-up is part of the time.
Result<Measurement> git_commit_reset(const fs::path& data_dir, std::uint64_t n, const std::string& suffix,
                                     std::uint64_t changed, std::uint64_t samples) {
    const std::string id = "git_commit_reset_" + std::to_string(n) + suffix;
    if (!which("git")) return unavailable_measurement(id, kNoGit);
    const fs::path dir = data_dir / ("git-snap-" + std::to_string(n) + suffix);
    remove_tree(dir);
    if (auto w = write_corpus_dir(dir, n); !w) return fail(w.error());
    // The order matters: init creates the repository, the two config calls store an identity in it
    // so that commit works without a global one, and the last two commit the corpus as the first
    // HEAD.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"init"},
                                                 {"config", "user.email", kGitEmail},
                                                 {"config", "user.name", "halvenor-bench"},
                                                 {"add", "-A"},
                                                 {"commit", "-m", "baseline"}}) {
        if (auto g = git(dir, args); !g) return fail(g.error());
    }
    auto kept = timed_iterations(samples, [&](std::uint64_t r) -> Result<void> {
        if (auto g = git(dir, {"add", "-A"}); !g) return g;
        // After a reset the tree equals HEAD, so add stages nothing and a plain commit would exit
        // with an error; --allow-empty lets each round make its commit.
        if (auto g = git(dir, {"commit", "--allow-empty", "-m", "snap-" + std::to_string(r)}); !g) return g;
        if (auto w = rewrite_dir_files(dir, changed); !w) return w;
        // The reset restores tracked files only; the clean that follows removes untracked files
        // and directories.
        if (auto g = git(dir, {"reset", "--hard", "HEAD"}); !g) return g;
        return git(dir, {"clean", "-fd"});
    });
    if (!kept) return fail(kept.error());
    return measurement(id, std::move(*kept), std::nullopt);
}

// Looks the names up in order and starts none of them. The py launcher needs -3 ahead of any other
// argument to select Python 3.
std::optional<Interpreter> choose_interpreter() {
    if (which("python3")) return Interpreter{"python3", {}};
    if (which("python")) return Interpreter{"python", {}};
    if (which("py")) return Interpreter{"py", {"-3"}};
    return std::nullopt;
}

Result<Measurement> native_script_fib(std::uint64_t samples) {
    const char* id = "native_script_fib";
    auto interp = choose_interpreter();
    if (!interp) return unavailable_measurement(id, kNoInterpreter);
    ChildSpec spec{interp->program, interp->args, {}, {}, true, true};
    // Appended after the interpreter's own arguments, giving for example py -3 -c and then the
    // script text.
    spec.args.insert(spec.args.end(), {"-c", std::string(kFibScript)});
    auto kept = timed_iterations(samples, [&](std::uint64_t) -> Result<void> {
        auto out = run_child(spec);
        if (!out) return fail(out.error());
        if (out->status != 0)
            return fail(KernelError::other("native fib script failed: " + platform::utf8_lossy(out->err)));
        const std::string text = platform::utf8_lossy(out->out);
        // Searches for the number instead of comparing the whole text, so the line ending print
        // adds does not matter.
        if (text.find("317811") == std::string::npos)
            return fail(KernelError::other("native fib script produced unexpected output: " + text));
        return {};
    });
    if (!kept) return fail(kept.error());
    return measurement(id, std::move(*kept), "interpreter=" + interp->program);
}

// The script is a bare pass, so the time is that of starting and ending the interpreter;
// native_script_fib adds the calculation to this.
Result<Measurement> native_script_startup(std::uint64_t samples) {
    const char* id = "native_script_startup";
    auto interp = choose_interpreter();
    if (!interp) return unavailable_measurement(id, kNoInterpreter);
    ChildSpec spec = plain_child(interp->program, interp->args);
    spec.args.insert(spec.args.end(), {"-c", "pass"});
    auto kept = timed_iterations(samples, [&](std::uint64_t) -> Result<void> {
        auto out = run_child(spec);
        if (!out) return fail(out.error());
        if (out->status != 0) return fail(KernelError::other(kStartupFailed));
        return {};
    });
    if (!kept) return fail(kept.error());
    return measurement(id, std::move(*kept), "interpreter=" + interp->program);
}

}  // namespace halvenor::bench
