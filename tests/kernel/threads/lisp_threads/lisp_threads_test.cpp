// Lisp threads of the test world: thread_operation from code vectors starts
// them, their polls trap into the interrupt frame, collections stop them
// there, and every way out frees their records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../stop/stop_fixture.h"
#include "kernel/calls/frames.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "tools/testworld/testworld.h"
#include "platform/catch_guard.h"

using namespace lisp;
using namespace stw;

namespace {

constexpr unsigned kThreadOperation = 213;

struct counters {
  std::atomic<int> interrupts{0};
  std::atomic<int> scavenges{0};
  std::atomic<int> lisp_thread_stopped{0};
  threadctl* watched = nullptr;
} c_;

lisp_obj count_interrupt(lisp_obj, uint64_t) {
  c_.interrupts++;
  return nilval;
}
lisp_obj count_then_exit_if_killed(lisp_obj, uint64_t block) {
  c_.interrupts++;
  check_for_thread_exit(threadctl_from_block(block));
  return nilval;
}
lisp_obj exit_if_killed(lisp_obj, uint64_t block) {
  check_for_thread_exit(threadctl_from_block(block));
  return nilval;
}
void scavenge_double(uint64_t) {
  c_.scavenges++;
  if (!c_.watched) return;
  int64_t s = state(c_.watched).load();  // stopped at its safepoint, on either side of its wait
  if (s == GCSTATE_BLOCKED_BY_GC || s == GCSTATE_BESIDE_GC) c_.lisp_thread_stopped++;
}

// The lists as the registry's writers leave them: a thread that has just
// ended may still be moving its record.
int chains_error() {
  grab_registry_mutex();
  int e = threadctl_chains_error(nullptr);
  release_registry_mutex();
  return e;
}

bool active(threadctl* r) {
  for (threadctl* a = threadctl_active; a; a = a->registry_link)
    if (a == r) return true;
  return false;
}

class LispThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World& w = tw::World::get();
    setup_process_registry(false);
    set_tls_thread(int64_t(w.cell(GC_TLS_OFFSET)), w.thread_block());
    static const gc_collector_hooks hooks{scavenge_double, nullptr, nullptr, nullptr, nullptr, nullptr};
    set_gc_collector_hooks(&hooks);
    c_.interrupts = c_.scavenges = c_.lisp_thread_stopped = 0;
    c_.watched = nullptr;
    op_ = w.entry_relay(kThreadOperation);
    interrupt_fn_ = w.symbol(w.native_relay(count_interrupt, true));
    w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = interrupt_fn_;
    deferral_ = w.symbol();
    w.cell(GC_INTERRUPT_DEFERRAL_SYMBOL) = deferral_;
    set_deferred(false);
  }
  void TearDown() override { EXPECT_EQ(chains_error(), -1); }

  lisp_obj op(lisp_obj a, int64_t code, lisp_obj b) {
    return tw::call1(op_, {a, make_fixnum(code), b});
  }
  void set_deferred(bool on) {
    tw::World& w = tw::World::get();
    // Polls of running threads read it meanwhile.
    std::atomic_ref<uint64_t>(object_words(deferral_)[1]).store(on ? w.t() : w.nil(), std::memory_order_relaxed);
  }
  // Allocates, marks and starts a thread whose start function is fn. The
  // start cell is read by threads started before: it is written only when
  // fn changes, and then no earlier thread of the test runs any more.
  threadctl* start(lisp_obj fn) {
    tw::World& w = tw::World::get();
    if (fn != start_fn_) {
      start_fn_ = fn;
      w.cell(GC_THREAD_START_SYMBOL) = w.symbol(fn);
    }
    lisp_obj th = op(w.nil(), 11, w.nil());
    EXPECT_NE(th, w.nil());
    op(th, 42, w.nil());
    EXPECT_EQ(op(th, 0, w.nil()), w.nil());
    return threadctl_from_object(th);
  }
  lisp_obj poll_loop(int64_t n, int64_t* progress) {
    return tw::World::get().function(TW_RANGE(tw_poll_loop),
                                     {make_fixnum(n), reinterpret_cast<uint64_t>(progress)});
  }

  lisp_obj op_ = 0, interrupt_fn_ = 0, deferral_ = 0, start_fn_ = 0;
};

