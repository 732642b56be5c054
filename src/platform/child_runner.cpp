#include "platform/child_runner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/child_wait.h"
#include "platform/clock.h"
#include "platform/utf8.h"

namespace halvenor::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Getenv host_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
}

std::optional<std::string> host_text(const Getenv& host_env, const char* name) {
    auto v = host_env(name);
    if (v && !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

namespace {

constexpr std::size_t kChunk = 8192;
constexpr std::chrono::milliseconds kDescendantsBound{1000};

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
            const std::uint64_t room = kept < r->cap ? r->cap - kept : 0;
            r->captured.bytes.append(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(room, n)));
            if (room < n) r->captured.truncated = true;
        }
        if (ec) co_return;  // end of file, a read error, or the pipe closed after the grace period
    }
}

// State of one run, shared by its tasks; touched only on the run's strand.
struct RunState {
    explicit RunState(asio::any_io_executor ex) : done(ex) {}
    std::shared_ptr<Reader> out, err;
    int readers_left = 2;
    asio::steady_timer done;  // expires once both readers have ended
};

asio::awaitable<void> reader_task(std::shared_ptr<RunState> st, std::shared_ptr<Reader> r) {
    co_await drain(std::move(r));
    // Expiring (rather than cancelling) also completes a wait that starts later.
    if (--st->readers_left == 0) st->done.expires_at(MonoInstant::min());
}

// Both readers end, or after the grace period their pipes are closed under them.
asio::awaitable<void> join_readers(std::shared_ptr<RunState> st) {
    if (st->readers_left == 0) co_return;
    asio::steady_timer grace(co_await asio::this_coro::executor);
    grace.expires_after(kReaderGrace);
    co_await (st->done.async_wait(tuple_awaitable) || grace.async_wait(tuple_awaitable));
    if (st->readers_left > 0) {
        boost::system::error_code ignored;
        st->out->pipe.close(ignored);
        st->err->pipe.close(ignored);
        co_await st->done.async_wait(tuple_awaitable);
    }
}

// Every descendant of the run ends with it: what is left of the child's group, and the strays
// that come to us once the child has gone. Bounded, so a descendant that forks faster than it can
// be killed cannot hold the run; a later sweep goes on where this one stopped.
asio::awaitable<void> end_descendants(pid_t pgid) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = mono_now() + kDescendantsBound;
    while (end_strays(pgid) && mono_now() < until) {
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(tuple_awaitable);
    }
}

// Ends the child of a run its caller gave up on: the run's frame is destroyed without having
// reaped it.
struct ChildGuard {
    pid_t pid = -1;
    bool reaped = false;
    ~ChildGuard() {
        if (pid <= 0) return;
        if (!reaped) kill_and_reap(pid);
        (void)end_strays(pid);
    }
};

// Ticks of at least 1 ms, so that a watch never spins.
MonoInstant after(MonoInstant from, std::chrono::milliseconds ms) {
    return deadline_after(from, static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(1, ms.count())));
}

asio::awaitable<std::expected<ChildOutcome, ChildFailure>> run_on_strand(ChildRun run) {
    auto ex = co_await asio::this_coro::executor;
    auto child = spawn(run.spawn);
    if (!child)
        co_return std::unexpected(
            ChildFailure{ChildFailure::Kind::Spawn, "failed to spawn '" + run.spawn.program + "': " + child.error()});
    ChildGuard guard{child->pid};
    if (run.on_listener && run.spawn.network && run.spawn.network->listen_port != 0)
        run.on_listener(child->listener);
    else if (child->listener >= 0)
        ::close(child->listener);

    auto st = std::make_shared<RunState>(ex);
    st->done.expires_at(MonoInstant::max());
    st->out = std::make_shared<Reader>(ex, child->stdout_fd, run.stdout_cap);
    st->err = std::make_shared<Reader>(ex, child->stderr_fd, run.stderr_cap);
    asio::co_spawn(ex, reader_task(st, st->out), asio::detached);
    asio::co_spawn(ex, reader_task(st, st->err), asio::detached);

    std::optional<asio::posix::stream_descriptor> pidfd;
    if (child->pidfd >= 0) pidfd.emplace(ex, child->pidfd);
    asio::posix::stream_descriptor* pidfd_ptr = pidfd ? &*pidfd : nullptr;

    const auto start = mono_now();
    const auto deadline = deadline_after(start, run.timeout_ms == 0 ? 1 : run.timeout_ms);
    const bool watching = static_cast<bool>(run.done);
    auto next_tick = watching ? after(start, run.watch_tick) : MonoInstant::max();
    asio::steady_timer timer(ex);

    ChildOutcome outcome;
    for (;;) {
        if (has_exited(child->pid)) {
            kill_group(child->pid);  // what is left of its group ends with it
            auto r = try_reap(child->pid);
            if (!r) co_return std::unexpected(ChildFailure{ChildFailure::Kind::Wait, {}, r.error()});
            if (*r) {
                guard.reaped = true;
                outcome.status = **r;
                outcome.ending = ChildOutcome::Ending::Exited;
                break;
            }
        }
        const auto now = mono_now();
        if (now >= deadline) {
            outcome.ending = ChildOutcome::Ending::Deadline;
            break;
        }
        if (watching && now >= next_tick) {
            if (run.done(st->out->captured.bytes)) {
                outcome.ending = ChildOutcome::Ending::Completed;
                break;
            }
            next_tick = after(mono_now(), run.watch_tick);
        }
        const auto wake = std::min(deadline, next_tick);
        if (pidfd_ptr && pidfd_ptr->is_open()) {
            timer.expires_at(wake);
            auto raced = co_await (pidfd_ptr->async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable) ||
                                   timer.async_wait(tuple_awaitable));
            if (raced.index() == 0 && std::get<0>(std::get<0>(raced))) pidfd_ptr = nullptr;
        } else {
            timer.expires_at(std::min(wake, after(mono_now(), std::chrono::milliseconds(2))));
            co_await timer.async_wait(tuple_awaitable);
        }
    }

    if (outcome.ending == ChildOutcome::Ending::Completed && run.done_grace.count() > 0) {
        timer.expires_after(run.done_grace);
        co_await timer.async_wait(tuple_awaitable);
    }
    if (outcome.ending != ChildOutcome::Ending::Exited) {
        kill_group(child->pid);
        (void)co_await wait_exit(child->pid, pidfd_ptr);  // SIGKILL cannot be ignored
        guard.reaped = true;
    }
    co_await end_descendants(child->pid);
    guard.pid = -1;
    co_await join_readers(st);
    outcome.out = std::move(st->out->captured);
    outcome.err = std::move(st->err->captured);
    co_return outcome;
}

}  // namespace

asio::awaitable<Captured> read_capped(int fd, std::uint64_t cap) {
    auto r = std::make_shared<Reader>(co_await asio::this_coro::executor, fd, cap);
    co_await drain(r);
    co_return std::move(r->captured);
}

asio::awaitable<std::expected<ChildOutcome, ChildFailure>> run_child(ChildRun run) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(ex), run_on_strand(std::move(run)), asio::use_awaitable);
}

}  // namespace halvenor::platform
