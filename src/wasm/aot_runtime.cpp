// Our own implementation of wasm-rt.h's runtime functions, compiled into every object of the
// compiled tier together with the module's C. Nothing here is shared between runs: traps unwind to
// the run that is current on this thread, memories grow up to that run's cap, and the one table
// shared by every instance of an object (function types) is written once, before any run, and
// only read afterwards. No signal handler is installed: memory accesses are bounds-checked.
#include "wasm/aot.h"

namespace halvenor::wasm::engine {

// Returns the C text that goes ahead of the module's own code. It relies on wasm2c's declarations
// being in place already, because hv_run embeds Z_m_instance_t by value and the counter macros use
// its w2c_hv_ fields. The last declaration, hv_host_call, lets module code call the host before
// aot_epilogue() supplies the body. Both are static in C, so the two texts and the module must end
// up in one translation unit. The string is built on the first call, with C++ making that
// initialization thread-safe, and the reference stays valid until static destruction.
const std::string& aot_prelude() {
    // Traps in this text all end in hv_fail, which needs hv_current set and its jump pointing at a
    // live setjmp frame. It copies the message into the run first, because hv_trap_oob formats
    // into a stack buffer that the jump abandons. Counters are stored before longjmp, since the
    // jump puts back the callee-saved registers as setjmp found them and the fuel left would be
    // lost. An unreachable trap is reclassified by w2c_hv_why: 1 (kWhyFuel) becomes HV_TRAP_FUEL,
    // 2 (kWhyStop) becomes HV_TRAP_STOP, and other values leave it a plain unreachable.
    static const std::string text = R"C(
/* ---- runtime ---- */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

typedef int (*hv_host_fn)(void* ctx, uint32_t import_index, const uint64_t* args, uint32_t* result,
                          uint8_t* memory, uint64_t memory_size);

typedef struct hv_run {
  Z_m_instance_t inst;
  hv_host_fn host;
  void* host_ctx;
  uint32_t cap_pages;
  jmp_buf* jump;
  int trap;
  char text[256];
} hv_run;

/* Beyond wasm_rt_trap_t: how else a run can stop. */
enum { HV_TRAP_FUEL = 100, HV_TRAP_STOP = 101, HV_TRAP_HOST = 102, HV_TRAP_MEMORY = 103 };

static __thread hv_run* hv_current;

/* The fuel and the call depth: with GCC on x86-64, in two callee-saved registers reserved for the
   whole object (code outside it preserves them; each entry point saves the caller's values, loads
   the run's and puts both back), else in the instance. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
register uint64_t hv_fuel_reg __asm__("r15");
register uint64_t hv_depth_reg __asm__("r14");
register uintptr_t hv_stack_pointer __asm__("rsp"); /* read only: cheaper than a frame address */
#define HV_STACK_POINTER hv_stack_pointer
#define HV_FUEL hv_fuel_reg
#define HV_DEPTH hv_depth_reg
#define HV_LOAD_COUNTERS(r) (hv_fuel_reg = (r)->inst.w2c_hv_fuel, hv_depth_reg = (r)->inst.w2c_hv_depth)
#define HV_STORE_COUNTERS(r) \
  ((r)->inst.w2c_hv_fuel = hv_fuel_reg, (r)->inst.w2c_hv_depth = (uint32_t)hv_depth_reg)
#define HV_SAVE_CALLER uint64_t hv_caller_fuel = hv_fuel_reg, hv_caller_depth = hv_depth_reg
#define HV_RESTORE_CALLER (hv_fuel_reg = hv_caller_fuel, hv_depth_reg = hv_caller_depth)
#else
#define HV_STACK_POINTER ((uintptr_t)__builtin_frame_address(0))
#define HV_FUEL instance->w2c_hv_fuel
#define HV_DEPTH instance->w2c_hv_depth
#define HV_LOAD_COUNTERS(r) ((void)0)
#define HV_STORE_COUNTERS(r) ((void)0)
#define HV_SAVE_CALLER
#define HV_RESTORE_CALLER ((void)0)
#endif

static WASM_RT_NO_RETURN void hv_fail(int trap, const char* text) {
  hv_run* r = hv_current;
  r->trap = trap;
  snprintf(r->text, sizeof r->text, "%s", text);
  HV_STORE_COUNTERS(r);
  longjmp(*r->jump, 1);
}

const char* wasm_rt_strerror(wasm_rt_trap_t trap) {
  switch (trap) {
    case WASM_RT_TRAP_NONE: return "no trap";
    case WASM_RT_TRAP_OOB: return "out of bounds memory access";
    case WASM_RT_TRAP_INT_OVERFLOW: return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO: return "integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION: return "invalid conversion to integer";
    case WASM_RT_TRAP_UNREACHABLE: return "unreachable executed";
    case WASM_RT_TRAP_CALL_INDIRECT: return "indirect call signature mismatch";
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION: return "uncaught exception";
    case WASM_RT_TRAP_EXHAUSTION: return "call stack exhausted";
  }
  return "trap";
}

WASM_RT_NO_RETURN void wasm_rt_trap(wasm_rt_trap_t trap) {
  hv_run* r = hv_current;
  if (trap == WASM_RT_TRAP_UNREACHABLE && r->inst.w2c_hv_why == 1) hv_fail(HV_TRAP_FUEL, "fuel exhausted");
  if (trap == WASM_RT_TRAP_UNREACHABLE && r->inst.w2c_hv_why == 2) hv_fail(HV_TRAP_STOP, "deadline");
  hv_fail(trap, wasm_rt_strerror(trap));
}

static WASM_RT_NO_RETURN void hv_trap_oob(uint64_t offset, uint64_t len, uint64_t size) {
  char text[160];
  snprintf(text, sizeof text, "out of bounds memory access: access at %llu+%llu >= max value %llu",
           (unsigned long long)offset, (unsigned long long)len, (unsigned long long)size);
  hv_fail(WASM_RT_TRAP_OOB, text);
}

static WASM_RT_NO_RETURN int hv_trap_indirect(int in_range, int present) {
  hv_fail(WASM_RT_TRAP_CALL_INDIRECT, !in_range  ? "undefined table index"
                                      : !present ? "uninitialized table element"
                                                 : "indirect call signature mismatch");
}

void wasm_rt_init(void) {}
bool wasm_rt_is_initialized(void) { return true; }
void wasm_rt_free(void) {}

/* Function types, interned once per object while it initializes (under pthread_once), in static
   storage: nothing to free when the object is unloaded. The translation keeps modules within it. */
#define HV_TYPE_POOL 65536
static uint32_t hv_type_pool[HV_TYPE_POOL];
static uint32_t hv_type_at[4096];
static uint32_t hv_type_count, hv_pool_used;

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  uint32_t n = params + results, key[2 + 1024];
  if (n > 1024 || hv_type_count == 4096 || hv_pool_used + 2 + n > HV_TYPE_POOL) abort();
  key[0] = params;
  key[1] = results;
  va_list ap;
  va_start(ap, results);
  for (uint32_t i = 0; i < n; ++i) key[2 + i] = va_arg(ap, int);
  va_end(ap);
  for (uint32_t t = 0; t < hv_type_count; ++t)
    if (memcmp(hv_type_pool + hv_type_at[t], key, (2 + n) * sizeof(uint32_t)) == 0) return t + 1;
  hv_type_at[hv_type_count] = hv_pool_used;
  memcpy(hv_type_pool + hv_pool_used, key, (2 + n) * sizeof(uint32_t));
  hv_pool_used += 2 + n;
  return ++hv_type_count;
}

#define HV_PAGE 65536u

void wasm_rt_allocate_memory(wasm_rt_memory_t* m, uint32_t initial, uint32_t max) {
  uint32_t cap = hv_current->cap_pages;
  if (max > cap) max = cap;
  m->pages = initial;
  m->max_pages = max;
  m->size = initial * HV_PAGE;
  m->data = calloc(m->size ? m->size : 1, 1);
  if (!m->data) hv_fail(HV_TRAP_MEMORY, "out of memory");
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* m, uint32_t delta) {
  uint32_t old = m->pages;
  uint64_t want = (uint64_t)old + delta;
  if (want > m->max_pages) return (uint32_t)-1;
  if (delta == 0) return old;
  uint8_t* data = realloc(m->data, want * HV_PAGE);
  if (!data) return (uint32_t)-1;
  memset(data + (uint64_t)old * HV_PAGE, 0, (uint64_t)delta * HV_PAGE);
  m->data = data;
  m->pages = (uint32_t)want;
  m->size = (uint32_t)(want * HV_PAGE);
  return old;
}

void wasm_rt_free_memory(wasm_rt_memory_t* m) {
  free(m->data);
  m->data = NULL;
}

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* t, uint32_t elements, uint32_t max) {
  t->size = elements;
  t->max_size = max;
  t->data = calloc(elements ? elements : 1, sizeof(wasm_rt_funcref_t));
  if (!t->data) hv_fail(HV_TRAP_MEMORY, "out of memory");
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* t) {
  free(t->data);
  t->data = NULL;
}

