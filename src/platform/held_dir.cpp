#include "platform/held_dir.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace halvenor::platform {

namespace {

// One inotify instance for the whole process (instances are few per user): any event on any held
// directory moves one generation on, and every held directory is then opened again once.
class Moves {
  public:
    static Moves& instance() {
        static Moves moves;
        return moves;
    }
    bool ok() const { return fd_ >= 0; }

    // The generation as of now, with the events queued so far counted in. Asking how many bytes
    // are queued tells the same as a read that finds none, without the read's wait-queue work.
    std::uint64_t current() {
        int queued = 0;
        if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0) return generation_.load(std::memory_order_acquire);
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                generation_.fetch_add(1, std::memory_order_acq_rel);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // EAGAIN: nothing more
        }
        return generation_.load(std::memory_order_acquire);
    }

    // Watches the directory at path for being moved or removed, and a link at path itself for
    // being replaced. False when it cannot be watched.
    bool watch(const std::string& path) {
        constexpr std::uint32_t kSelf = IN_MOVE_SELF | IN_DELETE_SELF;
        if (::inotify_add_watch(fd_, path.c_str(), kSelf | IN_ONLYDIR) < 0) return false;
        return ::inotify_add_watch(fd_, path.c_str(), kSelf | IN_DONT_FOLLOW) >= 0;
    }

  private:
    Moves() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    const int fd_;
    std::atomic<std::uint64_t> generation_{0};
};

HeldDir::Handle opened_now(const std::string& path) {
    const int fd = open_dir_path(path);
    if (fd < 0) return {nullptr, fd, true};
    return {std::make_shared<const Fd>(fd), 0, true};
}

}  // namespace

HeldDir::HeldDir(std::string path) : path_(std::move(path)) {}

HeldDir::Handle HeldDir::get() {
    // Held from the second use on: a watch costs its process a wait of up to tens of milliseconds
    // at exit (its removal waits out a grace period), which a one-shot command must not pay.
    if (!used_.exchange(true, std::memory_order_relaxed)) return opened_now(path_);
    Moves& moves = Moves::instance();
    if (!moves.ok()) return opened_now(path_);
    const std::uint64_t now = moves.current();
    std::lock_guard lock(mutex_);
    if (held_ && generation_ == now) return {held_, 0, false};
    generation_ = now;
    return open_locked();
}

HeldDir::Handle HeldDir::reopen() {
    Moves& moves = Moves::instance();
    if (!moves.ok()) return opened_now(path_);
    const std::uint64_t now = moves.current();
    std::lock_guard lock(mutex_);
    generation_ = now;
    return open_locked();
}

HeldDir::Handle HeldDir::open_locked() {
    held_.reset();
    // The watch goes on before the open: a move between the two is seen at the next use.
    if (!Moves::instance().watch(path_)) return opened_now(path_);
    Handle h = opened_now(path_);
    held_ = h.fd;
    return h;
}

}  // namespace halvenor::platform
