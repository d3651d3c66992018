// The test world (testworld.h).
#include "tools/testworld/testworld.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/gc/scavenger/collector_init.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/gc_state.h"
#include "platform/win32.h"
#include "threadctl_offsets.h"
#include "type_table.h"

extern "C" {
uint64_t setup_trampoline(uint64_t threadctl);
void set_tls_thread(int64_t offset, uint64_t value);
}

using namespace lisp;

namespace tw {
namespace {

// The heaps lie above the test program's code: the frame walker takes a code
// address above new space for jettisoned code, and the test world's code
// vectors run where the program was loaded.
constexpr uint64_t kLispHeapStart = 0x600000000000ull;
constexpr uint64_t kZylmallocStart = 0x610000000000ull, kZylmallocBytes = 64ull << 20;
constexpr uint64_t kCodeBytes = 1 << 20;
// Sizes in MB, from the environment for benchmarks (ZYL_TW_HEAP_MB,
// ZYL_TW_OLD_MB, ZYL_TW_NEW_MB: the whole reservation, the first old area,
// both halves of new space together).
uint64_t megabytes(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  uint64_t mb = v ? std::strtoull(v, nullptr, 10) : 0;
  return (mb ? mb : fallback) << 20;
}
World* the_world = nullptr;

uint64_t bump(uint64_t, uint64_t bytes, unsigned) {
  return reinterpret_cast<uint64_t>(World::get().allocate(bytes));
}

uint64_t& at(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

}  // namespace

World& World::get() {
  if (!the_world) the_world = new World();
  return *the_world;
}

World::World() {
  // The real spaces: the Lisp and zylmalloc heaps reserved as at start-up,
  // then the collector's cold-build set-up (global table, an old area with
  // its first cons page, a code area, two halves of new space).
  if (!setup_heaps(kLispHeapStart, megabytes("ZYL_TW_HEAP_MB", 256), kZylmallocStart,
                   kZylmallocBytes, 0, 0)) {
    std::fputs("test world: no heaps\n", stderr);
    std::abort();
  }
  {
    // The start-up lines of a cold build are not the tests' output.
    std::fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    GsInit(megabytes("ZYL_TW_OLD_MB", 16), megabytes("ZYL_TW_NEW_MB", 16), kCodeBytes, 1, 51200);
    dup2(saved, 1);
    close(saved);
    close(null);
  }
  heap_begin_ = lisp_heap.start;
  heap_end_ = GsNewTop;
  nil_ = globs[1];
  set_calls_allocation_hook(bump);

  // The undefined-function object and t's function word.
  uint64_t* u = allocate(72);
  u[0] = make_header(TYPE_FUNCTION, FUNCTION_KIND_COMPILED | FUNCTION_UNDEFINED_MARK, 0);
  u[1] = cell(GC_UNDEFFUNC_TRAMPOLINE);
  for (int i = 3; i < 9; ++i) u[i] = nil_;
  undefined_ = tagged_reference(uint64_t(u), TAG_OTHER);
  cell(GC_UNDEFINED_FUNCTION_OBJECT) = undefined_;
  cell(GC_T) = t();

  // The thread block of this thread, with the saving trampoline.
  block_ = thread_block_for_this_thread();
  gs_requesting_thread = block_;

  // Handlers the diversion entries call.
  cell(GC_INTERNAL_ERROR_SYMBOL) = symbol(function(TW_RANGE(tw_internal_error)));
  cell(GC_INVALID_FUNCTION_HANDLER_SYMBOL) = symbol(function(TW_RANGE(tw_identity)));
  cell(GC_TRAMP_KIND) = make_fixnum(1);
}

uint64_t World::thread_block_for_this_thread() {
  // Thread blocks come from the zylmalloc heap, as the registry makes them:
  // compiled code calls the trampoline copy inside the block, so the block
  // lies as far from the code as a started system's does, and the frame
  // walker's test for a pc in zylmalloc memory sees it.
  auto* alloc = static_cast<uint64_t*>(zylmalloc_ngc(THREADCTL_BLOCK_SIZE));
  if (!alloc) {
    std::fputs("test world: no zylmalloc memory for a thread block\n", stderr);
    std::abort();
  }
  std::memset(alloc, 0, THREADCTL_BLOCK_SIZE);
  uint64_t record = uint64_t(alloc) + THREADCTL_RECORD_IN_ALLOCATION;
  uint64_t block = record + THREAD_BLOCK_FROM_RECORD;
  at(record) = THREADCTL_HEADER_VALUE;
  for (int k = 0; k < THREADCTL_LISP_SLOTS; ++k) at(record + THREADCTL_SLOT_OFFSET(k)) = nil_;
  setup_trampoline(record);
  at(block + THREAD_BLOCK_STACK_LIMIT_OFFSET) = 0;
  at(block + THREAD_BLOCK_CLINK_OFFSET) = 0;
  at(block + THREAD_BLOCK_GCSTATE_OFFSET) = 1;
  at(block + THREAD_BLOCK_C_LEAF_OFFSET) = nil_;
  at(block + THREAD_BLOCK_SMALL_OTHER_NEXT_OFFSET) = nil_;
  at(block + THREAD_BLOCK_SMALL_OTHER_BASE_OFFSET) = nil_;
  at(block + THREAD_BLOCK_ANNOTATING_CONSING_OFFSET) = nil_;
  set_tls_thread(int64_t(cell(GC_TLS_OFFSET)), block);
  return block;
}

uint64_t* World::allocate(uint64_t bytes) {
  bytes = (bytes + 15) & ~uint64_t{15};
  uint64_t start = grab_old_other(GsOpenOldAreaFence, bytes);
  if (start == 0) {
    std::fputs("test world: old space exhausted\n", stderr);
    std::abort();
  }
  auto* p = reinterpret_cast<uint64_t*>(start);
  std::memset(p, 0, bytes);
  // Filler words read as fixnum 0, so the area stays walkable.
  return p;
}

lisp_obj World::symbol() { return symbol(undefined_); }

lisp_obj World::symbol(lisp_obj function) {
  uint64_t* s = allocate(64);
  s[0] = make_header(TYPE_SYMBOL);
  for (int i = 1; i < 8; ++i) s[i] = nil_;
  s[3] = function;
  return tagged_reference(uint64_t(s), TAG_SYMBOL);
}

void World::set_function(lisp_obj symbol, lisp_obj function) { at(symbol - 3) = function; }
lisp_obj World::function_of(lisp_obj symbol) const { return at(symbol - 3); }

lisp_obj World::function(code_range code, std::initializer_list<lisp_obj> constants, uint8_t kind) {
  uint64_t bytes = uint64_t(code.end - code.begin);
  uint64_t units = (bytes + 1) / 2;
  uint64_t* cv = allocate(16 + 2 * units);
  cv[0] = TYPE_CODE_VECTOR;
  cv[1] = make_fixnum(int64_t(units));
  std::memcpy(&cv[2], code.begin, bytes);
  uint64_t n = constants.size();
  uint64_t* f = allocate(72 + 8 * n);
  f[0] = make_header(TYPE_FUNCTION, kind, uint16_t(n));
  f[1] = uint64_t(code.begin);
  f[2] = 0;
  for (int i = 3; i < 9; ++i) f[i] = nil_;
  f[4] = tagged_reference(uint64_t(cv), TAG_OTHER);
  uint64_t i = 9;
  // Constants may be new-space objects: stored through the barrier.
  for (lisp_obj c : constants) gc_store_barrier(&f[i++], c);
  return tagged_reference(uint64_t(f), TAG_OTHER);
}

lisp_obj World::closure(lisp_obj function, lisp_obj environment, uint8_t flags,
                        std::initializer_list<lisp_obj> extra) {
  uint64_t n = extra.size();
  uint64_t* c = allocate(32 + 8 * n);
  c[0] = make_header(TYPE_CLOSURE, flags, uint16_t(n));
  c[1] = cell(GC_CLOSURE_TRAMPOLINE);
  gc_store_barrier(&c[2], function);
  gc_store_barrier(&c[3], environment);
  uint64_t i = 4;
  for (lisp_obj e : extra) gc_store_barrier(&c[i++], e);
  return tagged_reference(uint64_t(c), TAG_OTHER);
}

lisp_obj World::cons(lisp_obj car, lisp_obj cdr) {
  // Old conses live on the old area's cons pages; car and cdr are stored
  // through the barrier, since they may refer to new space.
  auto* c = reinterpret_cast<uint64_t*>(cons_from_old());
  if (c == nullptr) {
    std::fputs("test world: no old cons page\n", stderr);
    std::abort();
  }
  gc_store_barrier(&c[0], car);
  gc_store_barrier(&c[1], cdr);
  return tagged_reference(uint64_t(c), TAG_CONS);
}

lisp_obj World::list(std::initializer_list<lisp_obj> items) {
  std::vector<lisp_obj> v(items);
  lisp_obj l = nil_;
  for (size_t i = v.size(); i-- > 0;) l = cons(v[i], l);
  return l;
}

lisp_obj World::car(lisp_obj c) const { return at(c - 0x11); }
lisp_obj World::cdr(lisp_obj c) const { return at(c - 0x9); }

std::vector<lisp_obj> World::elements(lisp_obj list) const {
  std::vector<lisp_obj> v;
  for (; consp(list) && v.size() < 100000; list = cdr(list)) v.push_back(car(list));
  return v;
}

lisp_obj World::entry_relay(unsigned slot) {
  return function(TW_RANGE(tw_relay_slot), {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(slot))});
}

lisp_obj World::symbol_relay(lisp_obj symbol, int how) {
  switch (how) {
    case 1: return function(TW_RANGE(tw_relay_sym_full), {symbol});
    case 2: return function(TW_RANGE(tw_relay_sym_two), {symbol});
    default: return function(TW_RANGE(tw_relay_sym), {symbol});
  }
}

lisp_obj World::native_relay(native_fn fn, bool release) {
  lisp_obj address = reinterpret_cast<uint64_t>(fn);
  return release ? function(TW_RANGE(tw_native_release), {address})
                 : function(TW_RANGE(tw_native_keep), {address});
}

void World::reset_internal_errors(lisp_obj reply) {
  std::memset(tw_ie_log, 0, sizeof tw_ie_log);
  tw_ie_reply = reply;
}

const uint8_t* kernel_symbol(const char* name) {
  void* p = dlsym(RTLD_DEFAULT, name);
  if (!p) {
    std::fprintf(stderr, "test world: no kernel symbol %s\n", name);
    std::abort();
  }
  return static_cast<const uint8_t*>(p);
}

std::pair<uint64_t, uint64_t> kernel_function_range(const char* name) {
  const uint8_t* a = kernel_symbol(name);
  Dl_info info{};
  void* extra = nullptr;
  if (!dladdr1(a, &info, &extra, RTLD_DL_SYMENT) || !extra) return {0, 0};
  auto* sym = static_cast<const ElfW(Sym)*>(extra);
  return {uint64_t(a), uint64_t(a) + sym->st_size};
}

extern "C" {
extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));
}

