// Ctrl-C, SIGTERM or SIGHUP to halvenor while it runs a native command, an adapter program or a
// tool call in the daemon: the children it started end before halvenor does, and halvenor ends
// by that signal. And the signal that must not end it: SIGPIPE from clients that left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "run_binary.h"

namespace halvenor::cli::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first "name=" field of /proc/<pid>/stat after the command: state and parent.
struct ProcStat {
    char state = 0;
    pid_t ppid = 0;
    std::string comm;
};

std::optional<ProcStat> stat_of(pid_t pid) {
    // A process can end between the listing of /proc and this read, which then fails with ESRCH:
    // plain reads, since a stream would throw from its buffer there.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const std::string text(buf, static_cast<std::size_t>(n));
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return std::nullopt;
    ProcStat s;
    s.comm = text.substr(open + 1, close - open - 1);
    s.state = text[close + 2];
    s.ppid = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
    return s;
}

bool gone(pid_t pid) {
    auto s = stat_of(pid);
    return !s || s->state == 'Z' || s->state == 'X';
}

// A child of `parent` running `comm`, once one appears (up to 20 s: the daemon and the
// adapter start slower than a command).
pid_t wait_for_child(pid_t parent, const std::string& comm) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename();
            if (name.empty() || name[0] < '1' || name[0] > '9') continue;
            const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
            auto s = stat_of(pid);
            if (s && s->ppid == parent && s->comm == comm) return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// `ignored`: a signal the caller ignores, as nohup does for SIGHUP (0: none).
pid_t start_halvenor(const std::vector<std::string>& args, int stderr_to, int ignored = 0) {
    std::vector<std::string> argv_s{HALVENOR_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s{"PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "HOME"})
        if (const char* v = std::getenv(keep)) env_s.push_back(std::string(keep) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(stderr_to >= 0 ? stderr_to : null_fd, 2);
        if (ignored) ::signal(ignored, SIG_IGN);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// The port from "halvenor serving on http://127.0.0.1:PORT ...".
int read_port(int fd) {
    std::string text;
    char buf[256];
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        const auto at = text.find("127.0.0.1:");
        if (at != std::string::npos && text.find(' ', at) != std::string::npos) return std::atoi(text.c_str() + at + 10);
    }
    return -1;
}

void post_native_sleep(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"native_run","arguments":{"program":"sleep","args":["30"]}}})";
    const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // The connection stays open; halvenor's end closes it.
}

