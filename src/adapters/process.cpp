// Adapter process runs. Everything of one run (its readers, the exit wait, the ticks and timers)
// executes on one strand, so the capture buffers are never touched from two threads at once, and
// no runtime thread ever blocks on the child. The child guard in the run's frame makes sure a run
// that is abandoned midway still kills the process group and reaps the child.
#include "adapters/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/child_wait.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace halvenor::adapters {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Clock = asio::steady_timer::clock_type;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::vector<std::pair<std::string, std::string>> adapter_environment(const fs::path& run_dir, const Getenv& host_env) {
    const std::string dir = run_dir.string();
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", dir}, {"TMP", dir}, {"TEMP", dir}, {"TMPDIR", dir}, {"LANG", "C"}, {"HALVENOR_ADAPTER_CWD", dir},
    };
    auto host = [&](const char* name) -> std::optional<std::string> {
        auto v = host_env(name);
        if (v && !platform::is_valid_utf8(*v)) return std::nullopt;
        return v;
    };
    if (auto p = host("PATH")) {
        std::string path;
        std::size_t start = 0;
        while (start <= p->size()) {
            std::size_t end = p->find(':', start);
            if (end == std::string::npos) end = p->size();
            const std::string d = p->substr(start, end - start);
            if (!d.empty() && d.front() == '/') path += (path.empty() ? "" : ":") + d;
            start = end + 1;
        }
        if (!path.empty()) env.emplace_back("PATH", path);
    }
    for (const char* name :
         {"SystemRoot", "windir", "PATHEXT", "ComSpec", "LOCALAPPDATA", "PROGRAMFILES", "ProgramFiles", "USERPROFILE"})
        if (auto v = host(name)) env.emplace_back(name, *v);
    return env;
}