lisp_call_result call(lisp_obj function, std::initializer_list<lisp_obj> args) {
  return call(function, std::vector<lisp_obj>(args));
}

lisp_call_result call(lisp_obj function, const std::vector<lisp_obj>& v) {
  World& w = World::get();
  uint64_t block = lisp_thread_block_slot ? lisp_thread_block_slot : w.thread_block();
  c_call_record bottom{kCallRecordChainEnd, 0, 0, w.nil(), w.nil(), w.nil()};
  uint64_t saved_clink = at(block + THREAD_BLOCK_CLINK_OFFSET);
  uint64_t saved_base = at(block + THREAD_BLOCK_STACK_BASE_OFFSET);
  bool outermost = !clink_has_lisp_stack(saved_clink);
  // The chain's bottom is published and taken back with the heap held: a
  // collection never walks a record still being written, nor a stack this
  // thread has already left and reuses.
  uint64_t record = block - THREAD_BLOCK_FROM_RECORD;
  uint64_t s = std::atomic_ref<uint64_t>(*gcstate_word(block)).load();
  bool take = outermost && s != GCSTATE_LISPING && s != GCSTATE_BLOCKING_GC;
  if (take) zyl_thread_synch_foreign_to_lisp(record);
  if (outermost) {
    // The controller reads clink of every thread when it counts who may run.
    std::atomic_ref<uint64_t>(at(block + THREAD_BLOCK_CLINK_OFFSET)).store(uint64_t(&bottom), std::memory_order_relaxed);
    at(block + THREAD_BLOCK_STACK_BASE_OFFSET) = uint64_t(__builtin_frame_address(0));
  }
  lisp_call_result r{};
  zyl_call_lisp(function, v.size(), v.data(), &r);
  if (outermost) {
    std::atomic_ref<uint64_t>(at(block + THREAD_BLOCK_CLINK_OFFSET)).store(saved_clink, std::memory_order_relaxed);
    at(block + THREAD_BLOCK_STACK_BASE_OFFSET) = saved_base;
  }
  if (take) zyl_thread_synch_lisp_to_foreign(record);
  return r;
}

}  // namespace tw