// Codes 11, 42 and 0 from a code vector: the thread runs its start function
// and ends; its record is freed. A second start gives -2.
TEST_F(LispThreads, StartedFromLispItRunsEndsAndIsFreed) {
  tw::World& w = tw::World::get();
  alignas(8) static int64_t progress = 0;
  progress = 0;  // again in each run in the process
  w.cell(GC_THREAD_START_SYMBOL) = w.symbol(poll_loop(1000, &progress));
  lisp_obj th = op(w.nil(), 11, w.nil());
  threadctl* r = threadctl_from_object(th);
  EXPECT_EQ(r->run_state, RUN_STATE_ALLOCATED);
  EXPECT_EQ(r->type_symbol, w.cell(GC_THREAD_SYMBOL));
  ASSERT_TRUE(otherp(r->bindstack));
  EXPECT_EQ(object_words(r->bindstack)[3], uint64_t(make_fixnum(r->thread_index + 1)));
  op(th, 42, w.nil());
  EXPECT_EQ(r->lisp_os_id, w.t());
  std::atomic_ref<int64_t> rs(r->run_state);
  ASSERT_EQ(op(th, 0, w.nil()), w.nil());
  EXPECT_EQ(op(th, 0, w.nil()), make_fixnum(-2)) << "a second start is refused";
  ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
  EXPECT_EQ(progress, int64_t(make_fixnum(1000)));
  grab_registry_mutex();
  EXPECT_FALSE(active(r));
  release_registry_mutex();
  EXPECT_EQ(r->bindstack, w.nil());
}

// An OS refusal gives the error number and leaves the thread ready to start
// again; code 13 frees only a thread that will not run.
TEST_F(LispThreads, ARefusedStartCanBeRetried) {
  tw::World& w = tw::World::get();
  alignas(8) static int64_t progress = 0;
  progress = 0;  // again in each run in the process
  w.cell(GC_THREAD_START_SYMBOL) = w.symbol(poll_loop(10, &progress));
  lisp_obj th = op(w.nil(), 11, w.nil());
  threadctl* r = threadctl_from_object(th);
  op(th, 42, w.nil());
  r->stack_size = make_fixnum(int64_t(1) << 46);  // no stack of that size
  lisp_obj e = op(th, 0, w.nil());
  ASSERT_TRUE(fixnump(e));
  EXPECT_GT(fixnum_value(e), 0);
  EXPECT_EQ(r->run_state, RUN_STATE_ALLOCATED);
  r->stack_size = make_fixnum(0);
  ASSERT_EQ(op(th, 0, w.nil()), w.nil());
  std::atomic_ref<int64_t> rs(r->run_state);
  ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
  EXPECT_EQ(progress, int64_t(make_fixnum(10)));

  // A fresh thread never started: code 13 frees it; a freed one is left.
  lisp_obj again = op(w.nil(), 11, w.nil());
  op(again, 13, w.nil());
  EXPECT_EQ(threadctl_from_object(again)->run_state, RUN_STATE_FREE);
  op(again, 13, w.nil());
  EXPECT_EQ(chains_error(), -1);
}

