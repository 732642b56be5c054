// The engine over wabt's interpreter (C++17). A CompiledModule holds wabt's store-independent
// ModuleDesc; each Instance owns its own Store, Thread and instance, so runs never share guest
// state. Before instantiating, a per-run copy of the description gets its start function removed
// (it is run later, under fuel), each memory's maximum clamped to the cap, and the table and
// memory counts checked: wabt itself enforces none of these.
#include "wasm/engine.h"

#include <charconv>
#include <optional>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "wabt/binary-writer.h"
#include "wabt/error-formatter.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/resolve-names.h"
#include "wabt/stream.h"
#include "wabt/validator.h"
#include "wabt/wast-lexer.h"
#include "wabt/wast-parser.h"
#include "wasm/engine_internal.h"
#include "wasm/thread_access.h"

namespace halvenor::wasm::engine {

namespace wi = wabt::interp;

// Compilation, text validation and each Instance's store all take their features from here, so a
// module that validates also runs under the same rules. A feature switched on at just one of those
// places would break that match.
wabt::Features engine_features() {
    wabt::Features f;
    f.enable_multi_memory();
    return f;
}

namespace {

constexpr std::uint64_t kPageBytes = 65536;
constexpr const char* kOutOfMemory = "out of memory";

std::string trim_trailing_newlines(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Reading and validation happen in one pass, which fills desc directly. Binary input and assembled
// text both end here, so a module meets the same checks whichever form it came in.
CompileOutcome read_binary(const void* data, std::size_t size) {
    auto compiled = std::make_shared<CompiledModule>();
    wabt::Errors errors;
    // The arguments after the features mean: no log stream, debug names not read, stop at the
    // first error, and treat a malformed custom section as an error.
    wabt::ReadBinaryOptions options(engine_features(), nullptr, false, true, true);
    if (wabt::Failed(wi::ReadBinaryInterp("module.wasm", data, size, options, &errors, &compiled->desc))) {
        std::string text = trim_trailing_newlines(wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary));
        return {nullptr, text.empty() ? "invalid module" : text};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The bytes are copied, so the caller's buffer may go away after the call. For a text module
    // this is the assembled binary, not the source.
    compiled->binary.assign(bytes, bytes + size);
    return {std::move(compiled), {}};
}

}  // namespace

CompileOutcome compile_binary(const std::uint8_t* data, std::size_t size) {
    try {
        return read_binary(data, size);
    } catch (const std::bad_alloc&) {
        return {nullptr, kOutOfMemory};
    }
}

namespace {

// Parses, resolves names, validates, encodes to binary and reads that binary back. Each stage runs
// only if the one before it succeeded, and all of them report into the same errors list.
CompileOutcome assemble(const std::uint8_t* data, std::size_t size, std::string_view source) {
    const wabt::Features features = engine_features();
    wabt::Errors errors;
    auto lexer = wabt::WastLexer::CreateBufferLexer(source.empty() ? std::string_view("module.wat") : source, data, size, &errors);
    std::unique_ptr<wabt::Module> module;
    wabt::WastParseOptions parse_options(features);
    wabt::Result r = wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options);
    // Names such as $f must become indices before validation, which looks functions, locals and
    // types up by index.
    if (wabt::Succeeded(r)) r = wabt::ResolveNamesModule(module.get(), &errors);
    if (wabt::Succeeded(r)) r = wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features));
    if (wabt::Failed(r)) {
        // The finder reads the source line for each error from the lexer's buffer, so data must
        // still be valid here, after parsing has ended.
        auto finder = lexer->MakeLineFinder();
        std::string text =
            trim_trailing_newlines(wabt::FormatErrorsToString(errors, wabt::Location::Type::Text, finder.get()));
        return {nullptr, text.empty() ? "invalid module text" : text};
    }
    wabt::MemoryStream stream;
    // The flags after the features ask for shortest-form LEB128 integers, no relocation data and
    // no debug name section.
    wabt::WriteBinaryOptions write_options(features, true, false, false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write_options)))
        return {nullptr, "failed to encode the module as binary"};
    const auto& bytes = stream.output_buffer().data;
    return read_binary(bytes.data(), bytes.size());
}

}  // namespace

