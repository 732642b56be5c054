// Every duration is two monotonic readings, truncated to whole units. Lines are written to `out`
// and flushed as they are made, so that the lines before a failure are seen.
#include "demo/demo.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <istream>
#include <ostream>
#include <string>

#include "demo/text.h"
#include "kernel/kernel.h"
#include "memory/event_bus.h"
#include "memory/memory_store.h"
#include "native/result.h"
#include "platform/offload.h"
#include "platform/utf8.h"

namespace halvenor::demo {

namespace {

constexpr const char* kDemoSession = "demo";
constexpr const char* kAgentA = "agent-a";
constexpr const char* kAgentB = "agent-b";
constexpr const char* kNotes = "notes/hello.txt";
constexpr std::uint64_t kWasmFuel = 1000000;
constexpr std::uint64_t kWasmTimeoutMs = 1000;
constexpr std::uint64_t kTaskWaitMs = 3000;
constexpr auto kEventWait = std::chrono::milliseconds(200);
constexpr std::uint64_t kHostnameTimeoutMs = 2000;

constexpr std::string_view kAdder = R"((module
  (func (export "add") (param $a i32) (param $b i32) (result i32)
    (i32.add (local.get $a) (local.get $b))))
)";

constexpr std::string_view kGreeter = R"((module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 8) "hello from halvenor wasm\n")
  (func (export "_start")
    (i32.store (i32.const 0) (i32.const 8))
    (i32.store (i32.const 4) (i32.const 25))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 20)))))
)";

using Clock = std::chrono::steady_clock;