// A looping Lisp thread gets interrupt word -1; its poll traps, the
// interrupt frame keeps every register, and the interrupt function runs.
TEST_F(LispThreads, APollTrapRunsTheInterruptFunctionAndResumesIntact) {
  tw::World& w = tw::World::get();
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(count_then_exit_if_killed, true));
  alignas(8) static int64_t progress = 0;
  progress = 0;  // again in each run in the process
  const long caught = platform_guard_catches();  // earlier cases' faults
  threadctl* r = start(poll_loop(int64_t(1) << 40, &progress));
  std::atomic_ref<int64_t> p(progress);
  ASSERT_TRUE(eventually([&] { return p.load() != 0; }));
  for (int i = 1; i <= 50; ++i) {
    int64_t before = p.load();
    smp_interrupt_thread(thread_object_of(r), 0);
    ASSERT_TRUE(eventually([&] { return c_.interrupts.load() >= i; }));
    // It goes on counting from where it was, every register intact.
    ASSERT_TRUE(eventually([&] { return p.load() > before + 800 || p.load() < 0; }));
    ASSERT_GT(p.load(), 0) << "fixnum -1: a register changed";
  }
  kill_os_thread(thread_object_of(r));
  smp_interrupt_thread(thread_object_of(r), 0);
  std::atomic_ref<int64_t> rs(r->run_state);
  ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
  EXPECT_EQ(platform_guard_catches(), caught);
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = interrupt_fn_;
}

// A collection stops a looping Lisp thread at its poll; with interrupts
// deferred it stops in process_sig without the interrupt function, and a
// deferred poll without a collection just resumes after the trap byte.
TEST_F(LispThreads, ACollectionStopsALoopAtItsPollDeferredOrNot) {
  tw::World& w = tw::World::get();
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(count_then_exit_if_killed, true));
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    set_deferred(deferred);
    c_.interrupts = c_.scavenges = c_.lisp_thread_stopped = 0;
    alignas(8) static int64_t progress;
    progress = 0;
    threadctl* r = start(poll_loop(int64_t(1) << 40, &progress));
    c_.watched = r;
    std::atomic_ref<int64_t> p(progress);
    ASSERT_TRUE(eventually([&] { return p.load() != 0; }));
    request_from_new_thread(2, 0);
    EXPECT_EQ(c_.scavenges.load(), 1);
    EXPECT_EQ(c_.lisp_thread_stopped.load(), 1);
    int64_t after = p.load();
    ASSERT_TRUE(eventually([&] { return p.load() > after; })) << "it goes on after the release";
    if (deferred) {
      EXPECT_EQ(c_.interrupts.load(), 0) << "stopped without the interrupt function";
      smp_interrupt_thread(thread_object_of(r), 0);
      ASSERT_TRUE(eventually([&] {
        return std::atomic_ref<uint64_t>(r->interrupt_word).load() == INTERRUPT_DEFERRED;
      })) << "a deferred poll resumes after the trap byte";
      after = p.load();
      ASSERT_TRUE(eventually([&] { return p.load() > after; }));
      EXPECT_EQ(c_.interrupts.load(), 0);
      set_deferred(false);
    }
    kill_os_thread(thread_object_of(r));
    smp_interrupt_thread(thread_object_of(r), 0);
    std::atomic_ref<int64_t> rs(r->run_state);
    ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
    EXPECT_GT(p.load(), 0) << "fixnum -1: a register changed";
    c_.watched = nullptr;
  }
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = interrupt_fn_;
}

// A killed thread leaves at its next safepoint through its base: its record
// is freed and later collections do not wait for it.
TEST_F(LispThreads, AKilledThreadEndsThroughItsBaseAndIsNotWaitedFor) {
  tw::World& w = tw::World::get();
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(exit_if_killed, true));
  alignas(8) static int64_t progress = 0;
  progress = 0;  // again in each run in the process
  threadctl* r = start(poll_loop(int64_t(1) << 40, &progress));
  std::atomic_ref<int64_t> p(progress);
  ASSERT_TRUE(eventually([&] { return p.load() != 0; }));
  op(thread_object_of(r), 12, w.nil());
  EXPECT_EQ(r->kill_requested, 1u);
  smp_interrupt_thread(thread_object_of(r), 0);
  std::atomic_ref<int64_t> rs(r->run_state);
  ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
  grab_registry_mutex();
  EXPECT_FALSE(active(r));
  release_registry_mutex();
  request_from_new_thread(2, 0);
  EXPECT_EQ(c_.scavenges.load(), 1);
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = interrupt_fn_;
}

}  // namespace

