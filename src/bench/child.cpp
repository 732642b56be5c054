// posix_spawnp with every pipe end O_CLOEXEC, so that children started at the same time from other
// threads never inherit each other's pipes. Both captured pipes are drained together with poll so
// that neither can fill up and stall the child.
#include "bench/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/process.h"

extern char** environ;

namespace halvenor::bench {

namespace {

// Holds -1 for an end that is not open. run_child leaves the pair that way for a stream it does
// not capture, so that close_fd and drain can be given either end without a check.
struct Pipe {
    int read = -1;
    int write = -1;
};

// Resets the descriptor to -1, so a second call does nothing. run_child depends on this when
// cleanup follows an earlier close of the write ends: closing the same number twice could hit a
// descriptor that another thread has just opened.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Inherited entries whose key appears in `extra` are left out before the extra ones are appended.
// With {"PATH", "/x"}, the inherited PATH=... goes and PATH=/x is added last; keeping both would
// leave the choice to whichever entry the child finds first.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        const std::string key = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [k, v] : extra) replaced = replaced || k == key;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

// Returns once both descriptors are -1, so an uncaptured stream counts as finished from the start.
// End of file comes only when no process holds the write end any more, which includes descendants
// of the child that kept it.
void drain(int& out_fd, int& err_fd, std::string& out, std::string& err) {
    char buf[8192];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[2];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            close_fd(out_fd);
            close_fd(err_fd);
            return;
        }
        for (int i = 0; i < n; ++i) {
            // A hang-up is reported in revents even though only POLLIN was asked for; the read
            // then returns what is left, and 0 at the end.
            if (!fds[i].revents) continue;
            const bool is_out = fds[i].fd == out_fd;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            // An interrupted read is not the end of the stream: the descriptor stays open and the
            // next poll reports it again.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                close_fd(is_out ? out_fd : err_fd);
                continue;
            }
            (is_out ? out : err).append(buf, static_cast<std::size_t>(got));
        }
    }
}

}  // namespace

Result<ChildOutput> run_child(const ChildSpec& spec) {
    Pipe out, err;
    auto cleanup = [&] {
        close_fd(out.read);
        close_fd(out.write);
        close_fd(err.read);
        close_fd(err.write);
    };
    int fds[2];
    if (spec.capture_stdout) {
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(KernelError::io_errno(errno));
        out = {fds[0], fds[1]};
    }
    if (spec.capture_stderr) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            // Saved first, since the closes in cleanup may overwrite errno.
            const int e = errno;
            cleanup();
            return fail(KernelError::io_errno(e));
        }
        err = {fds[0], fds[1]};
    }

    // These actions run in the child, in the order added. The dup2 copies on 1 and 2 do not carry
    // O_CLOEXEC, so they survive the exec while the original pipe ends close.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.capture_stdout)
        posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (spec.capture_stderr)
        posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

    std::vector<std::string> argv_strings{spec.program};
    argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env_strings = child_environment(spec.extra_env);
    std::vector<char*> argv, envp;
    // Pointers are taken only after both string vectors are complete; a later push_back could move
    // the strings and leave them dangling.
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Every signal at its default in the child: this process ignores SIGPIPE.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = 0;
    // Registered, so that the end of a native run in this process never takes it for a stray.
    (void)platform::start_registered([&] {
        // posix_spawnp returns its error number instead of setting errno, so `rc` is kept for the
        // check below.
        rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
        return rc == 0 ? pid : -1;
    });
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies must go before drain, which would otherwise wait for an end of file that
    // never comes.
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        cleanup();
        return fail(KernelError::io_errno(rc));
    }

    ChildOutput result;
    // Reading comes before waitpid: a child blocked on a full pipe would never exit.
    drain(out.read, err.read, result.out, result.err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            platform::forget_child(pid);
            return fail(KernelError::io_errno(errno));
        }
    }
    platform::forget_child(pid);
    // A child ended by signal 9 gives 137, the number a shell would show.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace halvenor::bench
