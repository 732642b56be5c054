// Translation of a module into C for the compiled tier (C++17; includes wabt).
//
// Fuel must come out exactly as the interpreter counts it: one unit per instruction of wabt's own
// instruction stream, which is not one per WebAssembly instruction (a branch may add a drop-keep,
// a function end a drop-keep and a return, locals an alloca). So each function's WebAssembly code
// is walked side by side with the interpreter's compiled stream of the same function: every
// WebAssembly instruction is matched with the stream instructions it became, and a mismatch
// leaves the module to the interpreter. The walk cuts the code into pieces that run straight
// through (a branch target, a branch, a call or an instruction that can trap ends one) and puts
// at the start of each piece a charge of its count against a fuel global; a charge that does not
// fit traps before anything of its piece ran. Because a trap-capable instruction is always the
// last of its piece, a trap has consumed exactly what the interpreter counts up to it, the
// trapping instruction included. Function entries and loop heads also read a stop flag that the
// deadline watchdog raises.
//
// The instrumented module then goes through wasm2c's own C writer. The C it writes is kept as it
// is except for a few checked edits: the stop flag becomes volatile, the call-depth counter is
// the run's instead of a process-wide variable, the fuel and the depth are reached through macros
// of the prelude, and out-of-bounds and indirect-call traps report the interpreter's texts.
#include "wasm/aot.h"

#include <cstring>
#include <optional>
#include <set>

#include "wabt/apply-names.h"
#include "wabt/binary-reader-ir.h"
#include "wabt/c-writer.h"
#include "wabt/cast.h"
#include "wabt/error-formatter.h"
#include "wabt/generate-names.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"
#include "wasm/engine_internal.h"

namespace halvenor::wasm::engine {

namespace {

namespace wi = wabt::interp;
using wabt::ExprType;
using wabt::Opcode;

// The C writer turns these names into instance fields such as w2c_hv_fuel, and the text edits
// below search for those spellings, so a rename has to be made in both places. The start export
// has no dollar sign because it must pass mangle.
constexpr const char* kFuelGlobal = "$hv_fuel";
constexpr const char* kStopGlobal = "$hv_stop";
constexpr const char* kWhyGlobal = "$hv_why";
constexpr const char* kDepthGlobal = "$hv_depth";
constexpr const char* kFloorGlobal = "$hv_floor";
constexpr const char* kStartExport = "hv__start";

// Thrown by the module checks, the walk and the text edits alike; translate_to_c catches it and
// hands why to its caller.
struct Unsupported {
    std::string why;
};

// Covers the binary and conversion opcodes that can trap. Float division and the saturating
// truncations never do, so they may sit in the middle of a piece; loads, stores and indirect calls
// are marked in step itself. A trapping opcode missing here would let a trap pay for instructions
// behind it that never ran.
bool is_trapping(Opcode op) {
    switch (op) {
        case Opcode::I32DivS:
        case Opcode::I32DivU:
        case Opcode::I32RemS:
        case Opcode::I32RemU:
        case Opcode::I64DivS:
        case Opcode::I64DivU:
        case Opcode::I64RemS:
        case Opcode::I64RemU:
        case Opcode::I32TruncF32S:
        case Opcode::I32TruncF32U:
        case Opcode::I32TruncF64S:
        case Opcode::I32TruncF64U:
        case Opcode::I64TruncF32S:
        case Opcode::I64TruncF32U:
        case Opcode::I64TruncF64S:
        case Opcode::I64TruncF64U:
            return true;
        default:
            return false;
    }
}

// One function's walk: the interpreter's stream position, the open piece and its count.
class FunctionWalk {
  public:
    // Keeps references to the stream, the binary and the function, which must outlive the walk.
    // fuel, stop and why are global indices; scratch is an i32 local already declared in func.
    FunctionWalk(const wi::Istream& stream, wi::Istream::Offset pc, const std::vector<std::uint8_t>& binary,
                 wabt::Func& func, wabt::Index fuel, wabt::Index stop, wabt::Index why,
                 wabt::Index scratch)
        : stream_(stream),
          pc_(pc),
          binary_(binary),
          func_(func),
          fuel_(fuel),
          stop_(stop),
          why_(why),
          scratch_(scratch),
          pos_(func.exprs.end()),
          piece_pos_(func.exprs.end()) {}

    // Matches the whole function, from the optional alloca to the drop-keep and return at its end.
    // The poll is inserted last but at the front, so it runs before the first charge. A body of
    // one i32.const with no locals and no drop-keep is a single piece of cost 2, the constant and
    // the return.
    void run() {
        list_ = &func_.exprs;
        pos_ = func_.exprs.begin();
        if (peek().op == Opcode::InterpAlloca) take(Opcode::InterpAlloca);
        walk(func_.exprs);
        list_ = &func_.exprs;
        pos_ = func_.exprs.end();
        take_drop_keep();
        take(Opcode::Return);
        close();
        insert_poll(func_.exprs, func_.exprs.begin());
    }

    wi::Istream::Offset end() const { return pc_; }