std::uint64_t us_since(Clock::time_point start) {
    const auto n = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t ms_since(Clock::time_point start) {
    const auto n = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One bounded receive: the oldest event since the subscription, or nothing after the wait (also
// when the receiver fell behind).
boost::asio::awaitable<std::optional<Event>> receive_within(memory::Receiver& receiver, Clock::duration wait) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = Clock::now() + wait;
    for (;;) {
        auto got = receiver.try_recv();
        if (auto* e = std::get_if<Event>(&got)) co_return std::move(*e);
        if (std::holds_alternative<memory::Lagged>(got)) co_return std::nullopt;
        if (Clock::now() >= deadline) co_return std::nullopt;
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

boost::asio::awaitable<Result<DemoTimings>> run(std::shared_ptr<kernel::Kernel> k, bool interactive, std::ostream& out,
                                                std::istream& in) {
    auto line = [&](const std::string& text) { out << text << '\n' << std::flush; };
    DemoTimings t;

    line("Halvenor v1 demo");
    line("================");
    if (interactive) {
        out << "Press Enter to start the automated micro-benchmark..." << std::flush;
        std::string ignored;
        std::getline(in, ignored);
        in.clear();
    }

    t.boot_us = k->boot_us();
    t.boot_ms = k->boot_ms();
    line("boot: " + std::to_string(t.boot_us) + " \u00b5s (" + std::to_string(t.boot_ms) + " ms)");

    if (auto s = k->session_get_or_create(kDemoSession); !s) co_return fail(s.error());

    auto start = Clock::now();
    if (auto r = k->vfs_write(kDemoSession, kNotes, "hello agents"); !r) co_return fail(r.error());
    if (auto r = k->vfs_append(kDemoSession, kNotes, "\nsecond line"); !r) co_return fail(r.error());
    t.vfs_write_us = us_since(start);
    auto content = k->vfs_read(kDemoSession, kNotes);
    if (!content) co_return fail(content.error());
    line("vfs write+append: " + std::to_string(t.vfs_write_us) + " \u00b5s  content=" + quoted_form(*content));

    start = Clock::now();
    auto snap = k->snapshot_create(kDemoSession, std::string("before-edit"));
    t.snapshot_us = us_since(start);
    if (!snap) co_return fail(snap.error());
    line("snapshot '" + snap->id + "' : " + std::to_string(t.snapshot_us) +
         " \u00b5s  files=" + std::to_string(snap->file_count) + " bytes=" + std::to_string(snap->total_bytes));

    if (auto r = k->vfs_write(kDemoSession, kNotes, "mutated"); !r) co_return fail(r.error());
    if (auto r = k->vfs_write(kDemoSession, "notes/tmp.txt", "scratch"); !r) co_return fail(r.error());
    auto diff = k->snapshot_diff(kDemoSession, snap->id, "WORKSPACE");
    if (!diff) co_return fail(diff.error());
    line("snapshot diff entries: " + std::to_string(diff->size()));

    start = Clock::now();
    auto back = k->snapshot_rollback(kDemoSession, snap->id);
    t.rollback_us = us_since(start);
    if (!back) co_return fail(back.error());
    auto restored = k->vfs_read(kDemoSession, kNotes);
    if (!restored) co_return fail(restored.error());
    line("rollback: " + std::to_string(t.rollback_us) + " \u00b5s  restored=" + quoted_form(*restored));

    start = Clock::now();
    auto add =
        k->wasm_run(kDemoSession, bytes_of(kAdder), {}, "", std::string("add"), {19, 23}, kWasmFuel, kWasmTimeoutMs);
    t.wasm_add_us = us_since(start);
    if (!add) co_return fail(add.error());
    line("wasm add(19,23): " + std::to_string(t.wasm_add_us) + " \u00b5s  result=" + quoted_form_optional(add->result) +
         " fuel=" + std::to_string(add->fuel_consumed));

    start = Clock::now();
    auto hello = k->wasm_run(kDemoSession, bytes_of(kGreeter), {}, "", std::nullopt, {}, kWasmFuel, kWasmTimeoutMs);
    t.wasm_hello_us = us_since(start);
    if (!hello) co_return fail(hello.error());
    line("wasm wasi hello: " + std::to_string(t.wasm_hello_us) +
         " \u00b5s  stdout=" + quoted_form(platform::trim_white_space(platform::utf8_lossy(hello->stdout_text))));

    for (const char* agent : {kAgentA, kAgentB}) {
        if (auto s = k->session_create(agent, agent, SessionPolicy::all()); !s) co_return fail(s.error());
    }
    memory::Receiver receiver = k->memory().events().subscribe();

    start = Clock::now();
    auto write_plan = k->task_submit(kAgentA, "write-plan", 5, {},
                                     Json{{"kind", "vfs_write"}, {"path", "plan.txt"}, {"content", "from agent-a"}});
    if (!write_plan) co_return fail(write_plan.error());
    auto store_plan = k->task_submit(
        kAgentB, "store-plan", 4, {write_plan->id},
        Json{{"kind", "memory_set"}, {"namespace", "coord"}, {"key", "plan"}, {"value", {{"owner", "agent-b"}}}});
    if (!store_plan) co_return fail(store_plan.error());
    auto low = k->task_submit(kAgentA, "low", 1, {}, Json{{"kind", "echo"}, {"msg", "low-priority"}});
    if (!low) co_return fail(low.error());
    for (const auto* task : {&*write_plan, &*store_plan, &*low}) {
        auto done = co_await k->task_wait(task->id, kTaskWaitMs);
        if (!done) co_return fail(done.error());
    }
    t.scheduler_ms = ms_since(start);
    line("scheduler 3 tasks (deps+priority): " + std::to_string(t.scheduler_ms) + " ms");

    start = Clock::now();
    if (auto r = k->memory_set(kAgentA, "coord", "status", Json{{"ready", true}}, {"demo"}, std::nullopt); !r)
        co_return fail(r.error());
    if (auto r = k->memory_publish(kAgentA, "coord.ready", Json{{"from", "agent-a"}}); !r) co_return fail(r.error());
    auto entry = k->memory_get(kAgentB, "coord", "status");
    t.memory_us = us_since(start);
    if (!entry) co_return fail(entry.error());
    line("shared memory set/get: " + std::to_string(t.memory_us) + " \u00b5s  value=" + json_compact(entry->value));

    if (auto event = co_await receive_within(receiver, kEventWait))
        line("pubsub event: topic=" + event->topic + " payload=" + json_compact(event->payload));

    auto host = co_await k->native_run(kDemoSession, "hostname", {}, kHostnameTimeoutMs);
    if (!host) co_return fail(host.error());
    line("native hostname: " + std::string(platform::trim_white_space(platform::utf8_lossy(host->stdout_text))));

    line("");
    line("Measured performance");
    line("--------------------");
    line("boot_us=" + std::to_string(t.boot_us));
    line("boot_ms=" + std::to_string(t.boot_ms));
    line("vfs_write_us=" + std::to_string(t.vfs_write_us));
    line("snapshot_us=" + std::to_string(t.snapshot_us));
    line("rollback_us=" + std::to_string(t.rollback_us));
    line("wasm_add_us=" + std::to_string(t.wasm_add_us));
    line("wasm_hello_us=" + std::to_string(t.wasm_hello_us));
    line("scheduler_ms=" + std::to_string(t.scheduler_ms));
    line("memory_us=" + std::to_string(t.memory_us));
    co_return t;
}

}  // namespace halvenor::demo
