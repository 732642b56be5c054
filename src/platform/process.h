#pragma once
// Child processes. A child starts in a process group of its own (its pid is the group id) with
// standard input on /dev/null and standard output and error on two pipes; every pipe end is
// created O_CLOEXEC, so concurrent spawns never inherit each other's ends. The environment is
// exactly the one given, and a bare program name is looked up in that environment's PATH, not
// in ours. Killing means SIGKILL to the whole group.
//
// Descendants: this process becomes a child subreaper at its first spawn, and every child is one
// for its own descendants. A descendant orphaned while its command runs stays below the command;
// once the command has ended, what is left of its tree comes to us, where nothing we started is:
// such "strays" are ended (end_strays). Every child we started and have not reaped is in one
// registry, which the exit-signal path uses to end them all.
#include <sys/types.h>

#include <cstdint>

#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/confinement.h"

namespace halvenor::platform {

// A network of the child's own (a network namespace; a user namespace around it where we are not
// root): a loopback interface and nothing else, so the child reaches no address of the host or
// beyond and no other process of the host reaches it. Where `listen_port` is set, a listening TCP
// socket on 127.0.0.1:listen_port inside it comes back in Child::listener: the one way out, which
// only the child's own processes can connect to.
struct PrivateNetwork {
    std::uint16_t listen_port = 0;
};

struct SpawnSpec {
    std::string program;  // a bare name (looked up in env's PATH) or a path, relative to our directory
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<Confinement> confinement;  // none: the child runs with our rights
    // None, or where the host can make no namespace: the child shares our network (said once on
    // standard error in the second case).
    std::optional<PrivateNetwork> network;
};

struct Child {
    pid_t pid = -1;  // also the process group id
    int stdout_fd = -1;
    int stderr_fd = -1;
    int pidfd = -1;     // readable once the child has exited
    bool private_network = false;  // the spawn asked for one and the child got it
    int listener = -1;  // the private network's listening socket, when one was asked for and made
};

// The notice, once per process, that children share the host's network.
inline constexpr const char* kSharedNetworkNotice =
    "halvenor: host adapter programs share the host's network on this host (no network namespace can be "
    "made): only a browser's requests go through the network policy, and its proxy is open to other local "
    "processes\n";

// The text when a bare name is found nowhere on PATH.
inline constexpr const char* kProgramNotFound = "program not found";

// Starts the child; the error is kProgramNotFound or the system's error text. The caller owns
// the descriptors of a started child and must reap it.
std::expected<Child, std::string> spawn(const SpawnSpec& spec);

// The absolute entries of a PATH value, in order (a relative entry would be taken from the
// child's working directory, which a session controls).
std::string absolute_path_entries(std::string_view path_value);

// The first executable regular file named `name` in the absolute entries of a PATH value.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value);

// SIGKILL to the child's whole process group; errors are ignored (the group may be gone).
void kill_group(pid_t pgid);

// Kills the child's group and waits for the child to be reaped (SIGKILL cannot be ignored, so the
// wait is short).
void kill_and_reap(pid_t pid);

// Whether the child has exited (or cannot be waited for); it is left for try_reap, so its pid and
// group id stay ours until then.
bool has_exited(pid_t pid);

// Reaps an exited child without blocking: its status (the exit code, or 128 + the signal that
// killed it), nullopt while it still runs, or the errno of a failed wait.
std::expected<std::optional<int>, int> try_reap(pid_t pid);

// For a child started elsewhere (not through spawn): `start` starts it and returns its pid (or
// -1) under the registry's lock, so that no sweep takes it for a stray; it stays registered, and
// is ended on an exit signal, until forget_child after its reap.
pid_t start_registered(const std::function<pid_t()>& start);
void forget_child(pid_t pid);

// One round of ending strays: each is killed, and reaped once it has exited. Returns whether
// anything is left to wait for: a stray not yet reaped, or a live member of group `pgid` (0: none).
bool end_strays(pid_t pgid);

// On the way out: kills every group we started and every process below us, and reaps them, until
// none is left or two seconds have passed.
void end_all_children();

}  // namespace halvenor::platform
