// Trap bytes of test-world code vectors (copied into the heap, so their code
// lies in Lisp code) reaching their handlers and the Lisp functions the
// handlers call, with the analysis installed as the process's first
// exception handler.
#include <sys/mman.h>

#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/catch_guard.h"

#include "../../calls/control/control_fixture.h"
#include "global_table.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/startup/heaps.h"
#include "tests/kernel/fasl/heap_code_support.h"
#include "tools/pll/pll_writer.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/trap_analysis.h"
#include "threadctl.h"
#include "kernel/threads/trap_words.h"
#include "../leaf_state.h"

extern "C" {
#define TW_CODE(name) extern const uint8_t name[], name##_end[];
TW_CODE(tw_trap_recorder)
TW_CODE(tw_trap_06)
TW_CODE(tw_trap_07)
TW_CODE(tw_trap_list_cdr)
TW_CODE(tw_trap_symbol_m10)
TW_CODE(tw_trap_unknown)
TW_CODE(tw_trap_int)
TW_CODE(tw_trap_unbound)
TW_CODE(tw_trap_ffunbound)
TW_CODE(tw_trap_unordered_double)
TW_CODE(tw_trap_unordered_single)
TW_CODE(tw_trap_store)
TW_CODE(tw_trap_overflow_call)
TW_CODE(tw_trap_breakpoint)
TW_CODE(tw_trap_keep)
#undef TW_CODE
extern uint64_t tw_trap_log[6];
uint64_t tw_redzone_load(const uint64_t* address);
void install_poll_trap_handler(void);
void probe_stack_execution(void);
}

namespace control_test {
namespace {

constexpr unsigned kArgumentCountErrorCell = 0x989;
constexpr unsigned kResolverCell = 0x359;
constexpr unsigned kUndefinedMarkerCell = 0x31;

class Traps : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    install_poll_trap_handler();
    std::memset(tw_trap_log, 0, sizeof tw_trap_log);
    // The tag and the saved cell values live in the world's heap, which a
    // global collection compacts: they are kept in roots the collector
    // updates, or a catch of the tag would miss the recorder's throw of it
    // and TearDown would put back stale cell values.
    tag_ = w_->symbol();
    aw_->add_root(&tag_);
    for (unsigned cell : {unsigned(INTERNAL_ERROR_SYMBOL_CELL), unsigned(GC_SYNCHRONOUS_SIGNAL_SYMBOL),
                          kArgumentCountErrorCell, kResolverCell}) {
      save_cell(cell);
      w_->cell(cell) = w_->symbol(recorder(nil_));
    }
  }
  void TearDown() override {
    for (auto& [cell, v] : saved_) {
      w_->cell(cell) = v;
      aw_->remove_root(&v);
    }
    aw_->remove_root(&tag_);
    ControlTest::TearDown();
  }
  // Keeps the cell's value (rooted; a deque does not move its elements) for
  // TearDown to put back.
  void save_cell(unsigned cell) {
    saved_.push_back({cell, w_->cell(cell)});
    aw_->add_root(&saved_.back().second);
  }
  // The recorder: throws its first argument to tag_ when reply is nil, else
  // returns reply.
  lisp_obj recorder(lisp_obj reply) { return fn(TW_RANGE(tw_trap_recorder), {tag_, reply}); }
  void reply_from(unsigned cell, lisp_obj reply) { w_->set_function(w_->cell(cell), recorder(reply)); }
  // A function whose code runs in its heap code vector.
  lisp_obj heap_fn(tw::code_range r, std::initializer_list<lisp_obj> k = {}) {
    lisp_obj f = fn(r, k);
    uint64_t* fw = object_words(f);
    fw[1] = object_start(fw[4]) + 16;
    EXPECT_GE(fw[1], GsOldAreas);
    EXPECT_LT(fw[1], GsNewTop);
    return f;
  }
  // Calls f with a inside a catch of tag_: the thrown or returned value.
  lisp_call_result run(lisp_obj f, lisp_obj a) { return call(catch_k(tag_, nil_, f), {a}); }
  uint64_t calls() const { return tw_trap_log[0]; }
  uint64_t arg(int i) const { return tw_trap_log[1 + i]; }

  lisp_obj tag_ = 0;
  std::deque<std::pair<unsigned, lisp_obj>> saved_;
};