namespace {

struct stress_log {
  std::atomic<int> scavenges{0}, bad_state{0}, lisping{0};
  std::atomic<int> native_calls{0};
} s_;

void stress_scavenge(uint64_t) {
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    int64_t clink = std::atomic_ref<int64_t>(r->clink).load();
    if (clink == 0 || clink == -1) continue;
    int64_t v = state(r).load();
    if (v == GCSTATE_LISPING) s_.lisping++;
    if (v != GCSTATE_BLOCKED_BY_GC && v != GCSTATE_BESIDE_GC) s_.bad_state++;
  }
  s_.scavenges++;
}

lisp_obj native_step(lisp_obj, uint64_t) {
  s_.native_calls++;
  if (s_.native_calls % 16 == 0) std::this_thread::yield();
  return nilval;
}

// Eight mutators: Lisp threads looping in code vectors (poll, structure lock
// around a plain increment, native calls with the heap released) beside C++
// threads requesting collections. Every collection finds each thread that
// entered Lisp stopped; the lock loses no increment.
TEST_F(LispThreads, StressLispLoopsAndRequestersAgainstTheController) {
  tw::World& w = tw::World::get();
  static const gc_collector_hooks hooks{stress_scavenge, nullptr, nullptr, nullptr, nullptr, nullptr};
  set_gc_collector_hooks(&hooks);
  constexpr int kLisp = 4, kCpp = 4, kIterations = 300, kRounds = 3;
  uint64_t* sw = w.allocate(32);
  sw[0] = make_header(0x8f, 0, 3);
  sw[1] = sw[2] = sw[3] = w.nil();
  lisp_obj structure = tagged_reference(reinterpret_cast<uint64_t>(sw), TAG_OTHER);
  alignas(8) static int64_t shared = 0;
  shared = 0;  // again in each run in the process
  alignas(8) static int64_t progress;
  std::atomic<int> requests{0};
  const long caught = platform_guard_catches();  // earlier cases' faults
  for (int round = 0; round < kRounds; ++round) {
    std::vector<threadctl*> lisp;
    progress = 0;
    lisp_obj loop = w.function(
        TW_RANGE(tw_lock_loop),
        {make_fixnum(kIterations), reinterpret_cast<uint64_t>(&progress), structure,
         reinterpret_cast<uint64_t>(&shared), make_fixnum(int64_t(reinterpret_cast<uint64_t>(&native_step)))});
    for (int i = 0; i < kLisp; ++i) lisp.push_back(start(loop));
    std::vector<std::thread> cpp;
    for (int i = 0; i < kCpp; ++i)
      cpp.emplace_back([&, i] {
        mutator t;
        t.enter();
        for (int k = 0; k < 60; ++k) {
          t.poll();
          errno = 77;
          t.request(1, 16 * (i + 1));
          EXPECT_EQ(errno, 77);
          ++requests;
          t.native([] { std::this_thread::yield(); });
        }
        t.leave();
      });
    for (auto& th : cpp) th.join();
    for (threadctl* r : lisp) {
      std::atomic_ref<int64_t> rs(r->run_state);
      ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
    }
    EXPECT_EQ(progress, int64_t(make_fixnum(kLisp * kIterations)));
  }
  EXPECT_EQ(shared, int64_t(make_fixnum(kLisp * kIterations * kRounds))) << "the lock lost an increment";
  EXPECT_EQ(sw[3], w.nil()) << "the lock is free";
  EXPECT_GT(s_.scavenges.load(), 0);
  EXPECT_EQ(s_.bad_state.load(), 0);
  EXPECT_EQ(s_.lisping.load(), 0);
  EXPECT_EQ(requests.load(), kCpp * 60 * kRounds);
  EXPECT_EQ(platform_guard_catches(), caught) << "no fault contained";
  set_gc_collector_hooks(nullptr);
}

}  // namespace