// A connected loopback socket with `request` sent on it.
int send_request(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string post(const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Clients that are gone before their long replies are written: each write meets a closed socket,
// which must fail that connection alone, never end the daemon by SIGPIPE.
TEST(ServeOnClosedSockets, OutlivesClientsThatLeaveBeforeTheReply) {
    TempDir home;
    int err[2] = {-1, -1};
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t hv = start_halvenor({"--memory-only", "--home", home.path(), "serve", "--bind", "127.0.0.1:0"}, err[1]);
    ::close(err[1]);
    const int port = read_port(err[0]);
    ASSERT_GT(port, 0);
    const std::string list = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    for (int i = 0; i < 50; ++i) {
        const int fd = send_request(port, list + list + list);  // pipelined: replies keep coming
        ASSERT_GE(fd, 0);
        if (i % 2) {
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
    }
    std::this_thread::sleep_for(200ms);
    int status = 0;
    EXPECT_EQ(::waitpid(hv, &status, WNOHANG), 0) << "the daemon ended with status " << status;
    const int fd = send_request(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GE(fd, 0);
    char buf[64] = {};
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_GT(::read(fd, buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf).substr(0, 15), "HTTP/1.1 200 OK");
    ::close(fd);
    ::kill(hv, SIGTERM);
    ::waitpid(hv, &status, 0);
    ::close(err[0]);
}

class ExitSignals : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path tool = fs::path(home.path()) / "waiter.sh";
        std::ofstream(tool) << "#!/bin/sh\nexec sleep 30\n";
        ::chmod(tool.c_str(), 0755);
        std::ofstream(fs::path(home.path()) / "adapters.json")
            << R"({"custom": [{"name": "waiter", "binary": ")" << tool.string() << R"("}]})";
    }
    TempDir home;
};

TEST_F(ExitSignals, ChildrenEndBeforeHalvenor) {
    enum class Mode { Native, Adapter, Daemon };
    struct Case {
        Mode mode;
        int sig;
    };
    const std::vector<Case> cases = {{Mode::Native, SIGINT},  {Mode::Native, SIGTERM}, {Mode::Native, SIGHUP},
                                     {Mode::Adapter, SIGTERM}, {Mode::Adapter, SIGINT}, {Mode::Daemon, SIGTERM},
                                     {Mode::Daemon, SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode == Mode::Native ? "native" : c.mode == Mode::Adapter ? "adapter" : "daemon") +
                     " " + strsignal(c.sig));
        int err[2] = {-1, -1};
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> args{"--home", home.path()};
        if (c.mode == Mode::Native) args.insert(args.end(), {"run", "--", "sleep", "30"});
        if (c.mode == Mode::Adapter)
            args.insert(args.end(), {"adapters", "run", "headless_custom_run", "--name", "waiter"});
        if (c.mode == Mode::Daemon) args.insert(args.end(), {"serve", "--bind", "127.0.0.1:0"});
        const pid_t hv = start_halvenor(args, err[1]);
        ::close(err[1]);
        ASSERT_GT(hv, 0);
        if (c.mode == Mode::Daemon) {
            const int port = read_port(err[0]);
            ASSERT_GT(port, 0);
            post_native_sleep(port);
        }
        const pid_t child = wait_for_child(hv, "sleep");
        ASSERT_GT(child, 0);
        ::kill(hv, c.sig);
        int status = 0;
        ASSERT_EQ(::waitpid(hv, &status, 0), hv);
        ::close(err[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        // The child was killed before halvenor ended; give init a moment to reap it.
        for (int i = 0; i < 200 && !gone(child); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(gone(child));
        if (!gone(child)) ::kill(child, SIGKILL);
    }
}

// Before any child has started, and after: each exit signal ends halvenor by that signal, and a
// signal its caller ignores stays ignored.
TEST_F(ExitSignals, EndsByTheSignalWithOrWithoutChildrenAndKeepsAnIgnoredOne) {
    struct Case {
        int sig;
        bool child_first;
    };
    for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGHUP, false}, Case{SIGHUP, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.child_first ? " after a child" : " before any child"));
        int err[2] = {-1, -1};
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        const pid_t hv = start_halvenor({"--home", home.path(), "serve", "--bind", "127.0.0.1:0"}, err[1]);
        ::close(err[1]);
        ASSERT_GT(hv, 0);
        const int port = read_port(err[0]);
        ASSERT_GT(port, 0);
        if (c.child_first) {
            post_native_sleep(port);
            ASSERT_GT(wait_for_child(hv, "sleep"), 0);
        }
        ::kill(hv, c.sig);
        int status = 0;
        ASSERT_EQ(::waitpid(hv, &status, 0), hv);
        ::close(err[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    }
    for (bool child_first : {false, true}) {
        SCOPED_TRACE(child_first ? "SIGHUP ignored, after a child" : "SIGHUP ignored, before any child");
        int err[2] = {-1, -1};
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        const pid_t hv = start_halvenor({"--home", home.path(), "serve", "--bind", "127.0.0.1:0"}, err[1], SIGHUP);
        ::close(err[1]);
        ASSERT_GT(hv, 0);
        const int port = read_port(err[0]);
        ASSERT_GT(port, 0);
        pid_t child = -1;
        if (child_first) {
            post_native_sleep(port);
            child = wait_for_child(hv, "sleep");
            ASSERT_GT(child, 0);
        }
        ::kill(hv, SIGHUP);
        std::this_thread::sleep_for(200ms);
        int status = 0;
        EXPECT_EQ(::waitpid(hv, &status, WNOHANG), 0);
        ::kill(hv, SIGTERM);
        ASSERT_EQ(::waitpid(hv, &status, 0), hv);
        ::close(err[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        if (child > 0) {
            for (int i = 0; i < 200 && !gone(child); ++i) std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(gone(child));
            if (!gone(child)) ::kill(child, SIGKILL);
        }
    }
}

}  // namespace
}  // namespace halvenor::cli::testing