  private:
    wi::Instr peek() const {
        if (pc_ >= stream_.end()) throw Unsupported{"function code ends early"};
        wi::Istream::Offset at = pc_;
        return stream_.Read(&at);
    }

    wi::Instr read() {
        if (pc_ >= stream_.end()) throw Unsupported{"function code ends early"};
        return stream_.Read(&pc_);
    }

    // Matches the next stream instruction and counts it in the open piece.
    wi::Instr take(Opcode op) {
        wi::Instr instr = read();
        if (instr.op != op)
            throw Unsupported{std::string("expected ") + op.GetName() + ", found " + instr.op.GetName()};
        add_cost(1);
        return instr;
    }

    // A branch's optional drop-keep and catch-drop: their count.
    std::uint64_t branch_prefix() {
        // The result is 0, 1 or 2. The instructions are consumed but not charged here, because the
        // caller decides whether they belong to the open piece or only to a taken edge.
        std::uint64_t n = 0;
        const Opcode op = peek().op;
        if (op == Opcode::Drop || op == Opcode::InterpDropKeep) {
            read();
            ++n;
        }
        if (peek().op == Opcode::InterpCatchDrop) {
            read();
            ++n;
        }
        return n;
    }

    void take_drop_keep() { add_cost(branch_prefix()); }

    // The first nonzero cost opens a piece and pins its charge to the current position; later ones
    // only add to it. The early return keeps a missing drop-keep from opening an empty piece.
    void add_cost(std::uint64_t n) {
        if (n == 0) return;
        if (!open_) {
            open_ = true;
            piece_list_ = list_;
            piece_pos_ = pos_;
            cost_ = 0;
        }
        cost_ += n;
    }

    // Writes the charge where the piece began, which may be in an outer list: code in front of a
    // block and the first instructions inside it share a piece. With nothing open it inserts
    // nothing, so step may close on both sides of a construct.
    void close() {
        if (open_ && cost_ > 0) insert_charge(*piece_list_, piece_pos_, cost_);
        open_ = false;
        cost_ = 0;
    }

    using Ptr = std::unique_ptr<wabt::Expr>;

    Ptr global_get(wabt::Index g) { return std::make_unique<wabt::GlobalGetExpr>(wabt::Var(g, {})); }
    Ptr global_set(wabt::Index g) { return std::make_unique<wabt::GlobalSetExpr>(wabt::Var(g, {})); }

    // if (cond) { why = reason; unreachable }
    std::unique_ptr<wabt::IfExpr> trap_if(std::uint32_t reason) {
        // The condition is whatever is on top of the stack, so callers insert the test first. The
        // reason is stored before the unreachable, since nothing after that runs.
        auto branch = std::make_unique<wabt::IfExpr>();
        branch->true_.exprs.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I32(reason)));
        branch->true_.exprs.push_back(global_set(why_));
        branch->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
        return branch;
    }

    // Inserting at one fixed iterator keeps the order of these calls. With fuel 5 and cost 7 the
    // code traps and leaves 5; with fuel 7 it goes on with 0. The test must come first, because
    // the unsigned subtraction would wrap to a huge balance.
    void insert_charge(wabt::ExprList& list, wabt::ExprList::iterator at, std::uint64_t cost) {
        list.insert(at, global_get(fuel_));
        list.insert(at, std::make_unique<wabt::ConstExpr>(wabt::Const::I64(cost)));
        list.insert(at, std::make_unique<wabt::CompareExpr>(Opcode::I64LtU));
        list.insert(at, trap_if(kWhyFuel));
        list.insert(at, global_get(fuel_));
        list.insert(at, std::make_unique<wabt::ConstExpr>(wabt::Const::I64(cost)));
        list.insert(at, std::make_unique<wabt::BinaryExpr>(Opcode::I64Sub));
        list.insert(at, global_set(fuel_));
    }

    void insert_poll(wabt::ExprList& list, wabt::ExprList::iterator at) {
        list.insert(at, global_get(stop_));
        list.insert(at, trap_if(kWhyStop));
    }

    // Before a conditional edge: charge `cost` only when the value on top of the stack passes
    // `test` (the value itself stays on the stack).
    void insert_edge_charge(wabt::ExprList& list, wabt::ExprList::iterator at, std::uint64_t cost,
                            std::optional<std::uint32_t> below) {
        // WebAssembly cannot duplicate a stack value directly, so tee saves it and leaves it for
        // the branch, and get brings up the copy that the test consumes.
        list.insert(at, std::make_unique<wabt::LocalTeeExpr>(wabt::Var(scratch_, {})));
        list.insert(at, std::make_unique<wabt::LocalGetExpr>(wabt::Var(scratch_, {})));
        // Without a bound any nonzero value passes, as for br_if. With one the comparison is
        // unsigned: for 4 targets index 2 passes, while -1 counts as 4294967295 and does not.
        if (below) {
            list.insert(at, std::make_unique<wabt::ConstExpr>(wabt::Const::I32(*below)));
            list.insert(at, std::make_unique<wabt::CompareExpr>(Opcode::I32LtU));
        }
        auto branch = std::make_unique<wabt::IfExpr>();
        insert_charge(branch->true_.exprs, branch->true_.exprs.end(), cost);
        list.insert(at, std::move(branch));
    }

