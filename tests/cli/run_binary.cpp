/*
 * Runs the built binary to completion and hands back what it wrote and how it ended. run_halvenor
 * joins the child to three pipes and serves them from one poll loop, so that neither side blocks
 * the other on a full pipe, then reaps the child once both output streams have ended. TempDir
 * gives a test a directory that lives as long as the object.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef HALVENOR_BIN
#error "HALVENOR_BIN must name the built binary"
#endif

namespace halvenor::cli::testing {

RunResult run_halvenor(const std::vector<std::string>& args, const RunOptions& options) {
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's spare copies at execve, while the dup2 copies stay open.
    // Otherwise the child would hold the write end of its own stdin and never see it end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");

    std::vector<std::string> env_strings{"PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) env_strings.push_back(std::string(keep) + "=" + v);
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);

    std::vector<std::string> argv_strings{HALVENOR_BIN};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers lead into the strings, so both string vectors must be complete by now: a later
    // push_back could move the strings.
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and buffered output that the fork copied from the parent.
        _exit(127);
    }
    // An output write end left open here would keep read from ever returning 0, and the loop below
    // would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    RunResult r;
    std::size_t written = 0;
    int in_fd = in[1];
    if (options.stdin_bytes.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out[0], err_fd = err[0];
    signal(SIGPIPE, SIG_IGN);
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll");
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w =
                    write(in_fd, options.stdin_bytes.data() + written, options.stdin_bytes.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A child that has stopped reading gives EPIPE; the rest of the input is then
                // dropped as if written.
                if (w < 0 && errno != EAGAIN) written = options.stdin_bytes.size();
                if (written == options.stdin_bytes.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (fds[i].fd == out_fd ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvenor-cli-XXXXXX").string();
    // mkdtemp writes the chosen name over the Xs in pattern.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace halvenor::cli::testing
