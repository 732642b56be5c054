#pragma once
// The asynchronous runtime: one io_context run by one thread per processor, plus a separate pool
// for blocking file and process work so that it never occupies the runtime's threads, and lanes of
// their own for the connections of a server (serving_lane below).
//
// Shutdown order: stop the front end, stop() the runtime (joins its threads, then waits for the
// blocking jobs handed out from it that are still running), then drop the kernel.
//
// The threads are plain pthreads: std::thread frees its start record on the new thread as it ends,
// and that one free gives every idle thread a malloc arena of its own (a 64 MiB mapping) just
// before it exits, which is most of what a short command spends on its threads.
#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace halvenor::platform {

class Runtime {
  public:
    // threads == 0 means one per processor.
    explicit Runtime(unsigned threads = 0);
    // A runtime that starts no thread of its own: block_on runs it on the calling thread until
    // start_threads() is called. Only the io_context is built here, so this can fail only now.
    struct OnDemand {};
    explicit Runtime(OnDemand);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::io_context::executor_type executor() { return context_.get_executor(); }
    void stop();
    // Starts the given number of threads (0: one per processor) unless threads run already.
    // Throws std::system_error when a thread cannot be started (the ones started are joined).
    void start_threads(unsigned threads = 0);

    // Runs a coroutine on the runtime and blocks the calling (non-runtime) thread for its value.
    // Without threads of its own, the runtime runs on the calling thread meanwhile.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        if (!on_demand_) return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
        auto done = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
        // Until the task itself starts threads (from a handler run right here), this thread is the runtime.
        while (threads_.empty() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (context_.run_one() == 0) break;
        return done.get();
    }

  private:
    bool on_demand_ = false;
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<pthread_t> threads_;
};

// The executor for the next connection a server accepts on this runtime: one of a set of lanes,
// each an io_context run by a thread of its own (four lanes a processor, started on first use, and
// ended by the runtime's stop()). A connection's steps then follow each other on one thread, with
// no hand-off through a queue that every thread shares and no other thread woken for each step, and
// a busy connection delays only the others of its lane. Work that blocks or computes long belongs
// on the pools below, as it does on the runtime's own threads.
boost::asio::any_io_executor serving_lane(boost::asio::execution_context& runtime_context);
// How many lanes a runtime has (fewer only when a thread could not be started).
unsigned serving_lane_count();

// The process-wide pool for blocking work.
boost::asio::thread_pool& blocking_pool();
// The pool for WebAssembly guests, one thread per processor and apart from the blocking pool: a
// guest may hold its thread for its whole time-out, and workspace work never waits behind one.
boost::asio::thread_pool& guest_pool();

}  // namespace halvenor::platform
