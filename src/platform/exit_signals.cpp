// The handler only writes the signal's number to a pipe; a thread of its own does the work, which
// takes the child registry's lock and so cannot run inside a handler. Until the first child starts
// there is nothing to end, the default action is the whole behaviour, and so the handlers and the
// thread wait for it: most one-shot commands never start one.
#include "platform/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace halvenor::platform {

namespace {

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP};
int wake_fd = -1;
std::atomic<bool> ending{false};
std::atomic<bool> armed{false};

void on_signal(int sig) {
    const int saved = errno;
    ending.store(true);
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(wake_fd, &byte, 1);
    errno = saved;
}

[[noreturn]] void end_on(int sig) {
    end_all_children();
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action ends the process
}

void install() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    wake_fd = p[1];
    const int read_fd = p[0];
    std::thread([read_fd] {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(read_fd, &byte, 1);
            if (n == 1) end_on(byte);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kExitSignals) {
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

void end_children_on_exit_signals() { armed.store(true); }

void watch_exit_signals_before_a_child() {
    static std::once_flag once;
    if (armed.load()) std::call_once(once, install);
}

void yield_to_exit_signal() {
    if (!ending.load()) return;
    for (;;) ::pause();
}

}  // namespace halvenor::platform