CompileOutcome compile_text(const std::uint8_t* data, std::size_t size, std::string_view source) {
    try {
        return assemble(data, size, source);
    } catch (const std::bad_alloc&) {
        return {nullptr, kOutOfMemory};
    }
}

struct Instance::Impl {
    // Destroyed in reverse order: every RefPtr and the thread go before the store.
    wi::Store store{engine_features()};
    std::unique_ptr<wi::Thread> thread;
    wi::Module::Ptr module;
    wi::Instance::Ptr instance;
    wi::Memory::Ptr memory;  // the export "memory", what host functions see
    // Bare references do not keep their objects alive in the store; the instance pointer above
    // does, so these are usable for as long as it is held.
    std::unordered_map<std::string, wi::Ref> exports;
    // Has the same keys as exports. A name that is absent is a missing export, and false marks a
    // memory, table, global or other non-function.
    std::unordered_map<std::string, bool> export_is_func;
    // Index into the instance's functions, imported ones first; empty when the module has no start
    // function.
    std::optional<wi::Index> start_func;

    // The prepared call.
    wi::DefinedFunc::Ptr func;
    wi::HostFunc::Ptr host_func;  // an exported import: called in one step
    wi::Values host_args;
    // Set when a call is prepared and read when it ends: it tells how many values to take off the
    // thread's stack and how to print each one.
    wi::ValueTypes result_types;
    wi::Values results;
    // True while the thread holds a frame that run() can continue. With this false and host_func
    // null there is nothing to run, and step() answers Trap.
    bool call_live = false;

    // Tells a host function's refusal from a guest trap. The interpreter reports both as a trap,
    // so step() looks at this flag to choose HostFailure and to keep the host's own message.
    bool host_failed = false;
    std::string failure;
    std::uint32_t max_stack_values = 0;
};

namespace {

wi::ValueType value_type_of(char c) { return c == 'I' ? wabt::Type::I64 : wabt::Type::I32; }

// The callback keeps a raw pointer to impl. That holds because the function lives in impl's own
// store and Impl stays at one heap address while its unique_ptr is moved. ctx must outlive the
// instance; the letters in params are copied.
wi::HostFunc::Ptr make_host_func(Instance::Impl* impl, const HostImport& hi, void* ctx) {
    wi::ValueTypes params, results;
    for (const char* p = hi.params; *p; ++p) params.push_back(value_type_of(*p));
    for (const char* p = hi.results; *p; ++p) results.push_back(value_type_of(*p));
    const HostFn fn = hi.fn;
    std::string kinds = hi.params;
    return wi::HostFunc::New(
        impl->store, wi::FuncType(params, results),
        [impl, fn, ctx, kinds](wi::Thread&, const wi::Values& args, wi::Values& out, wi::Trap::Ptr* out_trap) {
            // There is room for sixteen arguments, so a HostImport must not declare more. Unused
            // slots stay zero.
            std::uint64_t wide[16] = {};
            // An i32 is zero-extended: -1 arrives as 4294967295, and a host function that wants
            // the sign must cast back to 32 bits.
            for (std::size_t i = 0; i < args.size() && i < 16; ++i)
                wide[i] = kinds[i] == 'I' ? args[i].Get<wi::u64>() : args[i].Get<wi::u32>();
            // Address and size are fetched anew on each call, because memory.grow can move the
            // buffer as well as enlarge it. A host function must not keep the pointer after it
            // returns.
            GuestMemory mem;
            if (impl->memory) {
                mem.data = impl->memory->UnsafeData();
                mem.size = impl->memory->ByteSize();
            }
            std::uint32_t result = 0;
            std::string failure;
            if (!fn(ctx, mem, wide, &result, &failure)) {
                impl->host_failed = true;
                impl->failure = failure;
                *out_trap = wi::Trap::New(impl->store, failure);
                return wabt::Result::Error;
            }
            // A function declared without results has an empty out, and whatever the host wrote to
            // result is dropped.
            if (!out.empty()) out[0] = wi::Value::Make(result);
            return wabt::Result::Ok;
        });
}

std::string kind_name(wabt::ExternalKind k) { return wabt::GetKindName(k); }

}  // namespace