    bool has_else(const wabt::IfExpr& e) const {
        if (!e.false_.empty()) return true;
        // An empty else still became a branch in the interpreter's code: look at the byte that
        // ended the then-branch.
        const std::size_t at = e.true_.end_loc.offset;
        return at < binary_.size() && binary_[at] == 0x05;
    }

    void walk(wabt::ExprList& list) {
        // New instructions go in front of the iterator or into nested lists, so the loop never
        // meets its own insertions. Afterwards the position is the list's end, where a branch or
        // return that the interpreter adds behind the last instruction may open a piece.
        for (auto it = list.begin(); it != list.end(); ++it) {
            list_ = &list;
            pos_ = it;
            step(list, it);
        }
        list_ = &list;
        pos_ = list.end();
    }

    void simple(Opcode op, bool trapping) {
        take(op);
        if (trapping) close();
    }

    void step(wabt::ExprList& list, wabt::ExprList::iterator it) {
        wabt::Expr& e = *it;
        switch (e.type()) {
            case ExprType::Nop:
                return;
            case ExprType::Block:
                // A block has no stream instruction of its own, so an open piece runs on into its
                // body. Its end is a branch target that can be reached without the body's last
                // part, so the piece must stop there.
                walk(wabt::cast<wabt::BlockExpr>(&e)->block.exprs);
                close();
                return;
            case ExprType::Loop: {
                // The head is the target of backward branches: what comes before is charged once,
                // the body's first piece again on each pass. The poll goes in after the walk, in
                // front of that charge, so a running loop can be stopped on any round.
                close();
                auto& body = wabt::cast<wabt::LoopExpr>(&e)->block.exprs;
                walk(body);
                close();
                insert_poll(body, body.begin());
                return;
            }
            case ExprType::If: {
                auto* branch = wabt::cast<wabt::IfExpr>(&e);
                const bool with_else = has_else(*branch);
                // The test runs whichever way it goes and belongs to the piece that computes the
                // condition. With an else, the then-branch ends in a Br over it that only the
                // then-branch pays: two instructions there cost 3, the same two in the else cost
                // 2.
                take(Opcode::InterpBrUnless);
                close();
                walk(branch->true_.exprs);
                if (with_else) take(Opcode::Br);
                close();
                walk(branch->false_);
                close();
                return;
            }
            case ExprType::Br: {
                add_cost(branch_prefix());
                take(Opcode::Br);
                close();
                return;
            }
            case ExprType::BrIf: {
                // The interpreter inverts br_if: InterpBrUnless jumps over the drop-keep and Br
                // when the value is zero. The test is therefore charged to both outcomes and the
                // rest only to a taken branch. With one drop-keep, falling through costs 1 and
                // branching 1 + 2 = 3. The edge is consumed with read, because take would add it
                // to a piece.
                take(Opcode::InterpBrUnless);
                close();
                const std::uint64_t edge = branch_prefix() + 1;
                if (read().op != Opcode::Br) throw Unsupported{"br_if without its branch"};
                insert_edge_charge(list, it, edge, std::nullopt);
                return;
            }
            case ExprType::BrTable: {
                const wi::Instr table = take(Opcode::BrTable);
                const std::uint32_t targets = table.imm_u32;
                // Each listed target is exactly three stream instructions, which is the value of
                // entry below. The default has the shorter form of a plain branch and may cost
                // less.
                for (std::uint32_t i = 0; i < targets; ++i) {
                    if (read().op != Opcode::InterpDropKeep || read().op != Opcode::InterpCatchDrop ||
                        read().op != Opcode::Br)
                        throw Unsupported{"unexpected br_table entry"};
                }
                const std::uint64_t fallback = branch_prefix() + 1;
                if (read().op != Opcode::Br) throw Unsupported{"br_table without its default branch"};
                const std::uint64_t entry = 3;
                if (targets == 0 || fallback == entry) {
                    add_cost(fallback);
                    close();
                } else if (fallback + 1 == entry) {
                    // The piece pays for the cheaper default and an index below targets pays the
                    // difference. With 4 targets and a default of 2, index 1 costs 2 + 1 = 3 and
                    // index 9 costs 2, each on top of the 1 for the table instruction.
                    add_cost(fallback);
                    close();
                    insert_edge_charge(list, it, entry - fallback, targets);
                } else {
                    throw Unsupported{"unexpected br_table default"};
                }
                return;
            }
            case ExprType::Return:
                add_cost(branch_prefix());
                take(Opcode::Return);
                close();
                return;
            case ExprType::Unreachable:
                simple(Opcode::Unreachable, true);
                return;
            case ExprType::Call: {
                // An imported function has a call opcode of its own, so take with its one expected
                // opcode does not fit. The piece ends here because the callee charges the same
                // fuel global: the caller's later instructions must not be paid for before the
                // callee has run.
                const wi::Instr call = read();
                if (call.op != Opcode::Call && call.op != Opcode::InterpCallImport)
                    throw Unsupported{"call became something else"};
                add_cost(1);
                close();
                return;
            }
            case ExprType::CallIndirect:
                simple(Opcode::CallIndirect, true);
                return;
            case ExprType::Load:
                simple(wabt::cast<wabt::LoadExpr>(&e)->opcode, true);
                return;
            case ExprType::Store:
                simple(wabt::cast<wabt::StoreExpr>(&e)->opcode, true);
                return;
            case ExprType::Binary: {
                const Opcode op = wabt::cast<wabt::BinaryExpr>(&e)->opcode;
                simple(op, is_trapping(op));
                return;
            }
            case ExprType::Convert: {
                const Opcode op = wabt::cast<wabt::ConvertExpr>(&e)->opcode;
                simple(op, is_trapping(op));
                return;
            }
            case ExprType::Unary:
                simple(wabt::cast<wabt::UnaryExpr>(&e)->opcode, false);
                return;
            case ExprType::Compare:
                simple(wabt::cast<wabt::CompareExpr>(&e)->opcode, false);
                return;
            case ExprType::Const: {
                switch (wabt::cast<wabt::ConstExpr>(&e)->const_.type()) {
                    case wabt::Type::I32:
                        simple(Opcode::I32Const, false);
                        return;
                    case wabt::Type::I64:
                        simple(Opcode::I64Const, false);
                        return;
                    case wabt::Type::F32:
                        simple(Opcode::F32Const, false);
                        return;
                    case wabt::Type::F64:
                        simple(Opcode::F64Const, false);
                        return;
                    default:
                        throw Unsupported{"vector constant"};
                }
            }
            case ExprType::Drop:
                simple(Opcode::Drop, false);
                return;
            case ExprType::Select:
                simple(Opcode::Select, false);
                return;
            case ExprType::LocalGet:
                simple(Opcode::LocalGet, false);
                return;
            case ExprType::LocalSet:
                simple(Opcode::LocalSet, false);
                return;
            case ExprType::LocalTee:
                simple(Opcode::LocalTee, false);
                return;
            case ExprType::GlobalGet:
                simple(Opcode::GlobalGet, false);
                return;
            case ExprType::GlobalSet:
                simple(Opcode::GlobalSet, false);
                return;
            case ExprType::MemorySize:
                simple(Opcode::MemorySize, false);
                return;
            case ExprType::MemoryGrow:
                simple(Opcode::MemoryGrow, false);
                return;
            default:
                // A kind not listed refuses the whole module, so no instruction runs with a
                // guessed cost.
                throw Unsupported{std::string("instruction kind ") + wabt::GetExprTypeName(e.type())};
        }
    }

