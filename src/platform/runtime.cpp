#include "platform/runtime.h"

namespace halvenor::platform {

Runtime::Runtime(unsigned threads) : work_(context_.get_executor()) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

boost::asio::thread_pool& blocking_pool() {
    // Leaked on purpose: blocking work may still be queued while static destructors run.
    static auto* pool = new boost::asio::thread_pool(
        std::max(4u, 2 * std::max(1u, std::thread::hardware_concurrency())));
    return *pool;
}

}  // namespace halvenor::platform