// Returns the text for the first limit broken, in the order tables, memories, memory size, table
// size, locals. It reads just the description, so it needs no store.
std::string check_limits(const CompiledModule& compiled, const InstanceLimits& limits) {
    const wi::ModuleDesc& desc = compiled.desc;
    std::size_t tables = desc.tables.size(), memories = desc.memories.size();
    // Imported tables and memories are listed apart from the defined ones, so both lists are added
    // up to get the module's total.
    for (const auto& imp : desc.imports) {
        if (imp.type.type->kind == wabt::ExternalKind::Table) ++tables;
        if (imp.type.type->kind == wabt::ExternalKind::Memory) ++memories;
    }
    if (tables > limits.max_tables)
        return "module has " + std::to_string(tables) + " tables; at most " + std::to_string(limits.max_tables) +
               " are allowed";
    if (memories > limits.max_memories)
        return "module has " + std::to_string(memories) + " memories; at most " + std::to_string(limits.max_memories) +
               " are allowed";
    // Rounds down to whole pages: a cap of 100,000 bytes allows one page, and a cap below 65,536
    // bytes allows only memories that start empty.
    const std::uint64_t cap_pages = limits.max_memory_bytes / kPageBytes;
    for (const auto& m : desc.memories)
        if (m.type.limits.initial > cap_pages)
            return "memory of " + std::to_string(m.type.limits.initial * kPageBytes) + " bytes exceeds the cap of " +
                   std::to_string(limits.max_memory_bytes) + " bytes";
    for (const auto& t : desc.tables)
        if (t.type.limits.initial > limits.max_table_elements)
            return "table of " + std::to_string(t.type.limits.initial) + " elements exceeds the cap of " +
                   std::to_string(limits.max_table_elements) + " elements";
    // The index in the message counts defined functions, without imports: in a module with two
    // imported functions, "function 0" is the one at module index 2.
    for (std::size_t i = 0; i < desc.funcs.size(); ++i) {
        // Parameters count as locals, and each entry in the list stands for a run of equal types:
        // two parameters with runs of 3 and 4 make 9. The sum is 64-bit, so several huge 32-bit
        // runs cannot wrap round to a small total.
        std::uint64_t locals = desc.funcs[i].type.params.size();
        for (const auto& l : desc.funcs[i].locals) locals += l.count;
        if (locals > limits.max_function_locals)
            return "function " + std::to_string(i) + " declares " + std::to_string(locals) + " locals; at most " +
                   std::to_string(limits.max_function_locals) + " are allowed";
    }
    return {};
}

namespace {

// Null stands both for a missing name and for an export that is not a function. The pointer leads
// into compiled, which must outlive its use.
const wi::FuncType* exported_func(const CompiledModule& compiled, const std::string& name) {
    for (const auto& e : compiled.desc.exports)
        if (e.type.name == name)
            return e.type.type->kind == wabt::ExternalKind::Func ? wabt::cast<wi::FuncType>(e.type.type.get())
                                                                  : nullptr;
    return nullptr;
}

}  // namespace

ExportKind export_kind(const CompiledModule& compiled, const std::string& name) {
    for (const auto& e : compiled.desc.exports)
        if (e.type.name == name)
            return e.type.type->kind == wabt::ExternalKind::Func ? ExportKind::Func : ExportKind::Other;
    return ExportKind::Missing;
}

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Instance::~Instance() = default;

// Turns a failed allocation into an ordinary error. Whatever instantiate() had built by then is
// released as the exception unwinds.
std::unique_ptr<Instance> Instance::create(std::shared_ptr<const CompiledModule> compiled, const InstanceLimits& limits,
                                           const HostImport* imports, std::size_t import_count, void* host_ctx,
                                           std::string* error) {
    try {
        return instantiate(std::move(compiled), limits, imports, import_count, host_ctx, error);
    } catch (const std::bad_alloc&) {
        *error = kOutOfMemory;
        return nullptr;
    }
}