    const wi::Istream& stream_;
    wi::Istream::Offset pc_;
    const std::vector<std::uint8_t>& binary_;
    wabt::Func& func_;
    wabt::Index fuel_, stop_, why_, scratch_;

    wabt::ExprList* list_ = nullptr;
    wabt::ExprList::iterator pos_;
    // The open piece. Its list and first position are kept because the walk may be in another list
    // by the time the cost is known. They mean something only while open_ is true, and rely on
    // insertions leaving list iterators valid.
    bool open_ = false;
    wabt::ExprList* piece_list_ = nullptr;
    wabt::ExprList::iterator piece_pos_;
    std::uint64_t cost_ = 0;
};

// Appends behind the module's own globals, so existing indices keep their meaning, and returns the
// new index. The value starts at zero: until the host sets the fuel, any charge traps.
wabt::Index add_global(wabt::Module& module, const char* name, wabt::Type type) {
    auto field = std::make_unique<wabt::GlobalModuleField>(wabt::Location(), name);
    field->global.type = type;
    field->global.mutable_ = true;
    field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(
        type == wabt::Type::I64 ? wabt::Const::I64(0) : wabt::Const::I32(0)));
    module.AppendField(std::move(field));
    return static_cast<wabt::Index>(module.globals.size() - 1);
}

// wasm2c's C name for a WebAssembly name made of [A-Za-z0-9_]; empty when it has other bytes.
std::string mangle(const std::string& name) {
    // Z begins wasm2c's escapes, so a literal Z is doubled: aZb becomes aZZb. An empty name also
    // gives an empty result, which callers refuse or skip in the same way.
    std::string out;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) return {};
        out += c;
        if (c == 'Z') out += 'Z';
    }
    return out;
}

const char* c_type(wabt::Type t) {
    switch (t) {
        case wabt::Type::I32:
            return "u32";
        case wabt::Type::I64:
            return "u64";
        case wabt::Type::F32:
            return "f32";
        case wabt::Type::F64:
            return "f64";
        default:
            return nullptr;
    }
}

