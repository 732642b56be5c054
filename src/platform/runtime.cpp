#include "platform/runtime.h"

#include "platform/offload.h"

#include <system_error>
#include <thread>

namespace halvenor::platform {

namespace {

thread_local bool t_blocking_allowed = false;

void* run_context(void* context) {
    static_cast<boost::asio::io_context*>(context)->run();
    return nullptr;
}

}  // namespace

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
    static auto* pool =
        new boost::asio::thread_pool(std::max(4u, 2 * std::max(1u, std::thread::hardware_concurrency())));
    return *pool;
}

boost::asio::thread_pool& guest_pool() {
    // Leaked on purpose, as the blocking pool is.
    static auto* pool = new boost::asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace halvenor::platform
