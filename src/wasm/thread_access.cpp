// Private-member access through explicit instantiation: naming a private member in the template
// argument of an explicit instantiation is allowed, and the friend function hands out the pointer.
#include "wasm/thread_access.h"

#include <chrono>

namespace halvenor::wasm::engine::detail {
namespace {

using namespace wabt::interp;

template <class Tag, typename Tag::type Member>
struct Expose {
    // Each explicit instantiation below defines one of these, and argument-dependent lookup finds
    // it through the tag, because the tag declares the same function as a friend.
    friend typename Tag::type member_of(Tag) { return Member; }
};

struct StepTag {
    using type = RunResult (Thread::*)(Trap::Ptr*);
    friend type member_of(StepTag);
};
struct PushValuesTag {
    using type = void (Thread::*)(const ValueTypes&, const Values&);
    friend type member_of(PushValuesTag);
};
struct PopValuesTag {
    using type = void (Thread::*)(const ValueTypes&, Values*);
    friend type member_of(PopValuesTag);
};
struct PushCallTag {
    using type = RunResult (Thread::*)(const DefinedFunc&, Trap::Ptr*);
    friend type member_of(PushCallTag);
};

struct ValuesTag {
    using type = std::vector<Value> Thread::*;
    // A pointer to the data member, so run_steps reads the live value stack and not a copy.
    friend type member_of(ValuesTag);
};

template struct Expose<StepTag, &Thread::StepInternal>;
template struct Expose<ValuesTag, &Thread::values_>;
template struct Expose<PushValuesTag, &Thread::PushValues>;
template struct Expose<PopValuesTag, &Thread::PopValues>;
template struct Expose<PushCallTag, &Thread::PushCall>;

// Instructions between two looks at the clock: about half a millisecond of interpretation.
constexpr std::uint64_t kClockStride = 1u << 16;

// A deadline given to run_steps must be counted from this clock's epoch, or the comparison there
// means nothing.
std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void push_values(Thread& thread, const ValueTypes& types, const Values& values) {
    (thread.*member_of(PushValuesTag{}))(types, values);
}

void pop_values(Thread& thread, const ValueTypes& types, Values* out) {
    (thread.*member_of(PopValuesTag{}))(types, out);
}

RunResult push_call(Thread& thread, const DefinedFunc& func, Trap::Ptr* out_trap) {
    return (thread.*member_of(PushCallTag{}))(func, out_trap);
}

RunResult run_steps(Thread& thread, std::uint64_t limit, std::int64_t deadline_ns, std::size_t max_values,
                    std::uint64_t* done, bool* deadline_hit, Trap::Ptr* out_trap) {
    const auto step = member_of(StepTag{});
    const std::vector<Value>& values = thread.*member_of(ValuesTag{});
    std::uint64_t ran = 0;
    *deadline_hit = false;
    while (ran < limit) {
        // With limit 100000 and a deadline the chunks are 65536 and then 34464. With deadline_ns 0
        // one chunk covers the whole limit and the clock is never read.
        std::uint64_t chunk = limit - ran;
        if (deadline_ns != 0 && chunk > kClockStride) chunk = kClockStride;
        for (std::uint64_t i = 0; i < chunk; ++i) {
            RunResult r = (thread.*step)(out_trap);
            // The size is tested after the step, so the stack can pass the bound by what one
            // instruction pushes. A step that trapped by itself keeps its own trap.
            if (values.size() > max_values && r != RunResult::Trap) {
                *out_trap = Trap::New(thread.store(), "value stack exhausted");
                r = RunResult::Trap;
            }
            // ran holds the finished chunks and i starts at zero, so a stop on the third step of
            // the first chunk reports 3.
            if (r != RunResult::Ok) {
                *done = ran + i + 1;
                return r;
            }
        }
        ran += chunk;
        // When the last chunk reaches the limit the clock is not read, so the caller sees a spent
        // limit and not a missed deadline.
        if (deadline_ns != 0 && ran < limit && steady_ns() > deadline_ns) {
            *deadline_hit = true;
            break;
        }
    }
    *done = ran;
    return RunResult::Ok;
}

}  // namespace halvenor::wasm::engine::detail
