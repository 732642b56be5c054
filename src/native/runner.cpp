// Native command runs. Everything of one run (its readers, the exit wait, the timers) executes
// on one strand, so reader state is never touched from two threads at once; the strand belongs to
// the caller's executor, so no runtime thread ever blocks on the child.
#include "native/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "platform/child_wait.h"
#include "platform/process.h"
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
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kChunk = 8192;

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Reader {
    Reader(asio::any_io_executor ex, int fd, std::uint64_t cap) : pipe(std::move(ex), fd), cap(cap) {}
    asio::posix::stream_descriptor pipe;
    std::uint64_t cap;
    Captured captured;
};

asio::awaitable<void> drain(std::shared_ptr<Reader> r) {
    char chunk[kChunk];
    for (;;) {
        auto [ec, n] = co_await r->pipe.async_read_some(asio::buffer(chunk), tuple_awaitable);
        if (n > 0) {
            const std::uint64_t kept = r->captured.bytes.size();
            if (kept < r->cap) {
                const std::uint64_t room = r->cap - kept;
                r->captured.bytes.append(chunk, std::min<std::uint64_t>(room, n));
                if (room < n) r->captured.truncated = true;
            } else {
                r->captured.truncated = true;
            }
        }
        if (ec) co_return;  // end of file, a read error, or the pipe closed after the grace period
    }
}

asio::awaitable<Captured> read_capped(int fd, std::uint64_t cap) {
    auto r = std::make_shared<Reader>(co_await asio::this_coro::executor, fd, cap);
    co_await drain(r);
    co_return std::move(r->captured);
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
    auto host = [&](const char* name) -> std::optional<std::string> {
        auto v = host_env(name);
        if (v && !platform::is_valid_utf8(*v)) return std::nullopt;
        return v;
    };
    std::vector<std::pair<std::string, std::string>> env = {
        {"HALVENOR_WORKSPACE", ws}, {"HOME", ws}, {"TMP", ws}, {"TEMP", ws}, {"TMPDIR", ws}, {"LANG", "C"},
    };
    const auto root = host("SystemRoot");
    if (root) {
        env.emplace_back("SystemRoot", *root);
        env.emplace_back("windir", *root);
    }
    std::string path;
    if (auto p = host("PATH")) {
        std::size_t start = 0;
        while (start <= p->size()) {
            std::size_t end = p->find(':', start);
            if (end == std::string::npos) end = p->size();
            const std::string dir = p->substr(start, end - start);
            if (!dir.empty() && dir.front() == '/') path += (path.empty() ? "" : ":") + dir;
            start = end + 1;
        }
    }
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    env.emplace_back("PATH", path);
    if (host("PATHEXT")) env.emplace_back("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    if (auto spec = host("ComSpec")) env.emplace_back("ComSpec", *spec);
    return env;
}

asio::awaitable<Captured> read_stdout_capped(int fd, std::uint64_t cap) { return read_capped(fd, cap); }
asio::awaitable<Captured> read_stderr_capped(int fd, std::uint64_t cap) { return read_capped(fd, cap); }

namespace {

// State of one run, shared by its tasks; touched only on the run's strand.
struct RunState {
    explicit RunState(asio::any_io_executor ex) : done(ex), timer(ex) {}
    std::shared_ptr<Reader> out, err;
    int readers_left = 2;
    asio::steady_timer done;  // expires once both readers have ended
    asio::steady_timer timer;
};

asio::awaitable<void> reader_task(std::shared_ptr<RunState> st, std::shared_ptr<Reader> r) {
    co_await drain(std::move(r));
    // Expiring (rather than cancelling) also completes a wait that starts later.
    if (--st->readers_left == 0) st->done.expires_at(asio::steady_timer::time_point::min());
}

asio::awaitable<Result<NativeRunResult>> run_on_strand(RunSpec spec) {
    auto ex = co_await asio::this_coro::executor;
    if (auto ok = check_program(spec.program, spec.policy); !ok) co_return fail(ok.error());
    std::uint64_t timeout_ms = spec.timeout_ms.value_or(spec.policy.timeout_ms);
    if (timeout_ms == 0) timeout_ms = 1;

    platform::SpawnSpec s;
    s.program = spec.program;
    s.args = spec.args;
    s.cwd = spec.workspace;
    s.env = child_environment(spec.workspace, [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    });
    auto child = platform::spawn(s);
    if (!child) co_return fail(KernelError::other("failed to spawn '" + spec.program + "': " + child.error()));

    auto st = std::make_shared<RunState>(ex);
    st->done.expires_at(asio::steady_timer::time_point::max());
    st->out = std::make_shared<Reader>(ex, child->stdout_fd, spec.policy.max_stdout_bytes);
    st->err = std::make_shared<Reader>(ex, child->stderr_fd, spec.policy.max_stderr_bytes);
    asio::co_spawn(ex, reader_task(st, st->out), asio::detached);
    asio::co_spawn(ex, reader_task(st, st->err), asio::detached);

    std::optional<asio::posix::stream_descriptor> pidfd;
    if (child->pidfd >= 0) pidfd.emplace(ex, child->pidfd);

    // A deadline beyond the clock's range means no deadline.
    const auto now = asio::steady_timer::clock_type::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(asio::steady_timer::time_point::max() - now);
    st->timer.expires_at(std::chrono::milliseconds(timeout_ms) >= room ? asio::steady_timer::time_point::max()
                                                                       : now + std::chrono::milliseconds(timeout_ms));

    auto raced =
        co_await (platform::wait_exit(child->pid, pidfd ? &*pidfd : nullptr) || st->timer.async_wait(tuple_awaitable));
    bool timed_out = false;
    std::expected<int, int> status = 0;
    if (raced.index() == 0) {
        status = std::get<0>(raced);
    } else {
        timed_out = true;
        platform::kill_group(child->pid);
        (void)co_await platform::wait_exit(child->pid, pidfd ? &*pidfd : nullptr);  // SIGKILL cannot be ignored
    }

    // The readers get a bounded grace period, then the pipes close under them.
    if (st->readers_left > 0) {
        st->timer.expires_after(std::chrono::milliseconds(kReaderGraceMs));
        co_await (st->done.async_wait(tuple_awaitable) || st->timer.async_wait(tuple_awaitable));
        if (st->readers_left > 0) {
            boost::system::error_code ignored;
            st->out->pipe.close(ignored);
            st->err->pipe.close(ignored);
            co_await st->done.async_wait(tuple_awaitable);
        }
    }

    if (timed_out) co_return fail(KernelError::timeout(timeout_ms));
    if (!status) co_return fail(KernelError::io_errno(status.error()));

    NativeRunResult result;
    result.program = spec.program;
    result.args = spec.args;
    result.status = *status;
    result.stdout_text = platform::utf8_lossy(st->out->captured.bytes);
    result.stderr_text = platform::utf8_lossy(st->err->captured.bytes);
    result.timed_out = false;
    result.truncated = st->out->captured.truncated || st->err->captured.truncated;
    co_return result;
}

}  // namespace

asio::awaitable<Result<NativeRunResult>> run(RunSpec spec) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(ex), run_on_strand(std::move(spec)), asio::use_awaitable);
}

}  // namespace halvenor::native
