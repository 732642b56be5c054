#pragma once
// Confinement of a child with Landlock: what the child may reach of the file system, and that it
// can signal no process outside its own run. Everything not granted is refused: the rights the
// kernel knows are all handled, and only these trees get some of them back.
//
// /proc: the child gets a private instance (a mount namespace of its own, where the host allows
// one) that lists only the processes it may inspect, which Landlock limits to the run's own;
// where no such instance can be made, only the child's own /proc/<pid> is readable.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::platform {

struct Confinement {
    std::vector<std::filesystem::path> read_exec;   // read and execute beneath
    std::vector<std::filesystem::path> read_only;   // read beneath
    std::vector<std::filesystem::path> read_write;  // read, write, create and remove beneath; no execute
    // Where no private /proc can be made: all of /proc readable rather than the child's own entry
    // (a browser's processes read each other's). Landlock still keeps every process outside the
    // run from being traced, so their memory, environment and descriptors stay closed.
    bool all_of_proc_without_private = false;
    // Writing beneath /proc too: a program that makes user namespaces of its own maps them through
    // /proc/self (Chromium's sandbox where it does not run as root). The usual permission checks
    // still keep other users' processes closed, and Landlock those outside the run.
    bool proc_writable = false;
};

// The system's program and library trees, /etc, and the devices every program expects (the null
// device for reading and writing, the zero and random devices for reading). Trees the host lacks
// are skipped.
Confinement system_confinement();

// The Landlock ABI version of the running kernel; 0 where Landlock is missing or disabled.
int landlock_abi();

// A ruleset descriptor (close-on-exec) for the child, or -1 where Landlock is missing, after
// saying so once on standard error. Paths that do not exist are skipped.
int make_ruleset(const Confinement& c);

// In the forked child, before exec (async-signal-safe): the private /proc, the rule for it, no new
// privileges, then the ruleset. Returns 0 or an errno.
int confine_self(int ruleset_fd, bool all_of_proc_without_private, bool proc_writable);

// Writes `text` to standard error the first time it is called with `once`: a fact of the host
// that the user hears of once per process, not at every run.
void tell_once(std::once_flag& once, std::string_view text);

// The notice, once per process, that children run unconfined.
inline constexpr const char* kUnconfinedNotice =
    "halvenor: native commands and host adapter programs are not confined on this host "
    "(the kernel offers no Landlock)\n";

// For tests: pretend the kernel has no Landlock (abi 0), or undo it (abi -1).
void set_landlock_abi_for_testing(int abi);

}  // namespace halvenor::platform