// Each non-continuable trap reaches its Lisp function with its code and
// datum; the function's throw ends it.
TEST_F(Traps, NonContinuableTrapsReachTheirFunctions) {
  lisp_obj sym = w_->symbol();
  lisp_obj list = w_->cons(make_fixnum(1), nil_);
  struct row {
    const char* what;
    tw::code_range code;
    lisp_obj a;
    lisp_obj thrown;      // the recorder's first argument
    lisp_obj second;      // its second
    lisp_obj third;       // its third (0: not looked at)
  };
  const row rows[] = {
      {"0x07 fixnum", TW_RANGE(tw_trap_07), make_fixnum(5), make_fixnum(25), nil_, make_fixnum(5)},
      {"0x07 low bits 0 get the symbol tag", TW_RANGE(tw_trap_07), make_fixnum(2), make_fixnum(25), nil_,
       make_fixnum(2) + TAG_SYMBOL},
      {"0x37 cdr through r10", TW_RANGE(tw_trap_list_cdr), list - 1, make_fixnum(2), nil_, list},
      {"0x27 at -0x10", TW_RANGE(tw_trap_symbol_m10), sym - TAG_SYMBOL, make_fixnum(12), nil_, sym},
      {"unknown byte: signal 11", TW_RANGE(tw_trap_unknown), nil_, make_fixnum(11), w_->t(), 0},
      {"int n: an access violation at 0xCD", TW_RANGE(tw_trap_int), nil_, make_fixnum(1), w_->t(), 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::memset(tw_trap_log, 0, sizeof tw_trap_log);
    lisp_call_result got = run(heap_fn(r.code, {nil_}), r.a);
    EXPECT_EQ(got.values[0], r.thrown);
    EXPECT_EQ(calls(), 1u);
    EXPECT_EQ(arg(1), r.second);
    if (r.third) EXPECT_EQ(arg(2), r.third);
    EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
  }
}

// 0x06: the argument-count function gets the callee (rbp), the running
// function and the count.
TEST_F(Traps, ArgumentCountTrapCallsItsFunctionWithCalleeFunctionAndCount) {
  lisp_obj f = heap_fn(TW_RANGE(tw_trap_06), {make_fixnum(606)});
  lisp_call_result got = run(f, make_fixnum(3));
  EXPECT_EQ(got.values[0], make_fixnum(606));
  EXPECT_EQ(arg(1), f);
  EXPECT_EQ(arg(2), make_fixnum(3));
}

// 0x16: the continuable error's value lands in the compared register (r10
// here, REX.R) and the code goes on after the trap with its other registers
// and xmm state intact.
TEST_F(Traps, UnboundValueLandsInTheComparedRegister) {
  lisp_obj sym = w_->symbol();
  w_->reset_internal_errors(nil_);
  reply_from(INTERNAL_ERROR_SYMBOL_CELL, make_fixnum(77));
  lisp_call_result got = run(heap_fn(TW_RANGE(tw_trap_unbound)), sym);
  EXPECT_EQ(got.values[0], make_fixnum(77));
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(arg(0), make_fixnum(5));
  EXPECT_EQ(arg(1), w_->t()) << "continuable";
  EXPECT_EQ(arg(2), sym);
}

// 0x1F: the resolver's object replaces rax and its function word the
// compared register.
TEST_F(Traps, UndefinedFunctionResolvedIntoRaxAndTheComparedRegister) {
  // Eight words the collector can walk: it lives on in the world's heap.
  uint64_t* x = w_->allocate(64);
  x[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 7);
  for (int i = 1; i < 8; ++i) x[i] = nil_;
  x[5] = make_fixnum(4242);
  lisp_obj obj = tagged_reference(uint64_t(x), TAG_OTHER);
  ASSERT_NE(w_->cell(kUndefinedMarkerCell), x[5]);
  reply_from(kResolverCell, obj);
  lisp_obj sym = w_->symbol();
  lisp_call_result got = run(heap_fn(TW_RANGE(tw_trap_ffunbound)), sym);
  ASSERT_TRUE(got.carry);
  EXPECT_EQ(got.values[0], make_fixnum(4242));
  EXPECT_EQ(got.values[1], obj);
  EXPECT_EQ(arg(0), sym);
}

// 0x2F: the compare is redone in the total order on the saved xmm registers
// and the conditional jump after it sees less, equal or greater.
TEST_F(Traps, UnorderedCompareRedoneInTheTotalOrder) {
  constexpr uint64_t CF = 1, ZF = 0x40;
  struct row {
    uint64_t a, b;
    bool dbl;
    uint64_t flags;
  };
  const row rows[] = {
      {0x7FF8000000000000, 0x7FF8000000000000, true, ZF},        // the same NaN: equal
      {0x0000000000000000, 0x8000000000000000, true, 0},         // +0 against -0: greater
      {0xFFF8000000000000, 0x3FF0000000000000, true, CF},        // -NaN below 1.0
      {0x7FF8000000000001, 0x7FF8000000000002, true, CF},        // payloads
      {0xFFF8000000000001, 0xFFF8000000000002, true, 0},
      {0x7FC00000, 0x3F800000, false, 0},                        // NaN above 1.0f
      {0x80000000, 0x00000000, false, CF},
      {0x7FC00000, 0x7FC00000, false, ZF},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.a << " " << r.b);
    alignas(16) static uint64_t pair[2];
    pair[0] = r.a;
    pair[1] = r.b;
    lisp_obj f = heap_fn(r.dbl ? TW_RANGE(tw_trap_unordered_double) : TW_RANGE(tw_trap_unordered_single),
                         {uint64_t(pair)});
    lisp_call_result got = run(f, nil_);
    EXPECT_EQ(got.values[0], make_fixnum(int64_t(r.flags)));
  }
}