// Replaces the one #define of `name` (with its continuation lines) by `replacement`.
void replace_macro(std::string& text, const std::string& head, const std::string& replacement) {
    const std::string& name = head;
    // The head must occur exactly once; otherwise the text is not what the edit was made for, and
    // the module is refused.
    const std::size_t at = text.find(head);
    if (at == std::string::npos || text.find(head, at + 1) != std::string::npos)
        throw Unsupported{"unexpected C from wasm2c (" + name + ")"};
    std::size_t end = at;
    for (;;) {
        const std::size_t nl = text.find('\n', end);
        if (nl == std::string::npos) throw Unsupported{"unexpected C from wasm2c (" + name + ")"};
        // A backslash before the newline continues the macro, so the cut runs through the first
        // line without one, its newline included.
        const bool continued = nl > 0 && text[nl - 1] == '\\';
        end = nl + 1;
        if (!continued) break;
    }
    text.replace(at, end - at, replacement);
}

void replace_once(std::string& text, const std::string& from, const std::string& to, int count = 1) {
    int seen = 0;
    // The search goes on behind the inserted text, so a replacement that contains from is not
    // replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++seen;
    }
    if (seen != count) throw Unsupported{"unexpected C from wasm2c (" + from + ")"};
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    int seen = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++seen;
    }
    if (seen == 0) throw Unsupported{"unexpected C from wasm2c (" + from + ")"};
}

// Refuses what the walk or the glue cannot carry, before anything is changed. Since only functions
// may be imported, imports[i] is also function i, which the glue relies on.
void check_supported_module(const wabt::Module& m, const CompiledModule& compiled) {
    for (const wabt::Import* imp : m.imports) {
        if (imp->kind() != wabt::ExternalKind::Func) throw Unsupported{"non-function import"};
        if (mangle(imp->module_name).empty() || mangle(imp->field_name).empty())
            throw Unsupported{"import name outside [A-Za-z0-9_]"};
    }
    if (m.memories.size() > 1) throw Unsupported{"more than one memory"};
    for (const wabt::Memory* mem : m.memories)
        if (mem->page_limits.is_64 || mem->page_limits.is_shared) throw Unsupported{"64-bit or shared memory"};
    for (const wabt::Table* t : m.tables)
        if (t->elem_type != wabt::Type::FuncRef) throw Unsupported{"table of references other than functions"};
    for (const wabt::Export* e : m.exports)
        if (e->kind == wabt::ExternalKind::Func && m.IsImport(*e)) throw Unsupported{"exported import"};
    if (m.tags.size() > 0) throw Unsupported{"exception tags"};
    // The object's type table has fixed room (see aot_runtime.cpp).
    std::size_t type_words = 0;
    for (const wabt::TypeEntry* t : m.types) {
        const auto* f = wabt::dyn_cast<wabt::FuncType>(t);
        if (!f) throw Unsupported{"non-function type"};
        if (f->sig.param_types.size() + f->sig.result_types.size() > 1024) throw Unsupported{"huge function type"};
        // Two words for each type besides its parameters and results: (i32, i32) to i32 counts 2 +
        // 3 = 5.
        type_words += 2 + f->sig.param_types.size() + f->sig.result_types.size();
    }
    if (m.types.size() > 4096 || type_words > 65536) throw Unsupported{"too many function types"};
    // Segments that do not fit trap during instantiation with the interpreter's own texts: such
    // modules stay with it.
    const std::uint64_t memory_bytes = m.memories.empty() ? 0 : m.memories[0]->page_limits.initial * 65536;
    for (const wabt::DataSegment* d : m.data_segments) {
        if (d->kind != wabt::SegmentKind::Active) throw Unsupported{"passive data segment"};
        if (d->offset.size() != 1 || d->offset.front().type() != ExprType::Const)
            throw Unsupported{"data segment offset is not a constant"};
        const auto& c = wabt::cast<wabt::ConstExpr>(&d->offset.front())->const_;
        // Added in 64 bits, so an offset near 4 GiB cannot wrap into range. Ending exactly at the
        // limit is allowed: in one page of 65536 bytes, offset 65530 has room for 6 bytes but not
        // 7.
        if (static_cast<std::uint64_t>(c.u32()) + d->data.size() > memory_bytes)
            throw Unsupported{"data segment out of bounds"};
    }
    for (const wabt::ElemSegment* s : m.elem_segments) {
        if (s->kind != wabt::SegmentKind::Active) throw Unsupported{"passive element segment"};
        if (s->offset.size() != 1 || s->offset.front().type() != ExprType::Const)
            throw Unsupported{"element segment offset is not a constant"};
        const wabt::Index t = m.GetTableIndex(s->table_var);
        if (t >= m.tables.size()) throw Unsupported{"element segment table"};
        const auto& c = wabt::cast<wabt::ConstExpr>(&s->offset.front())->const_;
        if (static_cast<std::uint64_t>(c.u32()) + s->elem_exprs.size() > m.tables[t]->elem_limits.initial)
            throw Unsupported{"element segment out of bounds"};
    }
    // The interpreter bounds its value stack as well as its frames. With at most 512 locals a
    // frame, the deepest call stack it allows stays well inside the value stack in practice, so
    // the frame bound (which the compiled code counts exactly) is the one that decides.
    for (std::size_t i = m.num_func_imports; i < m.funcs.size(); ++i)
        if (m.funcs[i]->GetNumParamsAndLocals() > 512) throw Unsupported{"function with more than 512 locals"};
    // translate_to_c pairs the two function lists by position, so their lengths must agree.
    if (m.funcs.size() - m.num_func_imports != compiled.desc.funcs.size())
        throw Unsupported{"function count differs from the interpreter's"};
}

}  // namespace