void wasm_rt_allocate_externref_table(wasm_rt_externref_table_t* t, uint32_t elements, uint32_t max) {
  t->size = elements;
  t->max_size = max;
  t->data = calloc(elements ? elements : 1, sizeof(wasm_rt_externref_t));
  if (!t->data) hv_fail(HV_TRAP_MEMORY, "out of memory");
}

void wasm_rt_free_externref_table(wasm_rt_externref_table_t* t) {
  free(t->data);
  t->data = NULL;
}

static uint32_t hv_host_call(hv_run* r, uint32_t index, const uint64_t* args);
/* ---- module ---- */
)C";
    // Two results in the text above deserve care. Type ids start at 1, and a signature seen before
    // gets its old id; the key leads with both counts, so one parameter {1,0,T} differs from one
    // result {0,1,T}. Growing adds pages in 64 bits, so 1 + 0xFFFFFFFF exceeds the maximum instead
    // of wrapping to 0. With 1 page, a maximum of 3 and delta 2, realloc asks for 196608 bytes,
    // the 131072 from offset 65536 are zeroed, and the old count 1 is returned. On failure the
    // memory is left as it was.
    return text;
}

// Returns the C text that follows the module, holding the functions a loader calls. HV_MEMORY,
// HV_IDENTITY, the two name lists, HV_INSTANTIATE_ARGS, HV_HAS_START and hv_dispatch have to be
// defined before it. A run lives in a block of hv_run_size() bytes owned by the caller:
// hv_instantiate comes first, then hv_start and any hv_call, and hv_free last, which releases the
// instance but not the block. Instantiating clears the whole block, so a stop flag set earlier is
// lost and a used run needs hv_free first.
const std::string& aot_epilogue() {
    // In HV_GUARDED the order matters. The caller's registers are saved before setjmp, so those
    // locals still hold good values after a longjmp, and the run's counters are loaded only after
    // it. A normal return stores the counters here, while a trap has already stored them in
    // hv_fail. Putting hv_current back lets a host function of one run enter a different run on
    // the same thread. The stack floor is worked out afresh at each entry, as the depth or thread
    // may differ: a frame at 0x70000000 with a stack of 0x10000 gives 0x6FFF0000.
    static const std::string text = R"C(
/* ---- entry points ---- */
#define HV_API __attribute__((visibility("default")))

static uint32_t hv_host_call(hv_run* r, uint32_t index, const uint64_t* args) {
  wasm_rt_memory_t* m = HV_MEMORY(r);
  uint32_t result = 0;
  if (r->host(r->host_ctx, index, args, &result, m ? m->data : NULL, m ? m->size : 0) != 0)
    hv_fail(HV_TRAP_HOST, "host function failed");
  return result;
}

static pthread_once_t hv_once = PTHREAD_ONCE_INIT;
static void hv_init_module(void) { Z_m_init_module(); }

HV_API const char* hv_identity(void) { return HV_IDENTITY; }
HV_API const char* hv_import_names(void) { return HV_IMPORT_NAMES; }
HV_API const char* hv_export_names(void) { return HV_EXPORT_NAMES; }
HV_API size_t hv_run_size(void) { return sizeof(hv_run); }
HV_API volatile uint32_t* hv_stop_flag(hv_run* r) { return &r->inst.w2c_hv_stop; }
HV_API const char* hv_trap_text(hv_run* r) { return r->text; }

/* Each entry runs under a trap target of its own and returns 0 or the trap. */
#define HV_GUARDED(r, stack, body)                                              \
  do {                                                                          \
    jmp_buf jump;                                                               \
    hv_run* saved = hv_current;                                                 \
    hv_current = (r);                                                           \
    (r)->jump = &jump;                                                          \
    (r)->trap = 0;                                                              \
    (r)->inst.w2c_hv_floor = (u64)(uintptr_t)__builtin_frame_address(0) - (stack); \
    HV_SAVE_CALLER;                                                             \
    if (setjmp(jump) == 0) {                                                    \
      HV_LOAD_COUNTERS(r);                                                      \
      body;                                                                     \
      HV_STORE_COUNTERS(r);                                                     \
    }                                                                           \
    HV_RESTORE_CALLER;                                                          \
    hv_current = saved;                                                         \
  } while (0)

HV_API int hv_instantiate(hv_run* r, hv_host_fn host, void* ctx, uint32_t cap_pages, uint64_t stack) {
  pthread_once(&hv_once, hv_init_module);
  memset(r, 0, sizeof *r);
  r->host = host;
  r->host_ctx = ctx;
  r->cap_pages = cap_pages;
  HV_GUARDED(r, stack, Z_m_instantiate(&r->inst HV_INSTANTIATE_ARGS(r)));
  return r->trap;
}

HV_API int hv_start(hv_run* r, uint64_t* fuel, uint64_t stack) {
#if HV_HAS_START
  r->inst.w2c_hv_fuel = *fuel;
  HV_GUARDED(r, stack, Z_mZ_hv__start(&r->inst));
  *fuel = r->inst.w2c_hv_fuel;
  return r->trap;
#else
  (void)r; (void)fuel; (void)stack;
  return 0;
#endif
}

HV_API int hv_call(hv_run* r, uint32_t index, const uint64_t* args, uint64_t* result, uint64_t* fuel,
                   uint64_t stack) {
  r->inst.w2c_hv_fuel = *fuel;
  r->inst.w2c_hv_depth = 0;
  HV_GUARDED(r, stack, hv_dispatch(r, index, args, result));
  *fuel = r->inst.w2c_hv_fuel;
  return r->trap;
}

HV_API void hv_free(hv_run* r) { Z_m_free(&r->inst); }
)C";
    // hv_call writes the remaining fuel back through its pointer after a trap as well as after
    // success. It zeroes the depth first, because a longjmp skips the exits of the compiled frames
    // and would leave the old depth behind. Without a start function, hv_start returns 0 and
    // leaves the fuel alone. The trap code is reset at each guarded entry but the text is not, so
    // read hv_trap_text only after a nonzero return. hv_host_call fetches the memory pointer anew
    // each time, since growing may move the data; a host must not keep it between calls.
    return text;
}

}  // namespace halvenor::wasm::engine