// qcar and qcdr of a symbol trap in the runtime range (0x37) and become
// internal errors 1 and 2 with the symbol.
TEST_F(Traps, QcarAndQcdrOfASymbol) {
  lisp_obj sym = w_->symbol();
  for (auto [slot, code] : {std::pair{11u, 1}, std::pair{12u, 2}}) {
    lisp_call_result got = run(relay(slot), sym);
    EXPECT_EQ(got.values[0], make_fixnum(code));
    EXPECT_EQ(arg(2), sym);
  }
}

// A store into the read-only pure library is internal error 19 with the
// address.
TEST_F(Traps, StoreIntoThePureLibrary) {
  void* page = mmap(nullptr, 0x2000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  uint64_t* pll = reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(tw::kernel_symbol("zyl_pll")));
  uint64_t* pllend = reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(tw::kernel_symbol("zyl_pllend")));
  uint64_t old[2] = {*pll, *pllend};
  *pll = uint64_t(page);
  *pllend = uint64_t(page) + 0x2000;
  lisp_call_result got = run(heap_fn(TW_RANGE(tw_trap_store), {uint64_t(page) + 0x100}), make_fixnum(1));
  *pll = old[0];
  *pllend = old[1];
  munmap(page, 0x2000);
  EXPECT_EQ(got.values[0], make_fixnum(19));
  EXPECT_EQ(arg(2), make_fixnum(int64_t(uint64_t(page) + 0x108)));
}