std::unique_ptr<Instance> Instance::instantiate(std::shared_ptr<const CompiledModule> compiled,
                                                const InstanceLimits& limits, const HostImport* imports,
                                                std::size_t import_count, void* host_ctx, std::string* error) {
    // Runs before any store exists, and the clamping below relies on it: with each initial size
    // known to fit the cap, lowering a maximum cannot push it under the initial size.
    if (std::string why = check_limits(*compiled, limits); !why.empty()) {
        *error = why;
        return nullptr;
    }
    // The compiled module may be shared with other runs that have other limits, so the changes
    // below go into a copy.
    wi::ModuleDesc desc = compiled->desc;
    const std::uint64_t cap_pages = limits.max_memory_bytes / kPageBytes;
    for (auto& m : desc.memories) {
        wabt::Limits& l = m.type.limits;
        // With a 1 MiB cap, which is 16 pages, a declared maximum of 100 becomes 16, one of 4
        // stays 4, and a memory without a maximum gets 16. Growth past that fails inside the
        // guest.
        l.max = l.has_max ? std::min<std::uint64_t>(l.max, cap_pages) : cap_pages;
        l.has_max = true;
    }
    for (auto& t : desc.tables) {
        wabt::Limits& l = t.type.limits;
        l.max = l.has_max ? std::min<std::uint64_t>(l.max, limits.max_table_elements) : limits.max_table_elements;
        l.has_max = true;
    }

    auto impl = std::make_unique<Impl>();
    impl->max_stack_values = limits.max_stack_values;
    // The index has to be saved before the list is cleared. Clearing it keeps Instantiate from
    // running guest code, which at that point would have no fuel limit and no impl->memory for
    // host functions.
    if (!desc.starts.empty()) impl->start_func = desc.starts.front().func_index;
    desc.starts.clear();

    wi::RefVec externs;
    // Keeps the functions alive until the instance refers to them; externs holds bare references
    // that would not.
    std::vector<wi::HostFunc::Ptr> host_funcs;
    for (const auto& imp : desc.imports) {
        const auto& t = imp.type;
        const HostImport* match = nullptr;
        // Only functions can be matched, so an imported memory, table or global is refused as
        // unknown. If two host imports share module and name, the later one wins.
        if (t.type->kind == wabt::ExternalKind::Func)
            for (std::size_t i = 0; i < import_count; ++i)
                if (t.module == imports[i].module && t.name == imports[i].name) match = &imports[i];
        if (!match) {
            *error = "unknown import " + t.module + "::" + t.name + " (" + kind_name(t.type->kind) + ")";
            return nullptr;
        }
        auto f = make_host_func(impl.get(), *match, host_ctx);
        externs.push_back(f.ref());
        host_funcs.push_back(std::move(f));
    }

    impl->module = wi::Module::New(impl->store, std::move(desc));
    wi::Trap::Ptr trap;
    impl->instance = wi::Instance::Instantiate(impl->store, impl->module.ref(), externs, &trap);
    // Instantiation can still fail here, for instance when a data segment falls outside its
    // memory; the trap then carries the reason.
    if (!impl->instance) {
        *error = trap ? trap->message() : "instantiation failed";
        return nullptr;
    }
    impl->thread = std::make_unique<wi::Thread>(impl->store);

    const auto& export_types = impl->module->export_types();
    const auto& export_refs = impl->instance->exports();
    for (std::size_t i = 0; i < export_types.size() && i < export_refs.size(); ++i) {
        const auto& et = export_types[i];
        impl->exports[et.name] = export_refs[i];
        impl->export_is_func[et.name] = et.type->kind == wabt::ExternalKind::Func;
        // The kind is tested as well as the name, since UnsafeGet does not check the type and a
        // function or global may also be exported as "memory".
        if (et.name == "memory" && et.type->kind == wabt::ExternalKind::Memory)
            impl->memory = impl->store.UnsafeGet<wi::Memory>(export_refs[i]);
    }
    // The constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

ExportKind Instance::export_kind(const std::string& name) const {
    auto it = impl_->export_is_func.find(name);
    if (it == impl_->export_is_func.end()) return ExportKind::Missing;
    return it->second ? ExportKind::Func : ExportKind::Other;
}

bool export_signature(const CompiledModule& compiled, const std::string& name, std::string* params,
                      std::size_t* result_count) {
    const wi::FuncType* type = exported_func(compiled, name);
    if (!type) return false;
    params->clear();
    for (auto t : type->params) params->push_back(kind_letter(t));
    *result_count = type->results.size();
    return true;
}

bool Instance::export_signature(const std::string& name, std::string* params, std::size_t* result_count) const {
    // This test also guards the lines below: at() would throw for an unknown name, and UnsafeGet
    // would misread an export that is not a function.
    if (export_kind(name) != ExportKind::Func) return false;
    auto func = impl_->store.UnsafeGet<wi::Func>(impl_->exports.at(name));
    const auto& type = func->type();
    params->clear();
    for (auto t : type.params) params->push_back(kind_letter(t));
    *result_count = type.results.size();
    return true;
}

// False means only that there is no start function. If the call cannot be pushed the result is
// still true: call_live stays false, and the next run() returns Trap with the message stored here.
bool Instance::begin_start() {
    if (!impl_->start_func) return false;
    Impl& s = *impl_;
    const wi::Ref ref = s.instance->funcs().at(*s.start_func);
    // A start function takes and returns nothing, so the result types are left empty and no
    // arguments are pushed.
    s.result_types.clear();
    s.results.clear();
    s.call_live = false;
    s.func.reset();
    s.host_func.reset();
    if (s.store.Is<wi::HostFunc>(ref)) {  // an imported function named as the start function
        s.host_func = s.store.UnsafeGet<wi::HostFunc>(ref);
        s.host_args.clear();
        return true;
    }
    s.func = s.store.UnsafeGet<wi::DefinedFunc>(ref);
    wi::Trap::Ptr trap;
    if (detail::push_call(*s.thread, *s.func, &trap) != wi::RunResult::Ok) {
        s.failure = trap ? trap->message() : "call failed";
        return true;
    }
    s.call_live = true;
    return true;
}

bool Instance::begin_call(const std::string& name, const std::vector<std::int32_t>& args, std::string* error) {
    Impl& s = *impl_;
    if (export_kind(name) != ExportKind::Func) {
        *error = "missing export " + name;
        return false;
    }
    const wi::Ref ref = s.exports.at(name);
    auto func = s.store.UnsafeGet<wi::Func>(ref);
    const auto& type = func->type();
    wi::Values values;
    for (auto a : args) values.push_back(wi::Value::Make(a));
    // Everything left from an earlier call is reset before the new one is prepared, so old results
    // or an old failure cannot show up as this call's.
    s.result_types = type.results;
    s.results.clear();
    s.call_live = false;
    s.failure.clear();
    s.host_failed = false;
    if (s.store.Is<wi::HostFunc>(ref)) {
        s.host_func = s.store.UnsafeGet<wi::HostFunc>(ref);
        s.func.reset();
        s.host_args = values;
        return true;
    }
    // Must be null for a defined function: step() looks at host_func first and would call a
    // leftover one instead.
    s.host_func.reset();
    s.func = s.store.UnsafeGet<wi::DefinedFunc>(ref);
    // Arguments go on the stack before the frame is pushed, as the callee finds its parameters
    // there. Their number and types must already match type.params.
    detail::push_values(*s.thread, type.params, values);
    wi::Trap::Ptr trap;
    if (detail::push_call(*s.thread, *s.func, &trap) != wi::RunResult::Ok) {
        *error = trap ? trap->message() : "call failed";
        return false;
    }
    s.call_live = true;
    return true;
}

// The count is zeroed first because some paths through step() return without writing it.
State Instance::run(std::uint64_t fuel, std::int64_t deadline_ns, std::uint64_t* used) {
    *used = 0;
    try {
        return step(fuel, deadline_ns, used);
    } catch (const std::bad_alloc&) {
        // The interpreter's state is unknown after a failed allocation: the call cannot go on.
        impl_->call_live = false;
        // step() allocates the result vector before it lets go of host_func, so a throw there
        // leaves the pointer set; without this reset the next run() would try the call again.
        impl_->host_func.reset();
        impl_->failure = kOutOfMemory;
        return State::Trap;
    }
}

// An exported host function is done in one go for one unit of fuel; a defined function advances on
// the thread, which keeps its position between calls so that a later run() goes on from there.
State Instance::step(std::uint64_t fuel, std::int64_t deadline_ns, std::uint64_t* used) {
    Impl& s = *impl_;
    if (s.host_func) {
        // host_func is left in place, so the call is still pending and can be made once there is
        // fuel.
        if (fuel == 0) return State::OutOfFuel;
        *used = 1;
        wi::Trap::Ptr trap;
        wi::Values results(s.result_types.size());
        // The local pointer keeps the function alive while it runs, and clearing the member first
        // means the call is made at most once, even if it fails.
        auto func = s.host_func;
        s.host_func.reset();
        if (wabt::Failed(func->Call(*s.thread, s.host_args, results, &trap))) {
            if (s.host_failed) return State::HostFailure;
            s.failure = trap ? trap->message() : "host call failed";
            return State::Trap;
        }
        s.results = std::move(results);
        return State::Finished;
    }
    if (!s.call_live) {
        // A message already stored, such as "out of memory" or a failed push, is kept, so running
        // again repeats the real cause.
        if (s.failure.empty()) s.failure = "no call in progress";
        return State::Trap;
    }
    wi::Trap::Ptr trap;
    bool deadline_hit = false;
    const wi::RunResult r = detail::run_steps(*s.thread, fuel, deadline_ns, s.max_stack_values, used, &deadline_hit, &trap);
    switch (r) {
        // The loop stopped with the call unfinished. call_live stays true, and deadline_hit tells
        // which of the two limits ended it.
        case wi::RunResult::Ok:
            return deadline_hit ? State::Paused : State::OutOfFuel;
        case wi::RunResult::Return:
            s.call_live = false;
            // The results must come off the stack here, so that the thread is left without them
            // when the next call is pushed.
            detail::pop_values(*s.thread, s.result_types, &s.results);
            return State::Finished;
        case wi::RunResult::Trap:
            s.call_live = false;
            // failure already holds the host function's message, so it is not overwritten with the
            // trap's.
            if (s.host_failed) return State::HostFailure;
            s.failure = trap ? trap->message() : "trap";
            return State::Trap;
        case wi::RunResult::Exception:
            s.call_live = false;
            s.failure = "uncaught exception";
            return State::Trap;
    }
    return State::Trap;
}

const std::string& Instance::failure() const { return impl_->failure; }

namespace {

// Without a format argument to_chars gives the shortest text that reads back as the same value:
// 1.5 gives "1.5" and 1.0 gives "1". That fits easily in the buffer.
template <class F>
std::string float_text(F v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace

std::string number_text(char kind, std::uint64_t bits) {
    switch (kind) {
        case 'i':
            // The first cast drops the upper half and the second reads the rest as signed:
            // 0xFFFFFFFE becomes -2.
            return "I32(" + std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits))) + ")";
        case 'I':
            return "I64(" + std::to_string(static_cast<std::int64_t>(bits)) + ")";
        case 'f': {
            float f;
            const auto b = static_cast<std::uint32_t>(bits);
            std::memcpy(&f, &b, sizeof f);
            return "F32(" + float_text(f) + ")";
        }
        // Every other letter is taken as F64, so callers must pass one of the four kinds.
        default: {
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return "F64(" + float_text(d) + ")";
        }
    }
}

