#include "platform/runtime.h"

#include "platform/offload.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace halvenor::platform {

namespace {

thread_local bool t_blocking_allowed = false;

// The argument of sched_setattr(2), which glibc does not declare.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime_ns;  // for the ordinary policy: the thread's time slice
    std::uint64_t deadline_ns;
    std::uint64_t period_ns;
};

// Sets the calling thread's time slice (0: the kernel's default) and lowers its priority by
// `lower`. On a busy host a request to a runtime or blocking-pool thread otherwise waits
// milliseconds for whatever computes on its processor, mostly guests: with a short slice such a
// thread preempts a computing one as it wakes, and guests run below the rest of the process. Guest
// threads set the default slice back, as threads inherit their creator's. Kernels without
// per-thread slices ignore the slice; both are only preferences, so a refusal is ignored too.
void set_scheduling(std::uint64_t slice_ns, int lower) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);  // this thread's
    if (errno != 0) return;
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.nice = std::min(nice + lower, 19);  // never higher: an unprivileged thread may not raise its own
    attr.runtime_ns = slice_ns;
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0u);
}

void serving_thread() { set_scheduling(100'000, 0); }
void guest_thread() { set_scheduling(0, 10); }

// Runs once on every thread of a pool that has just been built. Each job holds its thread until all
// have started, so that every thread takes exactly one; nothing waits for them here.
void on_every_thread(boost::asio::thread_pool& pool, unsigned threads, void (*fn)()) {
    auto started = std::make_shared<std::latch>(threads);
    for (unsigned i = 0; i < threads; ++i)
        boost::asio::post(pool, [started, fn] {
            fn();
            started->arrive_and_wait();
        });
}

void* run_context(void* context) {
    serving_thread();
    static_cast<boost::asio::io_context*>(context)->run();
    return nullptr;
}

// The lanes of a runtime, kept as a service of its io_context so that a server finds them through
// the executor it runs on.
class ServingLanes : public boost::asio::execution_context::service {
  public:
    using key_type = ServingLanes;
    static inline boost::asio::execution_context::id id;

    explicit ServingLanes(boost::asio::execution_context& context) : service(context) {
        const unsigned count = serving_lane_count();
        lanes_.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            auto lane = std::make_unique<Lane>();
            if (int rc = ::pthread_create(&lane->thread, nullptr, run_context, &lane->context); rc != 0) {
                if (!lanes_.empty()) break;  // fewer lanes serve as well
                throw std::system_error(rc, std::generic_category(), "cannot start a serving thread");
            }
            lanes_.push_back(std::move(lane));
        }
    }
    ~ServingLanes() override { stop(); }

    boost::asio::any_io_executor next() {
        return lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->context.get_executor();
    }

    // As Runtime::stop() does for the runtime's own threads: joins the lanes' threads, then waits
    // for the jobs handed out from them. Later calls return at once.
    void stop() {
        std::lock_guard lock(stop_mutex_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& lane : lanes_) {
            lane->work.reset();
            lane->context.stop();
        }
        for (auto& lane : lanes_) ::pthread_join(lane->thread, nullptr);
        for (auto& lane : lanes_) boost::asio::use_service<OffloadsInFlight>(lane->context).wait_idle();
    }

  private:
    struct Lane {
        boost::asio::io_context context{1};
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
            context.get_executor()};
        pthread_t thread{};
    };

    // The lanes themselves, with their pending handlers (coroutine frames of connections among
    // them), go with this service's destruction: after the runtime's context has shut down its
    // services, whose pending operations may hold a lane's socket (an accept in progress), and
    // before it destroys them.
    void shutdown() override { stop(); }

    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<unsigned> next_{0};
    std::mutex stop_mutex_;
    bool stopped_ = false;
};

}  // namespace

// Four lanes a processor: up to that many connections each have a thread of their own, so a call
// waits for a processor, which the kernel shares out, rather than behind other connections' steps
// on its lane. Under 32 busy connections a ping's p95 was 2.5x idle with one lane a processor and
// 1.5x with four; 64-connection throughput fell by a fifth.
unsigned serving_lane_count() { return 4 * std::max(1u, std::thread::hardware_concurrency()); }

boost::asio::any_io_executor serving_lane(boost::asio::execution_context& runtime_context) {
    return boost::asio::use_service<ServingLanes>(runtime_context).next();
}

Runtime::Runtime(unsigned threads) : work_(context_.get_executor()) { start_threads(threads); }

Runtime::Runtime(OnDemand) : on_demand_(true), work_(context_.get_executor()) {}

void Runtime::start_threads(unsigned threads) {
    if (!threads_.empty()) return;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        pthread_t t;
        if (int rc = ::pthread_create(&t, nullptr, run_context, &context_); rc != 0) {
            stop();
            throw std::system_error(rc, std::generic_category(), "cannot start a runtime thread");
        }
        threads_.push_back(t);
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (pthread_t t : threads_) ::pthread_join(t, nullptr);
    threads_.clear();
    if (boost::asio::has_service<ServingLanes>(context_)) boost::asio::use_service<ServingLanes>(context_).stop();
    // No thread runs the context now, so no new job is handed out from it; the ones still running
    // hand their completion to it, where the context's destruction drops them with their coroutines.
    boost::asio::use_service<OffloadsInFlight>(context_).wait_idle();
}

BlockingAllowed::BlockingAllowed() : previous_(t_blocking_allowed) { t_blocking_allowed = true; }
BlockingAllowed::~BlockingAllowed() { t_blocking_allowed = previous_; }
bool blocking_allowed_here() { return t_blocking_allowed; }

void OffloadsInFlight::begin() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void OffloadsInFlight::end() {
    // Notified under the lock: the waiter may destroy this as soon as it can take the lock again.
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
}

void OffloadsInFlight::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
}

boost::asio::thread_pool& blocking_pool() {
    // Leaked on purpose: blocking work may still be queued while static destructors run.
    static auto* pool = [] {
        const unsigned threads = std::max(4u, 2 * std::max(1u, std::thread::hardware_concurrency()));
        auto* p = new boost::asio::thread_pool(threads);
        on_every_thread(*p, threads, serving_thread);
        return p;
    }();
    return *pool;
}

boost::asio::thread_pool& guest_pool() {
    // Leaked on purpose, as the blocking pool is.
    static auto* pool = [] {
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        auto* p = new boost::asio::thread_pool(threads);
        on_every_thread(*p, threads, guest_thread);
        return p;
    }();
    return *pool;
}

}  // namespace halvenor::platform