// A store into a string of a pure library mapped from its file, below the
// heap where a world maps it and above the heap where another range was
// taken: internal error 19 with the address, the string unchanged, whether
// the storing code runs in the heap or in the library's copy of its code
// vector.
TEST_F(Traps, StoreIntoAStringOfAMappedPureLibrary) {
  std::string path = ::testing::TempDir() + "/traps_" + std::to_string(getpid()) + ".pll";
  const std::u16string text = u"a pure string of the library";
  pllw::pll_writer writer;
  writer.add_string(text);
  writer.add_code({tw_trap_store, size_t(tw_trap_store_end - tw_trap_store)});
  std::string error;
  ASSERT_TRUE(writer.write_file(path, 1, 1, &error)) << error;
  uint64_t size = uint64_t(std::filesystem::file_size(path));
  uint64_t heap_lo = GsOldAreas, heap_hi = GsNewTop;
  if (lisp_heap.start) heap_lo = std::min(heap_lo, lisp_heap.start);
  heap_hi = std::max(heap_hi, lisp_heap.reserved_end);
  constexpr uint64_t kGiga = uint64_t(1) << 30;
  struct placement {
    const char* where;
    uint64_t heap_start;  // what map_pll_file is told
    bool above;
  } placements[] = {
      {"below the heap", heap_lo, false},
      {"above the heap", (heap_hi + size + kGiga - 1) / kGiga * kGiga + kGiga, true},
  };
  for (const placement& p : placements) {
    SCOPED_TRACE(p.where);
    std::strcpy(pll_file, path.c_str());
    zyl_pll = 0;
    ASSERT_EQ(map_pll_file(p.heap_start), 0);
    if (p.above) {
      EXPECT_GE(zyl_pll, heap_hi);
    } else {
      EXPECT_LE(zyl_pllend, heap_lo);
    }
    lisp_obj s = find_cached_string(reinterpret_cast<const uint16_t*>(text.data()), text.size());
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(pure_address(s));
    std::vector<uint16_t> before(text.begin(), text.end());
    // Functions as the loader makes them (their code vectors are what the
    // library holds), rooted: the stress tree collects at every allocation.
    std::vector<lisp_obj*> roots;
    lisp_obj* in_heap = heap_code::function(aw_, roots, TW_RANGE(tw_trap_store), {s - 2});
    // The same function entered in the library's copy of its code vector.
    lisp_obj* in_pll = heap_code::function(aw_, roots, TW_RANGE(tw_trap_store), {s - 2});
    lisp_obj pure_code = find_cached_codevec(object_words(*in_pll)[4]);
    ASSERT_NE(pure_code, 0u);
    ASSERT_TRUE(pure_address(pure_code));
    object_words(*in_pll)[4] = pure_code;
    object_words(*in_pll)[1] = object_start(pure_code) + 16;
    for (lisp_obj* f : {in_heap, in_pll}) {
      SCOPED_TRACE(f == in_pll ? "code in the library" : "code in the heap");
      std::memset(tw_trap_log, 0, sizeof tw_trap_log);
      lisp_call_result got = run(*f, make_fixnum(1));
      EXPECT_EQ(got.values[0], make_fixnum(19));
      EXPECT_EQ(arg(2), make_fixnum(int64_t(s - 2 + 8)));
      EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(s - 2), before.data(), 2 * before.size()), 0);
    }
    // Nothing in the heap may point into the library once it goes.
    object_words(*in_pll)[4] = object_words(*in_heap)[4];
    object_words(*in_pll)[1] = object_words(*in_heap)[1];
    heap_code::release(aw_, roots);
    unmap_pll_file();
    pll_file[0] = 0;
    pllinit();
  }
  ::unlink(path.c_str());
}

// A stack overflow in the symbol trampoline whose signal function returns:
// the limit drops 0xA000 below the trap and the call is made again through
// the thread's trampoline, in both frame shapes (called from a Lisp frame:
// shape A; from the native-callable entry's marked frame: shape B).
TEST_F(Traps, ReturningStackOverflowRestartsThroughTheTrampolineInBothShapes) {
  reply_from(GC_SYNCHRONOUS_SIGNAL_SYMBOL, w_->t());
  lisp_obj target = w_->symbol(recorder(make_fixnum(99)));
  const trap_words& tw = trap_words_of(threadctl_from_block(tb_));
  for (bool from_lisp : {true, false}) {
    SCOPED_TRACE(from_lisp ? "shape A" : "shape B");
    std::memset(tw_trap_log, 0, sizeof tw_trap_log);
    uint64_t saved = tbw(THREAD_BLOCK_STACK_LIMIT_OFFSET);
    lisp_call_result got;
    if (from_lisp) {
      got = call(fn(TW_RANGE(tw_trap_overflow_call), {target}), {make_fixnum(1)});
    } else {
      tbw(THREAD_BLOCK_STACK_LIMIT_OFFSET) = ~uint64_t{0} >> 1;
      got = call(target, {make_fixnum(1)});
    }
    uint64_t limit = tbw(THREAD_BLOCK_STACK_LIMIT_OFFSET);
    tbw(THREAD_BLOCK_STACK_LIMIT_OFFSET) = saved;
    EXPECT_EQ(got.values[0], make_fixnum(99));
    EXPECT_EQ(calls(), 2u) << "the signal function, then the target";
    EXPECT_EQ(tw_trap_log[1], make_fixnum(1)) << "the target's own argument, last";
    EXPECT_EQ(tw.resume_sp - limit, 0xA000u);
    EXPECT_EQ(tw.frame_flag == nil_, from_lisp);
  }
}

// Faults on a thread without a thread block (and faults of native code)
// are passed on: here to the catch guard behind the analysis, once.
TEST_F(Traps, FaultsWithoutAThreadBlockArePassedOn) {
  long before = platform_guard_catches();
  bool returned = true;
  std::thread t([&] {
    returned = platform_catch_all([] {
      volatile int* p = nullptr;
      *p = 1;
    });
  });
  t.join();
  EXPECT_FALSE(returned);
  EXPECT_EQ(platform_guard_catches(), before + 1);
}