namespace {

// Numbers are turned back into raw bits and passed through number_text(), so that their format is
// defined in one place.
std::string value_text(wi::Store& store, wabt::Type type, const wi::Value& v) {
    switch (type) {
        case wabt::Type::I32:
            return number_text('i', v.Get<wi::u32>());
        case wabt::Type::I64:
            return number_text('I', v.Get<wi::u64>());
        case wabt::Type::F32: {
            const float f = v.Get<float>();
            std::uint32_t b;
            std::memcpy(&b, &f, sizeof b);
            return number_text('f', b);
        }
        case wabt::Type::F64: {
            const double d = v.Get<double>();
            std::uint64_t b;
            std::memcpy(&b, &d, sizeof b);
            return number_text('F', b);
        }
        case wabt::Type::V128: {
            const ::v128 x = v.Get<::v128>();
            char buf[48];
            // The highest lane comes first, so the text reads as a single 128-bit hexadecimal
            // number. With prefix and terminator it takes 35 bytes of the buffer.
            std::snprintf(buf, sizeof buf, "0x%08x%08x%08x%08x", x.u32(3), x.u32(2), x.u32(1), x.u32(0));
            return std::string("V128(") + buf + ")";
        }
        default: {
            const wi::Ref ref = v.Get<wi::Ref>();
            const char* kind = type == wabt::Type::FuncRef ? "FuncRef" : "ExternRef";
            if (ref == wi::Ref::Null || !store.IsValid(ref)) return std::string(kind) + "(null)";
            // The number is the object's index in this instance's store, so it means nothing in
            // another instance.
            return std::string(kind) + "(" + std::to_string(ref.index) + ")";
        }
    }
}

}  // namespace

