// The ways out that the environment forces: a client that closed the output, and a runtime whose
// threads cannot start.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "run_binary.h"

namespace halvenor::cli::testing {
namespace {

struct Exit {
    int status = -1;  // exit status, or 128 + signal
    std::string err;
};

// Runs halvenor with the given standard input and output descriptors; `prepare` runs in the child
// just before exec (limits, say). Standard error is captured.
Exit run_with(const std::vector<std::string>& args, int in_fd, int out_fd, std::function<void()> prepare = {}) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    std::vector<std::string> strings{HALVENOR_BIN};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_pipe[1], 2);
        if (prepare) prepare();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    Exit e;
    char buf[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) e.err.append(buf, static_cast<std::size_t>(n));
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return e;
}

// A pipe holding `text` and then its end.
int input_of(const std::string& text) {
    int p[2];
    if (::pipe(p) != 0) return -1;
    if (::write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
    ::close(p[1]);
    return p[0];
}

TEST(Exits, ClosedOutputIsAnIoErrorNotSigpipe) {
    TempDir home;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);  // the client has gone
    const int in = input_of(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                            "\n");
    auto r = run_with({"--memory-only", "--home", home.path(), "mcp"}, in, out[1]);
    ::close(in);
    ::close(out[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "halvenor: Broken pipe (os error 32)\n");
}

TEST(Exits, RuntimeThreadsThatCannotStartEndWith101) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit leaves";
#else
    TempDir home;
    const int in = input_of("");
    const int null = ::open("/dev/null", O_WRONLY);
    // Each thread's stack takes RLIMIT_STACK of address space; the limit leaves room for a few
    // threads only, so starting one per processor fails part-way.
    auto r = run_with({"--memory-only", "--home", home.path(), "mcp"}, in, null, [] {
        const rlimit stack{1ul << 30, 1ul << 30};
        const rlimit space{3ul << 30, 3ul << 30};
        ::setrlimit(RLIMIT_STACK, &stack);
        ::setrlimit(RLIMIT_AS, &space);
    });
    ::close(in);
    ::close(null);
    if (r.status == 0 && sysconf(_SC_NPROCESSORS_ONLN) < 3) GTEST_SKIP() << "too few processors to exceed the limit";
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_TRUE(r.err.starts_with("halvenor: fatal error: Failed building the Runtime: ")) << r.err;
#endif
}

}  // namespace
}  // namespace halvenor::cli::testing
