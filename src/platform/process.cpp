// Children are forked rather than posix_spawn'ed because confinement and the subreaper flag must
// be set in the child between fork and exec. Between the two the child only makes system calls
// that are safe after a fork in a threaded program; everything it needs is prepared before.
#include "platform/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/confinement.h"
#include "platform/exit_signals.h"
#include "platform/os_error.h"

namespace halvenor::platform {

namespace {

int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 1;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

// The children we started and have not reaped, guarded by one lock that every reap also takes:
// a pid in the set is never a recycled one.
struct Registry {
    std::mutex lock;
    std::unordered_set<pid_t> live;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: exit-signal handling may use it late
    return *r;
}

void become_subreaper_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

// Where the child failed before exec, reported through a close-on-exec pipe.
struct ChildError {
    int stage = 0;  // 1 working directory, 2 confinement, 3 exec, 4 network
    int error = 0;
};

// Prepared before the fork: what the child does to get a network of its own.
struct NetworkPlan {
    bool wanted = false;
    bool user_namespace = false;  // not root: a user namespace around it, our ids mapped to themselves
    std::string uid_map, gid_map;
    std::uint16_t port = 0;
    int channel = -1;  // the child's end of the socket pair its report and listener go back through
};

// Async-signal-safe.
int write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    ::close(fd);
    return err;
}

// In the forked child. Returns 0 once the child has its own network (and has sent one byte, with
// the listener when one was asked for, down the channel), -1 where the host makes no namespace
// (the child shares ours), or the errno of a namespace that could not be set up.
int enter_private_network(const NetworkPlan& n) {
    if (n.user_namespace) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return -1;
        if (int e = write_text("/proc/self/setgroups", "deny"); e != 0) return e;
        if (int e = write_text("/proc/self/uid_map", n.uid_map); e != 0) return e;
        if (int e = write_text("/proc/self/gid_map", n.gid_map); e != 0) return e;
    } else if (::unshare(CLONE_NEWNET) != 0) {
        return -1;
    }
    // A new namespace's loopback interface starts down.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, "lo", 3);
    int err = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 ? 0 : errno;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (err == 0 && ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = errno;
    ::close(s);
    if (err != 0) return err;
    int listener = -1;
    if (n.port != 0) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return errno;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(n.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, SOMAXCONN) != 0)
            return errno;
    }
    char byte = 1;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (listener >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
    }
    if (::sendmsg(n.channel, &msg, MSG_NOSIGNAL) != 1) return errno;
    if (listener >= 0) ::close(listener);
    return 0;
}

// In the parent, once the child has gone past its exec: whether it has its own network, and its
// listener.
void collect_network(int channel, Child& child) {
    char byte = 0;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != 1) return;
    child.private_network = true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&child.listener, CMSG_DATA(c), sizeof(int));
}

void say_shared_network_once() {
    static std::once_flag once;
    tell_once(once, kSharedNetworkNotice);
}

[[noreturn]] void child_fail(int report_fd, int stage, int error) {
    const ChildError e{stage, error};
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

// The forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void child_main(const char* path, char* const* argv, char* const* envp, const char* cwd, int out_w,
                             int err_w, int report_w, int ruleset, bool all_proc, bool proc_writable,
                             const NetworkPlan& net) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    // Descendants orphaned while the command runs stay below it, not below us.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) child_fail(report_w, 3, errno);
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) child_fail(report_w, 3, errno);
    if (::chdir(cwd) != 0) child_fail(report_w, 1, errno);
    // Before the confinement, which may make a mount namespace: inside the user namespace, when
    // there is one, so that it can.
    if (net.wanted)
        if (const int err = enter_private_network(net); err > 0) child_fail(report_w, 4, err);
    if (ruleset >= 0)
        if (const int err = confine_self(ruleset, all_proc, proc_writable); err != 0) child_fail(report_w, 2, err);
    ::execve(path, argv, envp);
    child_fail(report_w, 3, errno);
}

}  // namespace

namespace {

std::vector<std::string_view> absolute_dirs(std::string_view path_value) {
    std::vector<std::string_view> dirs;
    std::size_t start = 0;
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        const std::string_view dir = path_value.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') dirs.push_back(dir);
        start = end + 1;
    }
    return dirs;
}

}  // namespace

std::string absolute_path_entries(std::string_view path_value) {
    std::string path;
    for (const auto dir : absolute_dirs(path_value)) {
        if (!path.empty()) path += ':';
        path += dir;
    }
    return path;
}

