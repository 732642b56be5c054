#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace halvenor::platform {

namespace {

int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 1;
}

struct Fds {
    int fd[6] = {-1, -1, -1, -1, -1, -1};
    ~Fds() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

}  // namespace

std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value) {
    std::size_t start = 0;
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        const std::string_view dir = path_value.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            candidate.append(name);
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::expected<Child, std::string> spawn(const SpawnSpec& spec) {
    std::string path = spec.program;
    if (spec.program.find('/') != std::string::npos) {
        // The child changes into its own directory first; a relative path is meant from ours.
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(spec.program, ec);
        if (!ec) path = absolute.string();
    } else {
        std::string path_value;
        for (const auto& [k, v] : spec.env)
            if (k == "PATH") path_value = v;
        auto found = find_in_path(spec.program, path_value);
        if (!found) return std::unexpected(kProgramNotFound);
        path = std::move(*found);
    }

    Fds fds;  // out read, out write, err read, err write
    if (::pipe2(fds.fd, O_CLOEXEC) != 0 || ::pipe2(fds.fd + 2, O_CLOEXEC) != 0)
        return std::unexpected(os_error_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds.fd[3], 2);
    posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_s{spec.program};
    argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : spec.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(rc == ENOENT && spec.program.find('/') == std::string::npos
                                   ? std::string(kProgramNotFound)
                                   : os_error_text(rc));

    Child child;
    child.pid = pid;
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    child.pidfd = pidfd < 0 ? -1 : static_cast<int>(pidfd);
    if (child.pidfd >= 0) ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
    child.stdout_fd = fds.fd[0];
    child.stderr_fd = fds.fd[2];
    fds.fd[0] = fds.fd[2] = -1;  // handed to the caller; the write ends close here
    return child;
}

void kill_group(pid_t pgid) {
    if (pgid > 0) ::kill(-pgid, SIGKILL);
}

void kill_and_reap(pid_t pid) {
    kill_group(pid);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
}

std::expected<std::optional<int>, int> try_reap(pid_t pid) {
    int wstatus = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) return status_of(wstatus);
        if (r == 0) return std::optional<int>();
        if (errno != EINTR) return std::unexpected(errno);
    }
}

}  // namespace halvenor::platform
