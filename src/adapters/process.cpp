// Adapter process runs: the adapter's environment and completion watches around the one child
// runner.
#include "adapters/process.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "platform/child_runner.h"
#include "platform/utf8.h"

namespace halvenor::adapters {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Besides the fixed entries, only PATH and the names listed below are taken from host_env, and a
// name it has no text for is left out. HOME and the temporary directories all point at run_dir, so
// files put there by default stay with the run.
std::vector<std::pair<std::string, std::string>> adapter_environment(const fs::path& run_dir, const Getenv& host_env) {
    const std::string dir = run_dir.string();
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", dir}, {"TMP", dir}, {"TEMP", dir}, {"TMPDIR", dir}, {"LANG", "C"}, {"HALVENOR_ADAPTER_CWD", dir},
    };
    if (auto p = platform::host_text(host_env, "PATH")) {
        std::string path = platform::absolute_path_entries(*p);
        // With no entry left, PATH is omitted instead of set empty; adapter_confinement then finds
        // no PATH and adds no file for a program given by its bare name.
        if (!path.empty()) env.emplace_back("PATH", std::move(path));
    }
    for (const char* name :
         {"SystemRoot", "windir", "PATHEXT", "ComSpec", "LOCALAPPDATA", "PROGRAMFILES", "ProgramFiles", "USERPROFILE"})
        if (auto v = platform::host_text(host_env, name)) env.emplace_back(name, *v);
    return env;
}

bool dom_dump_done(std::string_view out) {
    static constexpr std::string_view tag = "</html>";
    if (out.size() < tag.size()) return false;
    // The bound keeps out[i + j] in range: for the 10 bytes of "ab</HTML>" and a newline, i runs
    // from 0 to 3 and matches at 2. Each call scans from the start, so a tag that arrived in two
    // pieces is found once it is whole.
    for (std::size_t i = 0; i + tag.size() <= out.size(); ++i) {
        std::size_t j = 0;
        for (; j < tag.size(); ++j) {
            char c = out[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != tag[j]) break;
        }
        if (j == tag.size()) return true;
    }
    return false;
}

// Needs at least two calls with the same vector: sizes 0, 1200, 5000, 5000 on successive ticks
// give false, false, false, true.
bool output_files_done(const OutputFiles& watch, std::vector<std::optional<std::uint64_t>>& remembered) {
    remembered.resize(watch.paths.size());
    for (std::size_t i = 0; i < watch.paths.size(); ++i) {
        struct stat st {};
        if (::stat(watch.paths[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            // Forgetting the size makes a file that vanishes and returns at its old size wait for
            // another tick.
            remembered[i].reset();
            continue;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // An empty optional equals no size, so a first sighting does not count. One settled path
        // is enough; the entries after it keep their older sizes.
        if (size > 0 && remembered[i] == size) return true;
        remembered[i] = size;
    }
    return false;
}

platform::Confinement adapter_confinement(const AdapterCommand& command,
                                          const std::vector<std::pair<std::string, std::string>>& env) {
    auto c = platform::system_confinement();
    c.read_write.push_back(command.run_dir);
    // The program itself, wherever it is installed (a custom tool may live outside the system's
    // trees); not the directory around it.
    std::optional<std::string> program;
    // A name with a slash is used as a path; a bare name is looked up in the PATH of the child's
    // own environment. If nothing is found, no entry is added and no error is raised here.
    if (command.program.find('/') != std::string::npos) {
        program = command.program;
    } else {
        for (const auto& [k, v] : env)
            if (k == "PATH") program = platform::find_in_path(command.program, v);
    }
    if (program) c.read_exec.push_back(*program);
    c.all_of_proc_without_private = true;
    c.proc_writable = command.own_user_namespaces;
    return c;
}

std::string diagnosis(std::string_view stderr_bytes, std::string_view stdout_bytes) {
    const bool silent = stderr_bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!silent) return platform::utf8_lossy(stderr_bytes);
    // The min keeps the start from going below zero: 10000 bytes start at 5904, 300 bytes at 0,
    // which keeps them all.
    std::string_view tail = stdout_bytes.substr(stdout_bytes.size() - std::min(stdout_bytes.size(), kErrorTailBytes));
    // Start the tail at a line, or at least at a character, not inside one.
    if (tail.size() < stdout_bytes.size()) {
        // If the first newline is the tail's last byte, cutting after it would leave nothing, so
        // the partial line stays and only UTF-8 continuation bytes at its front are dropped.
        if (auto nl = tail.find('\n'); nl != std::string_view::npos && nl + 1 < tail.size())
            tail.remove_prefix(nl + 1);
        while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
    }
    return platform::utf8_lossy(tail);
}

// Both arguments are held by value because the coroutine can be suspended at run_child and still
// reads command afterwards.
asio::awaitable<Result<ProcessOutput>> run_adapter_process(AdapterCommand command,
                                                           std::optional<CompletionWatch> watch) {
    platform::ChildRun child;
    child.spawn.program = command.program;
    child.spawn.args = command.args;
    child.spawn.cwd = command.run_dir;
    child.spawn.env = adapter_environment(command.run_dir, platform::host_environment());
    // The environment must be filled in first: the confinement takes PATH from it.
    child.spawn.confinement = adapter_confinement(command, child.spawn.env);
    child.spawn.network = platform::PrivateNetwork{command.proxy_port};
    child.on_listener = command.proxy_listener;
    child.timeout_ms = command.timeout_ms;
    child.stdout_cap = command.stdout_cap;
    child.stderr_cap = command.stderr_cap;
    if (watch) {
        child.watch_tick = std::chrono::milliseconds(kWatchTickMs);
        child.done_grace = std::chrono::milliseconds(kCompletionGraceMs);
        // The DOM check reads the output passed to it. The file check ignores that and keeps its
        // sizes inside the mutable lambda, so they last from tick to tick and belong to this run
        // alone.
        if (std::holds_alternative<DomDump>(*watch))
            child.done = dom_dump_done;
        else
            child.done = [files = std::get<OutputFiles>(*watch),
                          remembered = std::vector<std::optional<std::uint64_t>>()](std::string_view) mutable {
                return output_files_done(files, remembered);
            };
    }
    auto outcome = co_await platform::run_child(std::move(child));
    if (!outcome) {
        if (outcome.error().kind == platform::ChildFailure::Kind::Wait)
            co_return fail(KernelError::io_errno(outcome.error().error));
        co_return fail(KernelError::other(outcome.error().text));
    }
    if (outcome->ending == platform::ChildOutcome::Ending::Deadline)
        co_return fail(KernelError::timeout(command.timeout_ms));
    // The status counts only when the program exited by itself. An ending that is neither this nor
    // the deadline goes on to the success below and is reported as status 0.
    if (outcome->ending == platform::ChildOutcome::Ending::Exited && outcome->status != 0)
        co_return fail(KernelError::other("adapter exited with status " + std::to_string(outcome->status) + ": " +
                                          diagnosis(outcome->err.bytes, outcome->out.bytes)));
    ProcessOutput out;
    out.stdout_text = platform::utf8_lossy(outcome->out.bytes);
    out.stderr_text = platform::utf8_lossy(outcome->err.bytes);
    out.status = 0;
    co_return out;
}

asio::awaitable<Result<ProcessOutput>> execute(AdapterCommand command) {
    return run_adapter_process(std::move(command), std::nullopt);
}

}  // namespace halvenor::adapters