// Empty until a call has finished, because preparing a call clears the results and only a
// successful end fills them.
std::vector<std::string> Instance::result_texts() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < impl_->results.size() && i < impl_->result_types.size(); ++i)
        out.push_back(value_text(impl_->store, impl_->result_types[i], impl_->results[i]));
    return out;
}

const char* engine_version() { return WABT_VERSION_STRING; }

bool stepping_self_check(std::string* why) {
    // (func (param i32 i32) (result i32) local.get 0 local.get 1 i32.add): wabt 1.0.32's
    // interpreter runs it as exactly five instructions (its code ends in a drop-keep and a return).
    static const std::uint8_t add_wasm[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07, 0x01,
                                            0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f, 0x03, 0x02, 0x01, 0x00, 0x07,
                                            0x07, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00, 0x0a, 0x09, 0x01,
                                            0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b};
    // Instruction counts depend on the interpreter's internals, so a different version is refused
    // before anything is run.
    if (std::strcmp(engine_version(), "1.0.32") != 0) {
        *why = std::string("stepping is built for wabt 1.0.32, found ") + engine_version();
        return false;
    }
    auto compiled = compile_binary(add_wasm, sizeof add_wasm);
    if (!compiled.module) {
        *why = "self-check module: " + compiled.error;
        return false;
    }
    std::string error;
    auto inst = Instance::create(compiled.module, InstanceLimits{65536}, nullptr, 0, nullptr, &error);
    if (!inst || !inst->begin_call("add", {40, 2}, &error)) {
        *why = "self-check instance: " + error;
        return false;
    }
    std::uint64_t used = 0, total = 0;
    // Three units cover the two local.get and the i32.add. The call must then stop short of
    // returning, which shows that fuel is counted exactly.
    State st = inst->run(3, 0, &used);
    total += used;
    if (st != State::OutOfFuel || used != 3) {
        *why = "stepping did not pause after exactly 3 instructions";
        return false;
    }
    // Ten units are more than needed: the two remaining instructions run and the call ends, for a
    // total of 3 + 2 = 5. Correct results also show that the stack survived the pause.
    st = inst->run(10, 0, &used);
    total += used;
    auto results = inst->result_texts();
    if (st != State::Finished || total != 5 || results.size() != 1 || results[0] != "I32(42)") {
        *why = "stepping did not finish add(40, 2) = 42 in 5 instructions (took " + std::to_string(total) + ")";
        return false;
    }
    return true;
}

}  // namespace halvenor::wasm::engine