bool dom_dump_done(std::string_view out) {
    static constexpr std::string_view tag = "</html>";
    if (out.size() < tag.size()) return false;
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

bool output_files_done(const OutputFiles& watch, std::vector<std::optional<std::uint64_t>>& remembered) {
    remembered.resize(watch.paths.size());
    for (std::size_t i = 0; i < watch.paths.size(); ++i) {
        struct stat st {};
        if (::stat(watch.paths[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            remembered[i].reset();
            continue;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > 0 && remembered[i] == size) return true;
        remembered[i] = size;
    }
    return false;
}

std::string diagnosis(std::string_view stderr_bytes, std::string_view stdout_bytes) {
    const bool silent = stderr_bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!silent) return platform::utf8_lossy(stderr_bytes);
    std::string_view tail = stdout_bytes.substr(stdout_bytes.size() - std::min(stdout_bytes.size(), kErrorTailBytes));
    // Start the tail at a line, or at least at a character, not inside one.
    if (tail.size() < stdout_bytes.size()) {
        if (auto nl = tail.find('\n'); nl != std::string_view::npos && nl + 1 < tail.size())
            tail.remove_prefix(nl + 1);
        while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
    }
    return platform::utf8_lossy(tail);
}

namespace {

struct Reader {
    Reader(asio::any_io_executor ex, int fd, std::uint64_t cap) : pipe(std::move(ex), fd), cap(cap) {}
    asio::posix::stream_descriptor pipe;
    std::uint64_t cap;
    std::string bytes;
};

struct RunState {
    explicit RunState(asio::any_io_executor ex) : done(ex) {}
    std::shared_ptr<Reader> out, err;
    int readers_left = 2;
    asio::steady_timer done;  // expires once both readers have ended
};

asio::awaitable<void> reader_task(std::shared_ptr<RunState> st, std::shared_ptr<Reader> r) {
    char chunk[8192];
    for (;;) {
        auto [ec, n] = co_await r->pipe.async_read_some(asio::buffer(chunk), tuple_awaitable);
        if (n > 0 && r->bytes.size() < r->cap)
            r->bytes.append(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(r->cap - r->bytes.size(), n)));
        if (ec) break;  // end of stream, a read error, or the pipe closed after the grace period
    }
    // Expiring (rather than cancelling) also completes a wait that starts later.
    if (--st->readers_left == 0) st->done.expires_at(asio::steady_timer::time_point::min());
}

// Kills and reaps the child if the run ends without having reaped it (an abandoned run).
struct ChildGuard {
    pid_t pid = -1;
    bool reaped = false;
    ~ChildGuard() {
        if (pid <= 0 || reaped) return;
        platform::kill_group(pid);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

// Both readers end, or after the grace period their pipes are closed under them.
asio::awaitable<void> join_readers(std::shared_ptr<RunState> st) {
    if (st->readers_left == 0) co_return;
    asio::steady_timer grace(co_await asio::this_coro::executor);
    grace.expires_after(std::chrono::milliseconds(kReaderGraceMs));
    co_await (st->done.async_wait(tuple_awaitable) || grace.async_wait(tuple_awaitable));
    if (st->readers_left > 0) {
        boost::system::error_code ignored;
        st->out->pipe.close(ignored);
        st->err->pipe.close(ignored);
        co_await st->done.async_wait(tuple_awaitable);
    }
}

Clock::time_point after_ms(Clock::time_point from, std::uint64_t ms) {
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
    if (std::chrono::milliseconds::rep(ms) < 0 || std::chrono::milliseconds(ms) >= room)
        return Clock::time_point::max();
    return from + std::chrono::milliseconds(ms);
}

asio::awaitable<Result<ProcessOutput>> run_on_strand(AdapterCommand cmd, std::optional<CompletionWatch> watch) {
    auto ex = co_await asio::this_coro::executor;

    platform::SpawnSpec spec;
    // A relative program path would be taken from the run directory once the child has changed
    // into it; it is meant from ours.
    std::error_code ec;
    fs::path program = fs::absolute(cmd.program, ec);
    spec.program = ec ? cmd.program : program.string();
    spec.args = cmd.args;
    spec.cwd = cmd.run_dir;
    spec.env = adapter_environment(cmd.run_dir, [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    });
    auto child = platform::spawn(spec);
    if (!child) co_return fail(KernelError::other("failed to spawn '" + cmd.program + "': " + child.error()));
    ChildGuard guard{child->pid};

    auto st = std::make_shared<RunState>(ex);
    st->done.expires_at(asio::steady_timer::time_point::max());
    st->out = std::make_shared<Reader>(ex, child->stdout_fd, cmd.stdout_cap);
    st->err = std::make_shared<Reader>(ex, child->stderr_fd, cmd.stderr_cap);
    asio::co_spawn(ex, reader_task(st, st->out), asio::detached);
    asio::co_spawn(ex, reader_task(st, st->err), asio::detached);

    std::optional<asio::posix::stream_descriptor> pidfd;
    if (child->pidfd >= 0) pidfd.emplace(ex, child->pidfd);
    asio::posix::stream_descriptor* pidfd_ptr = pidfd ? &*pidfd : nullptr;

    const auto start = Clock::now();
    const auto deadline = after_ms(start, cmd.timeout_ms == 0 ? 1 : cmd.timeout_ms);
    auto next_tick = after_ms(start, kWatchTickMs);
    std::vector<std::optional<std::uint64_t>> remembered;
    asio::steady_timer timer(ex);

    enum class Ending { Exited, Deadline, Completed } ending;
    std::expected<int, int> exit_status = 0;
    for (;;) {
        auto r = platform::try_reap(child->pid);
        if (!r) co_return fail(KernelError::io_errno(r.error()));
        if (*r) {
            guard.reaped = true;
            exit_status = **r;
            ending = Ending::Exited;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            ending = Ending::Deadline;
            break;
        }
        if (watch && now >= next_tick) {
            bool done = false;
            if (std::holds_alternative<DomDump>(*watch)) {
                const std::string copy = st->out->bytes;
                done = dom_dump_done(copy);
            } else {
                done = output_files_done(std::get<OutputFiles>(*watch), remembered);
            }
            if (done) {
                ending = Ending::Completed;
                break;
            }
            next_tick = after_ms(Clock::now(), kWatchTickMs);
        }
        auto wake = watch ? std::min(deadline, next_tick) : deadline;
        if (pidfd_ptr && pidfd_ptr->is_open()) {
            timer.expires_at(wake);
            auto raced = co_await (pidfd_ptr->async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable) ||
                                   timer.async_wait(tuple_awaitable));
            if (raced.index() == 0 && std::get<0>(std::get<0>(raced))) pidfd_ptr = nullptr;
        } else {
            timer.expires_at(std::min(wake, after_ms(Clock::now(), 2)));
            co_await timer.async_wait(tuple_awaitable);
        }
    }

    if (ending == Ending::Completed) {
        timer.expires_after(std::chrono::milliseconds(kCompletionGraceMs));
        co_await timer.async_wait(tuple_awaitable);
    }
    if (ending != Ending::Exited) {
        platform::kill_group(child->pid);
        (void)co_await platform::wait_exit(child->pid, pidfd_ptr);  // SIGKILL cannot be ignored
        guard.reaped = true;
    }
    co_await join_readers(st);

    if (ending == Ending::Deadline) co_return fail(KernelError::timeout(cmd.timeout_ms));
    if (ending == Ending::Exited && *exit_status != 0)
        co_return fail(KernelError::other("adapter exited with status " + std::to_string(*exit_status) + ": " +
                                          diagnosis(st->err->bytes, st->out->bytes)));
    ProcessOutput out;
    out.stdout_text = platform::utf8_lossy(st->out->bytes);
    out.stderr_text = platform::utf8_lossy(st->err->bytes);
    out.status = 0;
    co_return out;
}

}  // namespace

asio::awaitable<Result<ProcessOutput>> run_adapter_process(AdapterCommand command,
                                                           std::optional<CompletionWatch> watch) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(ex), run_on_strand(std::move(command), std::move(watch)),
                                      asio::use_awaitable);
}

asio::awaitable<Result<ProcessOutput>> execute(AdapterCommand command) {
    return run_adapter_process(std::move(command), std::nullopt);
}

}  // namespace halvenor::adapters