namespace {

lisp_obj scramble_fp(lisp_obj, uint64_t) {
  // The Lisp world's own floating-point settings.
  uint32_t mxcsr = 0x1f80;
  __builtin_ia32_ldmxcsr(mxcsr);
  uint16_t cw = 0x037f;
  asm volatile("fldcw %0" : : "m"(cw));
  return nilval - 0x7e;
}

uint16_t x87_control() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

// A foreign thread keeps its MXCSR and x87 control word across a callback
// that changes both; its record is given back when it ends.
TEST_F(LispThreads, AnImmigrantKeepsItsFloatingPointControl) {
  tw::World& w = tw::World::get();
  w.cell(GC_THREAD_START_SYMBOL) =
      w.symbol(w.function(TW_RANGE(tw_native_loop),
                          {reinterpret_cast<uint64_t>(&scramble_fp), w.nil()}));
  std::atomic_ref<uint64_t>(scheduler_started).store(1);
  int32_t registered = zyl_thread_control.immigrant_count;
  threadctl* seen = nullptr;
  std::thread foreign([&] {
    __builtin_ia32_ldmxcsr(0x1f80 | 0x6000 | 0x40);  // round toward zero, denormals are zero
    uint16_t cw = 0x027f;                            // 53-bit precision
    asm volatile("fldcw %0" : : "m"(cw));
    threadctl* r = register_immigrant_thread();
    ASSERT_NE(r, nullptr);
    seen = r;
    EXPECT_EQ(r->run_state, RUN_STATE_IMMIGRANT_REGISTERED);
    EXPECT_EQ(r->immigrant_p, 1u);
    lisp_obj v = smp_immigrant_callback(r, 0, 0);
    EXPECT_EQ(v, w.t());
    EXPECT_EQ(__builtin_ia32_stmxcsr(), 0x1f80u | 0x6000u | 0x40u);
    EXPECT_EQ(x87_control(), 0x027f);
    EXPECT_EQ(r->run_state, RUN_STATE_IMMIGRANT_OUTSIDE);
    EXPECT_EQ(r->clink, 0);
  });
  foreign.join();
  EXPECT_EQ(zyl_thread_control.immigrant_count, registered + 1);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->run_state, RUN_STATE_FREE) << "an ended immigrant's record is marked and freed";
  EXPECT_EQ(seen->lisp_os_id, w.nil());
}

// Short-lived foreign threads: ten thousand register and call in; the
// records are reused, so the table never runs out.
TEST_F(LispThreads, TenThousandShortLivedImmigrantsRegister) {
  tw::World& w = tw::World::get();
  alignas(8) static int64_t progress = 0;
  progress = 0;  // again in each run in the process
  w.cell(GC_THREAD_START_SYMBOL) = w.symbol(poll_loop(1, &progress));
  std::atomic_ref<uint64_t>(scheduler_started).store(1);
  int32_t registered = zyl_thread_control.immigrant_count;
  std::atomic<int> failures{0};
#if defined(__SANITIZE_THREAD__)
  constexpr int kThreads = 1000;  // ThreadSanitizer makes each thread's start and end slow
#else
  constexpr int kThreads = 10000;
#endif
  constexpr int kBatch = 8;
  for (int done = 0; done < kThreads; done += kBatch) {
    std::vector<std::thread> batch;
    for (int i = 0; i < kBatch; ++i)
      batch.emplace_back([&] {
        threadctl* r = register_immigrant_thread();
        if (!r) {
          failures++;
          return;
        }
        smp_immigrant_callback(r, 0, 0);
      });
    for (auto& t : batch) t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zyl_thread_control.immigrant_count, registered + kThreads) << "counts registrations";
  EXPECT_LT(zyl_thread_control.thread_count, 200);
  EXPECT_EQ(chains_error(), -1);
}

}  // namespace