// Debian's stacks do not execute: the probe's call returns through the
// analysis and records it.
TEST_F(Traps, ExecutionProbeOnANonExecutableStack) {
  int32_t* disallow = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(tw::kernel_symbol("disallow_mapping")));
  int32_t* dep = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(tw::kernel_symbol("dep_style_pll")));
  probe_stack_execution();
  EXPECT_EQ(*disallow, 1);
  EXPECT_EQ(*dep, 1);
  EXPECT_EQ(*reinterpret_cast<const int32_t*>(tw::kernel_symbol("probing_stack_execution")), 0);
}

// On a stack that executes, the probe's return instruction runs: 0/0 (in a
// child, which starts from cleared flags: the kernel never clears them).
TEST_F(Traps, ExecutionProbeOnAnExecutableStack) {
  EXPECT_EXIT(
      {
        int32_t* disallow = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(tw::kernel_symbol("disallow_mapping")));
        int32_t* dep = reinterpret_cast<int32_t*>(const_cast<uint8_t*>(tw::kernel_symbol("dep_style_pll")));
        *disallow = *dep = 0;
        constexpr size_t kStack = 1 << 20;
        void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack, kStack);
        pthread_t th;
        pthread_create(&th, &attr, [](void*) -> void* {
          probe_stack_execution();
          return nullptr;
        }, nullptr);
        pthread_join(th, nullptr);
        _exit(*disallow * 2 + *dep);
      },
      testing::ExitedWithCode(0), "");
}

// A null dereference in a native call (heap released) reaches the
// synchronous-signal function through handle_sig_from_c with class 11; its
// throw leaves the native code, and the thread is as the catch left it.
lisp_obj null_deref(lisp_obj, uint64_t) { return *static_cast<volatile lisp_obj*>(nullptr); }

TEST_F(Traps, NativeNullDereferenceReachesTheSignalFunction) {
  uint64_t clink = tbw(THREAD_BLOCK_CLINK_OFFSET);
  lisp_call_result got = run(w_->native_relay(null_deref, true), nil_);
  EXPECT_EQ(got.values[0], make_fixnum(11));
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(arg(1), w_->t());
  EXPECT_EQ(tbw(THREAD_BLOCK_CLINK_OFFSET), clink);
  EXPECT_EQ(tbw(THREAD_BLOCK_GCSTATE_OFFSET), uint64_t(GCSTATE_FOREIGN));
}

// When the signal function returns, the native code resumes exactly where it
// faulted, its red zone intact: here the function makes the page readable.
void* g_page = nullptr;
lisp_obj open_page(lisp_obj, uint64_t) {
  mprotect(g_page, 0x1000, PROT_READ | PROT_WRITE);
  static_cast<uint64_t*>(g_page)[0] = 0x5a5a;
  return nilval;
}
lisp_obj load_page(lisp_obj, uint64_t) { return make_fixnum(int64_t(tw_redzone_load(static_cast<uint64_t*>(g_page)))); }

TEST_F(Traps, NativeCodeResumesExactlyWhenTheSignalFunctionReturns) {
  g_page = mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(g_page, MAP_FAILED);
  w_->set_function(w_->cell(GC_SYNCHRONOUS_SIGNAL_SYMBOL), w_->native_relay(open_page, true));
  lisp_call_result got = run(w_->native_relay(load_page, true), nil_);
  munmap(g_page, 0x1000);
  EXPECT_EQ(got.values[0], make_fixnum(0x5a5a));
}

// 0x3F over `4C 89 74 24 08`: the analysis does the replaced store first
// and the breakpoint function gets the function; when that function puts
// the instruction's byte back, the code resumes at it.
uint8_t* g_breakpoint = nullptr;
lisp_obj g_breakpoint_function = 0;
lisp_obj remove_breakpoint(lisp_obj f, uint64_t) {
  g_breakpoint_function = f;
  *g_breakpoint = 0x4C;
  return nilval;
}