std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value) {
    for (const auto dir : absolute_dirs(path_value)) {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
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

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    Fd out_r(p[0]), out_w(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    Fd err_r(p[0]), err_w(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    Fd report_r(p[0]), report_w(p[1]);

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
    const std::string cwd = spec.cwd.string();

    Fd ruleset;
    if (spec.confinement) ruleset.fd = make_ruleset(*spec.confinement);

    NetworkPlan net;
    Fd channel_r, channel_w;
    if (spec.network) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return std::unexpected(os_error_text(errno));
        channel_r.fd = sv[0];
        channel_w.fd = sv[1];
        net.wanted = true;
        net.user_namespace = ::geteuid() != 0;
        net.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
        net.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
        net.port = spec.network->listen_port;
        net.channel = channel_w.fd;
    }

    watch_exit_signals_before_a_child();
    become_subreaper_once();
    // No signal handler of ours may run in the child before it has reset them all.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid;
    {
        std::lock_guard hold(registry().lock);
        pid = ::fork();
        if (pid == 0)
            child_main(path.c_str(), argv.data(), envp.data(), cwd.c_str(), out_w.fd, err_w.fd, report_w.fd,
                       ruleset.fd, spec.confinement && spec.confinement->all_of_proc_without_private,
                       spec.confinement && spec.confinement->proc_writable, net);
        if (pid > 0) registry().live.insert(pid);
    }
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(os_error_text(fork_errno));
    out_w.reset();
    err_w.reset();
    report_w.reset();
    ruleset.reset();
    channel_w.reset();

    ChildError failed;
    ssize_t n;
    do n = ::read(report_r.fd, &failed, sizeof failed);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failed)) {
        kill_and_reap(pid);
        if (failed.stage == 3 && failed.error == ENOENT && spec.program.find('/') == std::string::npos)
            return std::unexpected(std::string(kProgramNotFound));
        if (failed.stage == 2) return std::unexpected("cannot confine the child: " + os_error_text(failed.error));
        if (failed.stage == 4)
            return std::unexpected("cannot give the child a network of its own: " + os_error_text(failed.error));
        return std::unexpected(os_error_text(failed.error));
    }

    Child child;
    child.pid = pid;
    if (spec.network) {
        collect_network(channel_r.fd, child);
        if (!child.private_network) say_shared_network_once();
    }
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    child.pidfd = pidfd < 0 ? -1 : static_cast<int>(pidfd);
    if (child.pidfd >= 0) ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
    child.stdout_fd = out_r.release();
    child.stderr_fd = err_r.release();
    return child;
}

void kill_group(pid_t pgid) {
    if (pgid > 0) ::kill(-pgid, SIGKILL);
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;  // nothing to wait for: the reap reports it
    }
}

std::expected<std::optional<int>, int> try_reap(pid_t pid) {
    std::lock_guard hold(registry().lock);
    int wstatus = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            registry().live.erase(pid);
            return status_of(wstatus);
        }
        if (r == 0) return std::optional<int>();
        if (errno != EINTR) {
            registry().live.erase(pid);
            return std::unexpected(errno);
        }
    }
}

void kill_and_reap(pid_t pid) {
    kill_group(pid);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    kill_group(pid);  // the exited child still holds its pid, so the group id is still ours
    (void)try_reap(pid);
}

pid_t start_registered(const std::function<pid_t()>& start) {
    watch_exit_signals_before_a_child();
    become_subreaper_once();
    std::lock_guard hold(registry().lock);
    const pid_t pid = start();
    if (pid > 0) registry().live.insert(pid);
    return pid;
}

void forget_child(pid_t pid) {
    std::lock_guard hold(registry().lock);
    registry().live.erase(pid);
}

namespace {

// Parses "pid (name) state ppid ..." from /proc/<pid>/stat into the parent's pid; async-signal-
// safe (no allocation), as the exit-signal path uses it.
pid_t parent_of(const char* pid_text) {
    char path[64] = "/proc/";
    std::size_t len = std::strlen(path);
    for (const char* c = pid_text; *c && len + 6 < sizeof path; ++c) path[len++] = *c;
    std::memcpy(path + len, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char* close_paren = std::strrchr(buf, ')');
    if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ') return -1;
    pid_t ppid = 0;
    for (const char* c = close_paren + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
    return ppid;
}

// Calls f(pid) for every child of this process, found by scanning /proc (the kernel keeps no
// list of them that every host exposes). Async-signal-safe.
template <typename F>
void for_each_child(F f) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const pid_t self = ::getpid();
    alignas(8) char buf[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            struct Entry {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const Entry*>(buf + off);
            off += e->reclen;
            if (e->name[0] < '1' || e->name[0] > '9') continue;
            pid_t pid = 0;
            for (const char* c = e->name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (parent_of(e->name) == self) f(pid);
        }
    }
    ::close(dir);
}

}  // namespace

bool end_strays(pid_t pgid) {
    bool left = false;
    std::lock_guard hold(registry().lock);
    for_each_child([&](pid_t pid) {
        if (registry().live.count(pid)) return;
        // Ours, and started by no one here: a run's descendant whose parents are gone.
        ::kill(pid, SIGKILL);
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, WNOHANG) != pid) left = true;
    });
    if (pgid > 0 && ::kill(-pgid, 0) == 0) left = true;
    return left;
}

void end_all_children() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        {
            std::lock_guard hold(registry().lock);
            for (pid_t pid : registry().live) kill_group(pid);
        }
        bool any = false;
        for_each_child([&](pid_t pid) {
            any = true;
            ::kill(pid, SIGKILL);
        });
        int wstatus = 0;
        while (::waitpid(-1, &wstatus, WNOHANG) > 0) {
        }
        if (!any || std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace halvenor::platform
