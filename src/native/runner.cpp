// Native command runs: the policy check and the result record around the one child runner.
#include "native/runner.h"

#include "platform/utf8.h"

namespace halvenor {

OrderedJson NativeRunResult::to_direct() const {
    return {{"program", program},    {"args", args},           {"status", status},      {"stdout", stdout_text},
            {"stderr", stderr_text}, {"timed_out", timed_out}, {"truncated", truncated}};
}
Json NativeRunResult::to_value() const { return Json(to_direct()); }

}  // namespace halvenor

namespace halvenor::native {

namespace asio = boost::asio;

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string command_name(std::string_view program) {
    std::string_view s = program;
    while (!s.empty() && is_sep(s.back())) s.remove_suffix(1);
    std::size_t cut = s.size();
    while (cut > 0 && !is_sep(s[cut - 1])) --cut;
    std::string_view last = s.substr(cut);
    std::string name(last.empty() || last == ".." ? program : last);
    while (ends_with(name, ".exe")) name.resize(name.size() - 4);
    while (ends_with(name, ".EXE")) name.resize(name.size() - 4);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

Result<void> check_program(const std::string& program, const NativePolicy& policy) {
    if (program.find('\0') != std::string::npos) return fail(KernelError::invalid_argument("program contains NUL"));
    const std::string name = command_name(program);
    for (const auto& d : policy.denied_commands)
        if (command_name(d) == name) return fail(KernelError::policy_violation("command '" + name + "' is denied"));
    bool admitted = false;
    for (const auto& a : policy.allowed_commands)
        if (a == "*" || command_name(a) == name) {
            admitted = true;
            break;
        }
    if (!admitted) return fail(KernelError::policy_violation("command '" + name + "' is not on the allowlist"));
    // Only bare names run: a path could name a binary that a session wrote itself.
    if (program.find_first_of("/\\") != std::string::npos)
        return fail(KernelError::policy_violation("command '" + program + "' must be a bare name, without a path"));
    return {};
}

std::vector<std::pair<std::string, std::string>> child_environment(const std::filesystem::path& workspace,
                                                                   const Getenv& host_env) {
    const std::string ws = workspace.string();
    std::vector<std::pair<std::string, std::string>> env = {
        {"HALVENOR_WORKSPACE", ws}, {"HOME", ws}, {"TMP", ws}, {"TEMP", ws}, {"TMPDIR", ws}, {"LANG", "C"},
    };
    if (const auto root = platform::host_text(host_env, "SystemRoot")) {
        env.emplace_back("SystemRoot", *root);
        env.emplace_back("windir", *root);
    }
    std::string path;
    if (auto p = platform::host_text(host_env, "PATH")) path = platform::absolute_path_entries(*p);
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    env.emplace_back("PATH", path);
    if (platform::host_text(host_env, "PATHEXT")) env.emplace_back("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    if (auto spec = platform::host_text(host_env, "ComSpec")) env.emplace_back("ComSpec", *spec);
    return env;
}

asio::awaitable<Captured> read_stdout_capped(int fd, std::uint64_t cap) { return platform::read_capped(fd, cap); }
asio::awaitable<Captured> read_stderr_capped(int fd, std::uint64_t cap) { return platform::read_capped(fd, cap); }

asio::awaitable<Result<NativeRunResult>> run(RunSpec spec) {
    if (auto ok = check_program(spec.program, spec.policy); !ok) co_return fail(ok.error());
    std::uint64_t timeout_ms = spec.timeout_ms.value_or(spec.policy.timeout_ms);
    if (timeout_ms == 0) timeout_ms = 1;

    platform::ChildRun child;
    child.spawn.program = spec.program;
    child.spawn.args = spec.args;
    child.spawn.cwd = spec.workspace;
    child.spawn.env = child_environment(spec.workspace, platform::host_environment());
    child.spawn.confinement = platform::system_confinement();
    child.spawn.confinement->read_write.push_back(spec.workspace);
    child.timeout_ms = timeout_ms;
    child.stdout_cap = spec.policy.max_stdout_bytes;
    child.stderr_cap = spec.policy.max_stderr_bytes;
    auto outcome = co_await platform::run_child(std::move(child));
    if (!outcome) {
        if (outcome.error().kind == platform::ChildFailure::Kind::Wait)
            co_return fail(KernelError::io_errno(outcome.error().error));
        co_return fail(KernelError::other(outcome.error().text));
    }
    if (outcome->ending != platform::ChildOutcome::Ending::Exited) co_return fail(KernelError::timeout(timeout_ms));

    NativeRunResult result;
    result.program = std::move(spec.program);
    result.args = std::move(spec.args);
    result.status = outcome->status;
    result.stdout_text = platform::utf8_lossy(outcome->out.bytes);
    result.stderr_text = platform::utf8_lossy(outcome->err.bytes);
    result.timed_out = false;
    result.truncated = outcome->out.truncated || outcome->err.truncated;
    co_return result;
}

}  // namespace halvenor::native