namespace {

int exit_done = 0;
lisp_obj call_thread_exit(lisp_obj, uint64_t) {
  zyl_thread_exit(0, &exit_done, 0);
  return nilval;
}
lisp_obj fault(lisp_obj, uint64_t) {
  *static_cast<volatile int*>(nullptr) = 1;
  return nilval;
}

// zyl_thread_exit on a Lisp thread and a fault nobody handles both end the
// thread through its base: off the active list, heap state foreign, record
// freed (they used to leave the record active, or abort on the gc state).
TEST_F(LispThreads, EveryWayOutPassesTheExitBookkeeping) {
  tw::World& w = tw::World::get();
  long caught = platform_guard_catches();
  for (auto fn : {call_thread_exit, fault}) {
    threadctl* r = start(w.function(TW_RANGE(tw_native_loop), {reinterpret_cast<uint64_t>(fn), w.nil()}));
    std::atomic_ref<int64_t> rs(r->run_state);
    ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
    grab_registry_mutex();
    EXPECT_FALSE(active(r));
    release_registry_mutex();
    EXPECT_EQ(r->clink, 0);
  }
  EXPECT_EQ(exit_done, 1);
  EXPECT_EQ(platform_guard_catches(), caught + 1);
  request_from_new_thread(2, 0);
  EXPECT_EQ(c_.scavenges.load(), 1) << "nobody waits for the ended threads";
}

}  // namespace

namespace {

struct walk_log {
  threadctl* looper = nullptr;
  int walked = 0;
  uint64_t prelink = 1, scan = 1;
  size_t items = 0;
  bool saw_handler = false, saw_loop = false;
  uint64_t loop_function = 0;
} wl_;

void count_word(uint64_t*, void* cx) { ++*static_cast<int*>(cx); }

// In the stopped world: walk and scan the stack of the thread stopped at its
// poll, through its interrupt frame.
void walking_scavenge(uint64_t) {
  threadctl* r = wl_.looper;
  uint64_t tb = thread_block_of(r);
  wl_.prelink = prelink_thread_stack(tb, nilval);
  int words = 0;
  stack_scan_procs procs{count_word, count_word, nullptr, &words};
  wl_.scan = rs_scan_stackspace(tb, nilval, procs);
  stack_item items[64];
  walk_context cx{nilval, tb};
  wl_.items = walk_lisp_stack(cx, tb, items, 64);
  for (size_t i = 0; i < std::min<size_t>(wl_.items, 64); ++i) {
    if (items[i].kind == stack_item::lisp_frame && items[i].function == 0x4166) wl_.saw_handler = true;
    if (items[i].kind == stack_item::lisp_frame && items[i].function == wl_.loop_function) wl_.saw_loop = true;
  }
  wl_.walked++;
}

// The interrupt frame of a thread stopped at its poll is walked and scanned
// by the collector's stack walk: the handler's frame, then the interrupted
// loop's frame, down to the thread's base.
TEST_F(LispThreads, TheInterruptFrameIsWalkedByTheStackScan) {
  tw::World& w = tw::World::get();
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(count_then_exit_if_killed, true));
  static const gc_collector_hooks hooks{walking_scavenge, nullptr, nullptr, nullptr, nullptr, nullptr};
  set_gc_collector_hooks(&hooks);
  alignas(8) static int64_t progress = 0;
  progress = 0;  // again in each run in the process
  lisp_obj loop = poll_loop(int64_t(1) << 40, &progress);
  wl_ = walk_log{};  // noted afresh in each run in the process
  wl_.loop_function = loop;
  threadctl* r = start(loop);
  wl_.looper = r;
  std::atomic_ref<int64_t> p(progress);
  ASSERT_TRUE(eventually([&] { return p.load() != 0; }));
  request_from_new_thread(2, 0);
  EXPECT_EQ(wl_.walked, 1);
  EXPECT_EQ(wl_.prelink, 0u);
  EXPECT_EQ(wl_.scan, 0u);
  EXPECT_GT(wl_.items, 2u);
  EXPECT_TRUE(wl_.saw_handler) << "the handler's frame";
  EXPECT_TRUE(wl_.saw_loop) << "the interrupted loop's frame";
  kill_os_thread(thread_object_of(r));
  smp_interrupt_thread(thread_object_of(r), 0);
  std::atomic_ref<int64_t> rs(r->run_state);
  ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
  set_gc_collector_hooks(nullptr);
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = interrupt_fn_;
}

}  // namespace