// Runs in a fixed order: read the IR, check, instrument, validate, write C, edit its text, add the
// glue. On success c_source and exports are filled together; on a refusal c_source is empty and
// why holds the reason.
TranslateOutcome translate_to_c(const CompiledModule& compiled, const std::string& identity) {
    TranslateOutcome out;
    try {
        const wabt::Features features = engine_features();
        wabt::Module module;
        wabt::Errors errors;
        wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
        if (wabt::Failed(wabt::ReadBinaryIr("module.wasm", compiled.binary.data(), compiled.binary.size(), options,
                                            &errors, &module)))
            throw Unsupported{"module does not read as IR"};
        check_supported_module(module, compiled);

        // Added after the checks and before the walks, which put these indices into the code.
        // Depth and floor get no code from the walk; they give the instance the fields that the
        // prologue macro uses.
        const wabt::Index fuel = add_global(module, kFuelGlobal, wabt::Type::I64);
        const wabt::Index stop = add_global(module, kStopGlobal, wabt::Type::I32);
        const wabt::Index why = add_global(module, kWhyGlobal, wabt::Type::I32);
        add_global(module, kDepthGlobal, wabt::Type::I32);
        add_global(module, kFloorGlobal, wabt::Type::I64);

        const auto& stream = compiled.desc.istream;
        for (std::size_t i = 0; i < compiled.desc.funcs.size(); ++i) {
            wabt::Func& func = *module.funcs[module.num_func_imports + i];
            // Parameters and locals share one index space, so the count before the append is the
            // new local's index: 2 parameters and 3 locals give 5. The interpreter's stream does
            // not know this local, so it adds no fuel.
            const wabt::Index scratch = func.GetNumParamsAndLocals();
            func.local_types.AppendDecl(wabt::Type::I32, 1);
            FunctionWalk walk(stream, compiled.desc.funcs[i].code_offset, compiled.binary, func, fuel, stop,
                              why, scratch);
            walk.run();
            // The last function has no successor, and its 0 skips the comparison. Elsewhere,
            // ending exactly where the next function begins shows that no stream instruction was
            // left uncounted.
            const auto next = i + 1 < compiled.desc.funcs.size() ? compiled.desc.funcs[i + 1].code_offset : 0;
            if (next > compiled.desc.funcs[i].code_offset && walk.end() != next)
                throw Unsupported{"function code does not end where the next begins"};
        }

        // The start function runs when the host asks for it, after the fuel is in place.
        std::optional<wabt::Var> start;
        // Copied, because starts points into the field that is erased below.
        if (!module.starts.empty()) start = *module.starts.front();
        module.starts.clear();
        for (auto it = module.fields.begin(); it != module.fields.end(); ++it)
            if (it->type() == wabt::ModuleFieldType::Start) {
                module.fields.erase(it);
                break;
            }
        for (const wabt::Export* e : module.exports)
            if (e->name == kStartExport) throw Unsupported{"export name reserved by the compiled tier"};
        // As an export, the start function gets a case in hv_dispatch like the others.
        if (start) {
            auto field = std::make_unique<wabt::ExportModuleField>();
            field->export_.name = kStartExport;
            field->export_.kind = wabt::ExternalKind::Func;
            field->export_.var = *start;
            module.AppendField(std::move(field));
        }

        // This covers the inserted code too: an unbalanced stack or a wrong index left by the walk
        // shows up here and not in the C.
        if (wabt::Failed(wabt::ValidateModule(&module, &errors, wabt::ValidateOptions(features))))
            throw Unsupported{"instrumented module does not validate: " +
                              wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary)};
        // The C writer works from names, so unnamed items get generated ones and index references
        // become names.
        if (wabt::Failed(wabt::GenerateNames(&module)) || wabt::Failed(wabt::ApplyNames(&module)))
            throw Unsupported{"names"};

        wabt::MemoryStream c_stream, h_stream;
        wabt::WriteCOptions write_options;
        write_options.module_name = "m";
        if (wabt::Failed(wabt::WriteC(&c_stream, &h_stream, "module.h", &module, write_options)))
            throw Unsupported{"wasm2c failed"};
        // header holds the C text only until code is copied from it; after that it takes the real
        // header.
        std::string header(c_stream.output_buffer().data.begin(), c_stream.output_buffer().data.end());
        std::string code(header);
        header.assign(h_stream.output_buffer().data.begin(), h_stream.output_buffer().data.end());

        // Volatile makes each poll read the flag from memory; without it a compiler could read it
        // once before a loop and never see it raised.
        replace_once(header, "  u32 w2c_hv_stop;\n", "  volatile u32 w2c_hv_stop;\n");
        if (header.find("  u64 w2c_hv_fuel;\n") == std::string::npos ||
            header.find("  u32 w2c_hv_why;\n") == std::string::npos ||
            header.find("  u32 w2c_hv_depth;\n") == std::string::npos ||
            header.find("  u64 w2c_hv_floor;\n") == std::string::npos)
            throw Unsupported{"unexpected instance layout from wasm2c"};
        // The call depth counts per instance, and the native stack has a floor of its own.
        replace_macro(code, "#define FUNC_PROLOGUE ",
                      "#define FUNC_PROLOGUE \\\n"
                      "  if (++instance->w2c_hv_depth > WASM_RT_MAX_CALL_STACK_DEPTH || \\\n"
                      "      (u64)HV_STACK_POINTER < instance->w2c_hv_floor) \\\n"
                      "    TRAP(EXHAUSTION);\n");
        replace_once(code, "wasm_rt_call_stack_depth", "instance->w2c_hv_depth");
        // The fuel and the depth go through the prelude's HV_FUEL and HV_DEPTH, which keep them in
        // registers where the compiler allows it: in memory, every charge after a call waits on
        // the store the callee made.
        replace_all(code, "instance->w2c_hv_fuel", "HV_FUEL");
        // Comes after the two depth edits above, since both bring in new uses of the field, and
        // before the prelude is put in, so that the prelude's own text is not rewritten.
        replace_all(code, "instance->w2c_hv_depth", "HV_DEPTH");
        // The sum is taken in 64 bits: offset 0xFFFFFFFF with 4 bytes is 4294967299 and does not
        // wrap. An access that ends exactly at size passes.
        replace_macro(code, "#define RANGE_CHECK(",
                      "#define RANGE_CHECK(mem, offset, len) \\\n"
                      "  if (UNLIKELY(offset + (uint64_t)len > mem->size)) \\\n"
                      "    hv_trap_oob(offset, len, mem->size);\n");
        // The two flags tell the failures apart: 0, 0 is an index outside the table, 1, 0 an empty
        // entry, and 1, 1 a function of another type. The call follows the comma, so
        // hv_trap_indirect must not return.
        replace_macro(code, "#define CALL_INDIRECT(",
                      "#define CALL_INDIRECT(table, t, ft, x, ...) \\\n"
                      "  (LIKELY((x) < table.size && table.data[x].func && \\\n"
                      "          table.data[x].func_type == func_types[ft]) || \\\n"
                      "       hv_trap_indirect((x) < table.size, (x) < table.size && table.data[x].func), \\\n"
                      "   ((t)table.data[x].func)(__VA_ARGS__))\n");
        const std::string include = "#include \"module.h\"\n";
        const std::size_t inc = code.find(include);
        if (inc == std::string::npos) throw Unsupported{"unexpected C from wasm2c (include)"};
        // The header's text and the prelude take the place of the include, so the C needs no
        // module.h beside it.
        code.replace(inc, include.size(), header + "\n" + aot_prelude());
        // These go in front of everything, so that they are set before any header text is
        // compiled. The depth limit is the interpreter's default, which lets both tiers run out at
        // the same call depth.
        code = "#define WASM_RT_MEMCHECK_SIGNAL_HANDLER 0\n#define WASM_RT_USE_STACK_DEPTH_COUNT 1\n"
               "#define WASM_RT_MAX_CALL_STACK_DEPTH " +
               std::to_string(wi::Thread::Options::kDefaultCallStackSize) + "\n" + code;

        // The glue: host imports, exports and the entry points the runtime calls.
        std::string glue;
        glue += "\n/* Host imports. */\n";
        std::vector<std::string> import_names;
        for (wabt::Index i = 0; i < module.num_func_imports; ++i) {
            const auto* imp = wabt::cast<wabt::FuncImport>(module.imports[i]);
            const auto& sig = imp->func.decl.sig;
            if (sig.result_types.size() > 1) throw Unsupported{"import with several results"};
            const char* rt = sig.result_types.empty() ? "void" : c_type(sig.result_types[0]);
            if (!rt) throw Unsupported{"import result type"};
            std::string params, args;
            for (std::size_t p = 0; p < sig.param_types.size(); ++p) {
                const char* pt = c_type(sig.param_types[p]);
                // Arguments travel as uint64_t, and the cast would convert a float's value instead
                // of keeping its bits.
                if (!pt || sig.param_types[p] == wabt::Type::F32 || sig.param_types[p] == wabt::Type::F64)
                    throw Unsupported{"import parameter type"};
                params += std::string(", ") + pt + " a" + std::to_string(p);
                args += (p ? ", (uint64_t)a" : "(uint64_t)a") + std::to_string(p);
            }
            if (sig.result_types.size() == 1 && sig.result_types[0] != wabt::Type::I32)
                throw Unsupported{"import result type"};
            // The instance pointer of an import module is really the run and is cast back. Import
            // 0, env.log taking (i32, i64) and returning i32, becomes u32 Z_envZ_log(struct
            // Z_env_instance_t* env, u32 a0, u64 a1), which returns hv_host_call((hv_run*)env, 0,
            // args) with a0 and a1 in args.
            const std::string env = "struct Z_" + mangle(imp->module_name) + "_instance_t";
            glue += std::string(rt) + " Z_" + mangle(imp->module_name) + "Z_" + mangle(imp->field_name) + "(" + env +
                    "* env" + params + ") {\n";
            // Standard C has no arrays of length zero, so an import without parameters gets one
            // unused element.
            glue += "  uint64_t args[" + std::to_string(std::max<std::size_t>(sig.param_types.size(), 1)) + "] = {" +
                    (args.empty() ? "0" : args) + "};\n";
            glue += std::string("  ") + (sig.result_types.empty() ? "" : "return ") + "hv_host_call((hv_run*)env, " +
                    std::to_string(i) + ", args);\n}\n";
            // The doubled backslash writes an escape sequence into the C string. The names hold
            // only letters, digits and underscores by now and need no escaping.
            import_names.push_back(imp->module_name + "\\t" + imp->field_name);
        }

        std::set<std::string> import_modules;
        // The set gives one argument for each module, however many functions it supplies, in byte
        // order of the names. Each argument is the same run pointer.
        for (wabt::Index i = 0; i < module.num_func_imports; ++i) import_modules.insert(module.imports[i]->module_name);
        glue += "#define HV_INSTANTIATE_ARGS(r)";
        for (const auto& name : import_modules) glue += ", (struct Z_" + mangle(name) + "_instance_t*)(r)";
        glue += "\n";

        glue += "\n/* Exported functions, called by index. */\n";
        glue += "static void hv_dispatch(hv_run* r, uint32_t index, const uint64_t* a, uint64_t* res) {\n";
        glue += "  (void)a; (void)res;\n  switch (index) {\n";
        std::vector<CompiledExport> exports;
        for (const wabt::Export* e : module.exports) {
            if (e->kind != wabt::ExternalKind::Func) continue;
            const wabt::Func* f = module.GetFunc(e->var);
            const auto& sig = f->decl.sig;
            bool callable = sig.result_types.size() <= 1;
            for (auto t : sig.param_types) callable = callable && t == wabt::Type::I32;
            for (auto t : sig.result_types) callable = callable && c_type(t) != nullptr;
            if (!callable) continue;  // the runner refuses such an entry before calling it
            const std::string name = mangle(e->name);
            if (name.empty()) continue;
            CompiledExport ce;
            ce.name = e->name;
            // Counts callable exports, not positions in the module, so case labels and the exports
            // list agree without gaps: with memory, run and main exported, run is 0 and main is 1.
            ce.index = static_cast<std::uint32_t>(exports.size());
            if (!sig.result_types.empty()) ce.result = kind_letter(sig.result_types[0]);
            std::string call = "Z_mZ_" + name + "(&r->inst";
            for (std::size_t p = 0; p < sig.param_types.size(); ++p) call += ", (u32)a[" + std::to_string(p) + "]";
            call += ")";
            glue += "    case " + std::to_string(ce.index) + ": ";
            if (sig.result_types.empty()) {
                glue += call + "; break;\n";
            } else {
                const char* t = c_type(sig.result_types[0]);
                // memcpy keeps the bits of a float result: f32 1.0 arrives as 0x3F800000. A 32-bit
                // result writes only four bytes of res.
                glue += "{ " + std::string(t) + " v = " + call + "; memcpy(res, &v, sizeof v); break; }\n";
            }
            exports.push_back(std::move(ce));
        }
        glue += "    default: break;\n  }\n}\n";

        bool memory_export = false;
        for (const wabt::Export* e : module.exports)
            if (e->kind == wabt::ExternalKind::Memory && e->name == "memory") memory_export = true;
        // wasm2c writes this accessor only for an exported memory, so without the export the macro
        // has to be NULL.
        glue += std::string("#define HV_MEMORY(r) ") + (memory_export ? "Z_mZ_memory(&(r)->inst)" : "NULL") + "\n";
        glue += "#define HV_IDENTITY \"" + identity + "\"\n";
        glue += "#define HV_IMPORT_NAMES \"";
        for (const auto& n : import_names) glue += n + "\\n";
        glue += "\"\n";
        glue += "#define HV_EXPORT_NAMES \"";
        // One line for each callable export, in the order of the dispatch indices: name, tab and
        // result letter, or '-' when there is no result.
        for (const auto& e : exports) glue += e.name + "\\t" + (e.result ? e.result : '-') + "\\n";
        glue += "\"\n";
        glue += std::string("#define HV_HAS_START ") + (start ? "1" : "0") + "\n";
        code += glue;
        code += aot_epilogue();

        // Filled only here, behind the last check that can refuse the module, so a refusal leaves
        // no exports in the outcome.
        out.c_source = std::move(code);
        out.exports = std::move(exports);
    } catch (const Unsupported& u) {
        out.c_source.clear();
        out.why = u.why;
    }
    return out;
}

}  // namespace halvenor::wasm::engine