TEST_F(Traps, BreakpointOverTheStoreOfR14) {
  constexpr unsigned kBreakpointFunctionCell = 0x1b1;
  save_cell(kBreakpointFunctionCell);
  w_->cell(kBreakpointFunctionCell) = w_->symbol(w_->native_relay(remove_breakpoint, true));
  lisp_obj f = heap_fn(TW_RANGE(tw_trap_breakpoint));
  g_breakpoint = reinterpret_cast<uint8_t*>(object_words(f)[1]);
  while (*g_breakpoint != 0x3F) ++g_breakpoint;
  lisp_call_result got = call(f, {nil_});
  EXPECT_EQ(got.values[0], f) << "word 1 holds the function";
  EXPECT_EQ(g_breakpoint_function, f);
  EXPECT_EQ(*g_breakpoint, 0x4C);
}

// Debug and stress builds end on a fault in the kernel's own C++ code; the
// range they test is the kernel library's code outside the runtime range.
TEST_F(Traps, KernelTextIsTheLibrarysCodeOutsideTheRuntimeRange) {
  EXPECT_TRUE(trap::in_kernel_text(reinterpret_cast<uint64_t>(&trap::find_kernel_text)));
  EXPECT_TRUE(trap::in_kernel_text(reinterpret_cast<uint64_t>(tw::kernel_symbol("zyl_analyze_exception"))));
  EXPECT_FALSE(trap::in_kernel_text(reinterpret_cast<uint64_t>(tw::kernel_symbol("qcar"))));
  EXPECT_FALSE(trap::in_kernel_text(reinterpret_cast<uint64_t>(&tw_redzone_load)));
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

// Nested traps: a trap inside the Lisp call of another trap's handler, or of
// a native fault's signal function, resumes its own code, and the outer one
// then resumes where it trapped, each with its registers.
int g_depth = 0;
lisp_obj g_inner = 0;       // a symbol whose function traps 0x16 (tw_trap_unbound)
lisp_obj g_inner_sym = 0;   // the unbound symbol it is given
lisp_obj g_inner_result = 0;

lisp_obj call_inner() {
  lisp_obj a = g_inner_sym;
  return zyl_call_lisp(g_inner, 1, &a, nullptr);
}
lisp_obj nested_error(lisp_obj, uint64_t) {
  lisp_obj v = make_fixnum(55);
  if (++g_depth == 1) {
    g_inner_result = call_inner();
    v = make_fixnum(77);
  }
  --g_depth;
  return v;
}

TEST_F(Traps, ATrapInsideAHandlersLispCallResumesBothLevels) {
  w_->reset_internal_errors(nil_);
  g_inner = w_->symbol();
  w_->set_function(g_inner, heap_fn(TW_RANGE(tw_trap_unbound)));
  g_inner_sym = w_->symbol();
  g_depth = 0;
  g_inner_result = 0;
  w_->set_function(w_->cell(INTERNAL_ERROR_SYMBOL_CELL), w_->native_relay(nested_error, true));
  lisp_call_result got = run(heap_fn(TW_RANGE(tw_trap_unbound)), w_->symbol());
  EXPECT_EQ(g_inner_result, make_fixnum(55)) << "fixnum -1: the inner code lost a register";
  EXPECT_EQ(got.values[0], make_fixnum(77)) << "fixnum -1: the outer code lost a register";
}

lisp_obj open_page_after_a_trap(lisp_obj, uint64_t) {
  g_inner_result = call_inner();  // writes the thread block's trap words
  mprotect(g_page, 0x1000, PROT_READ | PROT_WRITE);
  static_cast<uint64_t*>(g_page)[0] = 0x6b6b;
  return nilval;
}

TEST_F(Traps, ANativeFaultResumesExactlyAfterATrapInItsSignalFunction) {
  reply_from(INTERNAL_ERROR_SYMBOL_CELL, make_fixnum(55));
  g_inner = w_->symbol();
  w_->set_function(g_inner, heap_fn(TW_RANGE(tw_trap_unbound)));
  g_inner_sym = w_->symbol();
  g_inner_result = 0;
  g_page = mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(g_page, MAP_FAILED);
  w_->set_function(w_->cell(GC_SYNCHRONOUS_SIGNAL_SYMBOL), w_->native_relay(open_page_after_a_trap, true));
  lisp_call_result got = run(w_->native_relay(load_page, true), nil_);
  munmap(g_page, 0x1000);
  EXPECT_EQ(g_inner_result, make_fixnum(55));
  EXPECT_EQ(got.values[0], make_fixnum(0x6b6b));
}

// A collection inside a handler's Lisp call moves a new-space object that
// the trapped code holds in a register: the interrupt frame's saved copy is
// updated, and the code resumes with the object's new address.
lisp_obj collect_in_handler(lisp_obj, uint64_t) {
  tw::AllocWorld::get().collect_now();
  return make_fixnum(1);
}

// In a child of its own: the world's heap is verified word by word at the
// collection, and objects other cases hand-build there are not all of a
// collectable type.
TEST_F(Traps, ACollectionInsideAHandlerUpdatesTheSavedRegisters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: this case alone
  EXPECT_EXIT(
      {
        w_->reset_internal_errors(nil_);
        w_->set_function(w_->cell(INTERNAL_ERROR_SYMBOL_CELL), w_->native_relay(collect_in_handler, true));
        lisp_obj f = heap_fn(TW_RANGE(tw_trap_keep));
        lisp_obj c = tw::call(w_->entry_relay(0), {make_fixnum(7), make_fixnum(8)}).values[0];
        if (!consp(c) || c < GsNewFence) _exit(2);
        uint64_t before = aw_->collections();
        lisp_obj moved = run(f, c).values[0];
        if (aw_->collections() != before + 1) _exit(3);
        if (!consp(moved) || moved == c) _exit(4);  // the saved register names the vacated copy
        auto* words = reinterpret_cast<uint64_t*>(moved - 0x11);
        _exit(words[0] == make_fixnum(7) && words[1] == make_fixnum(8) ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

// A fault inside a leaf routine (heap held, no record of its own) goes
// through handle_sig_from_c_leaf: the signal function's Lisp call sees the
// leaf's record as the newest and c_leaf nil; a collection there walks the
// Lisp stack through that record and moves the new-space objects; the load
// then resumes exactly, in the leaf state it was in, and the Lisp caller
// returns through its catch.
struct {
  uint64_t record_seen, c_leaf_seen, record;
  bool resumed_in_leaf;
} g_leaf;

lisp_obj open_page_collecting(lisp_obj, uint64_t block) {
  threadctl* r = threadctl_from_block(block);
  g_leaf.record_seen = reinterpret_cast<c_call_record*>(r->clink)->previous;  // below this relay's own
  g_leaf.c_leaf_seen = r->c_leaf;
  tw::AllocWorld::get().collect_now();
  mprotect(g_page, 0x1000, PROT_READ | PROT_WRITE);
  static_cast<uint64_t*>(g_page)[0] = 0x7c7c;
  return nilval;
}

lisp_obj load_page_in_leaf(lisp_obj, uint64_t block) {
  leaf_test::leaf_state leaf(block);
  g_leaf.record = leaf.record();
  uint64_t v = tw_redzone_load(static_cast<uint64_t*>(g_page));
  g_leaf.resumed_in_leaf = leaf.intact();
  return make_fixnum(int64_t(v));
}

TEST_F(Traps, ANativeFaultInALeafRoutineTakesTheLeafFormAndSurvivesACollection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the heap is verified
  EXPECT_EXIT(
      {
        g_page = mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (g_page == MAP_FAILED) _exit(1);
        w_->set_function(w_->cell(GC_SYNCHRONOUS_SIGNAL_SYMBOL), w_->native_relay(open_page_collecting, true));
        lisp_obj c = tw::call(w_->entry_relay(0), {make_fixnum(3), make_fixnum(4)}).values[0];
        if (!consp(c) || c < GsNewFence) _exit(2);
        const lisp_obj before_c = c;
        aw_->add_root(&c);
        lisp_obj leaf_fn = w_->native_relay(load_page_in_leaf, false);
        const uint64_t collections = aw_->collections();
        const uint64_t clink = tbw(THREAD_BLOCK_CLINK_OFFSET);
        lisp_call_result got = run(leaf_fn, nil_);
        aw_->remove_root(&c);
        if (got.values[0] != make_fixnum(0x7c7c)) _exit(3);  // -1: the red zone changed
        if (aw_->collections() != collections + 1) _exit(4);
        if (g_leaf.record_seen != g_leaf.record) _exit(5);
        if (g_leaf.c_leaf_seen != nil_) _exit(6);
        if (!g_leaf.resumed_in_leaf) _exit(7);
        if (tbw(THREAD_BLOCK_CLINK_OFFSET) != clink) _exit(8);
        if (c == before_c || !consp(c)) _exit(9);
        auto* words = reinterpret_cast<uint64_t*>(c - 0x11);
        if (words[0] != make_fixnum(3) || words[1] != make_fixnum(4)) _exit(10);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace control_test
