#pragma once
// The one child runner behind native commands and host-adapter programs. A run starts the child
// (see process.h; confined when the spawn asks for it), drains both output streams to their caps
// in reader tasks of their own (bytes past a cap are read and dropped, so the child never blocks
// on a full pipe), and waits for the exit, the deadline, or an early-completion watch of the
// caller. Whatever ends the run, the child's whole process group is killed, the child reaped and
// every descendant of the run ended, setsid ones included; then the readers get one bounded grace
// period before their pipes are closed, so a descendant that still holds a pipe can never hang a
// run. A run whose caller gives up midway still ends the child and its descendants.
//
// Everything of one run executes on one strand of the caller's executor: reader state is never
// touched from two threads, and no runtime thread ever blocks on the child.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace halvenor::platform {

using Getenv = std::function<std::optional<std::string>(const char*)>;

// The host's own environment.
Getenv host_environment();

// A host variable that may reach a child: set and valid UTF-8.
std::optional<std::string> host_text(const Getenv& host_env, const char* name);

struct Captured {
    std::string bytes;
    bool truncated = false;  // at least one byte was dropped
};

// Drains one pipe end (which it takes over) to end of file or a read error, keeping at most `cap`
// bytes.
boost::asio::awaitable<Captured> read_capped(int fd, std::uint64_t cap);

// How long readers may go on after the child has been reaped.
inline constexpr std::chrono::milliseconds kReaderGrace{500};

struct ChildRun {
    SpawnSpec spawn;
    std::uint64_t timeout_ms = 0;  // 0 counts as 1; beyond the clock's range means no deadline
    std::uint64_t stdout_cap = 0;
    std::uint64_t stderr_cap = 0;
    // An early-completion watch: asked every `watch_tick` with the standard output kept so far;
    // once it says done, the child gets `done_grace` to finish on its own, then is ended.
    std::function<bool(std::string_view stdout_so_far)> done;
    std::chrono::milliseconds watch_tick{50};
    std::chrono::milliseconds done_grace{0};
    // With a private network that has a listener (spawn.network's listen_port): called once the
    // child has started, with the listener, which it then owns, or -1 where the child shares our
    // network.
    std::function<void(int listener)> on_listener;
};

struct ChildOutcome {
    enum class Ending { Exited, Deadline, Completed };
    Ending ending = Ending::Exited;
    int status = 0;  // Exited: the exit code, or 128 + the signal that ended the child
    Captured out, err;
};

struct ChildFailure {
    enum class Kind { Spawn, Wait };
    Kind kind = Kind::Spawn;
    std::string text;  // Spawn: "failed to spawn '{}': {}" with the program as given
    int error = 0;     // Wait: the errno of the failed wait
};

boost::asio::awaitable<std::expected<ChildOutcome, ChildFailure>> run_child(ChildRun run);

}  // namespace halvenor::platform
