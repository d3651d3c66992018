// Lisp signals delivered to Lisp threads of the test world: console
// interrupts through signal_lisp on a frozen thread (queued, warned, then
// redirected into the urgent error), the safepoint request redirecting a
// thread that never polls, a thread stopped inside a platform wait owing the
// error to its next safepoint instead, gotsig, the socket event list, and
// thread operations 16, 25 and 28, and the alarm from Lisp code to signal 14.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "../stop/stop_fixture.h"
#include "internal_error_codes.h"
#include "kernel/os/lisp_alarm.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/os_locks.h"
#include "kernel/threads/signals.h"
#include "kernel/threads/thread_cells.h"
#include "tools/testworld/testworld.h"
#include "../leaf_state.h"
#include "../sync/sync_fixture.h"
#include "delivery_fixture.h"

using namespace lisp;
using namespace stw;
using namespace delivery_test;

// ThreadSanitizer takes a signal at its own safe points and hands the
// handler a context of its own: a thread spinning without calls is never
// stopped, a context the handler redirects never reaches the thread, and
// a thread asleep in a wait may take the interrupts only after it.
#if defined(ZYL_SANITIZE_thread)
#define SKIP_REDIRECTS_UNDER_TSAN() \
  GTEST_SKIP() << "ThreadSanitizer cannot deliver a redirected context to the thread"
#else
#define SKIP_REDIRECTS_UNDER_TSAN() (void)0
#endif

extern "C" {
int watch_for_socket_activity(int64_t fd, int for_write);
intptr_t win_watchfor(intptr_t fd, intptr_t thread);
}

namespace {

// A native function that waits in a system call outside the kernel until
// told to stop, then ends the loop calling it.
std::atomic<bool> stop_native{false};
std::atomic<bool> in_native{false};
std::atomic<int64_t> gcstate_in_error{-1};
lisp_obj wait_natively(lisp_obj, uint64_t) {
  in_native = true;
  while (!stop_native.load()) poll(nullptr, 0, 2);
  return make_fixnum(1);
}
threadctl* g_target = nullptr;
// Runs on the target thread: the count is published last.
lisp_obj urgent_error(lisp_obj code, uint64_t) {
  std::atomic_ref<uint64_t>(tw_ie_log[2]).store(code, std::memory_order_relaxed);
  gcstate_in_error = std::atomic_ref<int64_t>(g_target->gcstate).load();
  std::atomic_ref<uint64_t>(tw_ie_log[0]).fetch_add(1, std::memory_order_release);
  return nilval;
}

// Console interrupts to a thread blocked in a native wait: two queue
// quietly, the third and fourth warn, the fifth empties the queue and sends
// the thread into urgent_interrupt_from_c, which takes the heap back and
// raises internal error 20; when that returns, the native wait resumes as
// it was.
TEST_F(Delivery, TheFifthConsoleInterruptRedirectsANativeWaitIntoTheUrgentError) {
  tw::World& w = tw::World::get();
  lisp_obj recorder = w.cell(INTERNAL_ERROR_SYMBOL_CELL);
  w.cell(INTERNAL_ERROR_SYMBOL_CELL) = w.symbol(w.native_relay(urgent_error, false));
  stop_native = false;
  in_native = false;
  threadctl* r = start(w.function(TW_RANGE(tw_native_loop), {reinterpret_cast<uint64_t>(&wait_natively), w.nil()}));
  g_target = r;
  ASSERT_TRUE(eventually([] { return in_native.load(); }));
  struct step {
    int queued_after;
    bool warns;
  };
  for (step s : {step{1, false}, step{2, false}, step{3, true}, step{4, true}, step{0, false}}) {
    stderr_capture err;
    signal_lisp(2);
    std::string text = err.take();
    EXPECT_EQ(lsignal_get_signal_count(2), s.queued_after);
    EXPECT_EQ(text.find("Warning: lisp has received") != std::string::npos, s.warns) << text;
  }
  std::atomic_ref<uint64_t> errors(tw_ie_log[0]);
  ASSERT_TRUE(eventually([&] { return errors.load(std::memory_order_acquire) >= 1; }));
  EXPECT_EQ(errors.load(), 1u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_URGENT_INTERRUPT));
  EXPECT_EQ(gcstate_in_error.load(), GCSTATE_LISPING) << "the heap is taken back for the error";
  stop_native = true;
  await_end(r);
  w.cell(INTERNAL_ERROR_SYMBOL_CELL) = recorder;
}

// A thread stopped inside a platform wait is not redirected (its waiter is
// linked in the event's list): the fifth interrupt wakes it, its wait ends
// by its own steps, and the urgent error is raised at its next safepoint.
std::atomic<int> wait_calls{0};
std::atomic<bool> released{false};
std::atomic<int> waits_entered{0};  // counted once released was seen false
lisp_obj wait_on_wakeup(lisp_obj, uint64_t block) {
  if (wait_calls++ > 0) return make_fixnum(1);
  do {
    waits_entered++;
    WaitForSingleObject(threadctl_from_block(block)->lockid, INFINITE);
  } while (!released.load());
  return nilval;  // polls before the next call
}
// Whether the thread sits inside the platform wait, as signal_lisp sees it.
bool inside_platform_wait(threadctl* r) {
  if (SuspendThread(r->thread_handle) == DWORD(-1)) return false;
  bool in = platform_suspended_in_wait(r->thread_handle);
  ResumeThread(r->thread_handle);
  return in;
}

TEST_F(Delivery, AThreadInAPlatformWaitOwesTheUrgentErrorToItsNextSafepoint) {
  SKIP_REDIRECTS_UNDER_TSAN();
  tw::World& w = tw::World::get();
  // The overseer asks a thread to take signals left queued by posting the
  // same wake-up event: one such post after released would end the wait
  // before the fifth interrupt. Quiet it here.
  std::atomic_ref<int64_t> overseer(signal_dispatch_overseer_active);
  struct restore {
    std::atomic_ref<int64_t>& a;
    int64_t v;
    ~restore() { a.store(v); }
  } keep{overseer, overseer.exchange(0)};
  wait_calls = 0;
  released = false;
  waits_entered = 0;
  threadctl* r = start(w.function(TW_RANGE(tw_native_loop), {reinterpret_cast<uint64_t>(&wait_on_wakeup), w.nil()}));
  for (int i = 0; i < 5; ++i) {
    // Woken by every interrupt so far, it has seen released false and is
    // back inside the wait: only the fifth may let it go.
    ASSERT_TRUE(eventually([&] { return waits_entered.load() == i + 1 && inside_platform_wait(r); }))
        << "before interrupt " << i << ": waits entered " << waits_entered.load() << ", inside the wait "
        << inside_platform_wait(r) << ", queued " << lsignal_get_signal_count(2);
    if (i == 4) released = true;
    stderr_capture err;
    signal_lisp(2);
    err.take();
  }
  await_end(r);
  EXPECT_EQ(tw_ie_log[0], 1u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_URGENT_INTERRUPT));
  EXPECT_EQ(tw_ie_log[3], w.nil()) << "not continuable";
  EXPECT_EQ(tw_ie_log[4], make_fixnum(5));
  EXPECT_EQ(wait_calls.load(), 2);
}

// A safepoint request (-2) to a thread spinning in heap code without polls
// redirects it to urgent_safepoint: the interrupt function runs and the loop
// goes on with every register, the flags and xmm2 intact.
TEST_F(Delivery, ASafepointRequestRedirectsASpinningThreadAndResumesItIntact) {
  SKIP_REDIRECTS_UNDER_TSAN();
  tw::World& w = tw::World::get();
  alignas(8) static int64_t progress;
  const int64_t n = kSpinSteps;
  threadctl* r = start_spin(&progress);
  std::atomic_ref<int64_t> p(progress);
  ASSERT_TRUE(eventually([&] { return p.load() != 0; }));
  for (int i = 1; i <= 20; ++i) {
    // Stopped on its way back from the last one (kernel code), it is only
    // asked, and a loop without polls never answers: ask again.
    for (int attempt = 0; attempt < 100 && interrupts.load() < i; ++attempt) {
      CONTEXT c{};
      threadctl* frozen = freeze_for_interrupt(&c);
      ASSERT_EQ(frozen, r);
      EXPECT_EQ(gotsig_agent(-2, r, &c), 1);
      release_to_interrupt(&c, r);
      for (int k = 0; k < 50 && interrupts.load() < i; ++k) Sleep(1);
    }
    ASSERT_GE(interrupts.load(), i);
    ASSERT_GT(p.load(), 0) << "fixnum -1: a register changed";
  }
  EXPECT_GT(op(thread_object_of(r), 28, w.nil()), make_fixnum(0)) << "code 28: it has used processor time";
  ASSERT_TRUE(eventually([&] { return p.load() == make_fixnum(n) || p.load() < 0; }));
  EXPECT_EQ(p.load(), make_fixnum(n));
  await_end(r);
}

// gotsig: 0 does nothing, -2 queues once and sets the caller's interrupt
// word to 1, any other number without a context is queued.
TEST_F(Delivery, GotsigQueuesAndAsksTheCallingThread) {
  threadctl* me = threadctl_from_block(tw::World::get().thread_block());
  std::atomic_ref<uint64_t> word(me->interrupt_word);
  word.store(0);
  gotsig(0, nullptr, nullptr);
  EXPECT_EQ(lsignal_count(), 0);
  gotsig(-2, nullptr, nullptr);
  gotsig(-2, nullptr, nullptr);
  EXPECT_EQ(lsignal_get_signal_count(-2), 1);
  EXPECT_EQ(word.load(), 1u);
  gotsig(14, nullptr, nullptr);
  setsig(7);
  schedule_post_gc();
  EXPECT_EQ(lsignal_dequeue(), -2);
  EXPECT_EQ(lsignal_dequeue(), 14);
  EXPECT_EQ(lsignal_dequeue(), 7);
  EXPECT_EQ(lsignal_dequeue(), -1);
  word.store(0);
}

// The socket event list: a thread that is not registered has none (-1, and
// nothing written anywhere); -1 empties the caller's; a descriptor that is
// not a socket is refused and leaves it as it was.
TEST_F(Delivery, WatchForSocketActivityNeedsARegisteredThreadAndASocket) {
  int unregistered = 0;
  std::thread([&] { unregistered = watch_for_socket_activity(3, 0); }).join();
  EXPECT_EQ(unregistered, -1);
  threadctl* me = threadctl_from_block(tw::World::get().thread_block());
  me->socket_event_count = 2;
  EXPECT_EQ(watch_for_socket_activity(-1, 0), 0);
  EXPECT_EQ(me->socket_event_count, 0);
  EXPECT_EQ(watch_for_socket_activity(1, 1), -1);
  EXPECT_EQ(me->socket_event_count, 0);
}

// Code 16 records a general wait: the wait function and arguments, kind 2,
// the interrupt deferral cleared. Code 25 starts a native thread on a start
// address and gives 0.
std::atomic<int> native_started{0};
uint32_t native_start(void* argument) {
  native_started = int(reinterpret_cast<intptr_t>(argument));
  return 0;
}

TEST_F(Delivery, GeneralWaitsAreRecordedAndNativeTestThreadsStart) {
  tw::World& w = tw::World::get();
  threadctl* me = threadctl_from_block(w.thread_block());
  lisp_obj deferral = w.cell(GC_INTERRUPT_DEFERRAL_SYMBOL);
  object_words(deferral)[1] = w.t();
  lisp_obj fn = w.symbol(), args = w.list({make_fixnum(1)});
  EXPECT_EQ(op(fn, 16, args), w.nil());
  EXPECT_EQ(me->wait_function, fn);
  EXPECT_EQ(me->wait_arguments, args);
  EXPECT_EQ(me->wait_kind, 2);
  EXPECT_EQ(object_words(deferral)[1], w.nil());
  me->wait_function = me->wait_arguments = w.nil();
  native_started = 0;
  EXPECT_EQ(op(make_fixnum(int64_t(reinterpret_cast<uintptr_t>(&native_start))), 25, make_fixnum(42)),
            make_fixnum(0));
  ASSERT_TRUE(eventually([] { return native_started.load() == 42; }));
}

}  // namespace

namespace {

// get_signal (runtime entry 45) takes the oldest queued signal as a fixnum,
// 0 when none, and sets the signal poll word to 100000 either way;
// mpwatchfor (114) with -10000 empties the caller's watch lists.
TEST_F(Delivery, GetSignalAndMpwatchforFromLispCode) {
  tw::World& w = tw::World::get();
  threadctl* me = threadctl_from_block(w.thread_block());
  uint64_t* poll_word = me->signal_poll_address ? me->signal_poll_address : &me->signal_poll_word;
  lisp_obj get_signal = w.entry_relay(45);
  *poll_word = 0;
  EXPECT_EQ(tw::call1(get_signal, {}), make_fixnum(0));
  EXPECT_EQ(*poll_word, 100000u);
  setsig(9);
  setsig(3);
  *poll_word = 0;
  EXPECT_EQ(tw::call1(get_signal, {}), make_fixnum(9));
  EXPECT_EQ(tw::call1(get_signal, {}), make_fixnum(3));
  EXPECT_EQ(*poll_word, 100000u);
  // mpwatchfor goes through the launcher's record, bound here as the
  // launcher binds it.
  static redir_record record{};
  record.win_watchfor = win_watchfor;
  redir_record* saved = redir;
  setup_redir(&record);
  me->event_watch_count = 3;
  me->socket_event_count = 2;
  EXPECT_EQ(tw::call1(w.entry_relay(114), {make_fixnum(-10000)}), make_fixnum(0));
  EXPECT_EQ(me->event_watch_count, 0);
  EXPECT_EQ(me->socket_event_count, 0);
  setup_redir(saved);
}

// An alarm wakes the thread chosen for it (its wake-up event is set); with
// no context nothing is redirected.
TEST_F(Delivery, TheAlarmWakesItsChosenThread) {
  threadctl* me = threadctl_from_block(tw::World::get().thread_block());
  if (!me->lockid) me->lockid = allocate_os_lock(1);
  WaitForSingleObject(me->lockid, 0);  // not signalled to begin with
  smp_sigalrm_handler = me;
  smpgotsig14(14, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(me->lockid, 0), WAIT_OBJECT_0);
  smp_sigalrm_handler = nullptr;
  smpgotsig14(14, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(me->lockid, 0), DWORD(WAIT_TIMEOUT));
}

// The alarm end to end: Lisp code sets it up (entry 112, which records the
// Lisp thread in the redirection record) and arms it for 20 ms (entry 113);
// its expiry arrives as signal 14 through wake_lisp_thread, waking the
// thread chosen for the alarm and posting WM_USER to the Lisp thread.
TEST_F(Delivery, AnAlarmArmedFromLispCodeArrivesAsSignal14) {
  tw::World& w = tw::World::get();
  threadctl* me = threadctl_from_block(w.thread_block());
  if (!me->lockid) me->lockid = allocate_os_lock(1);
  WaitForSingleObject(me->lockid, 0);
  MSG msg;
  while (PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE)) {
  }
  static redir_record record{};
  redir_record* saved = redir;
  setup_redir(&record);
  smp_sigalrm_handler = me;
  EXPECT_EQ(tw::call1(w.entry_relay(112), {}), make_fixnum(1));
  EXPECT_EQ(record.lisp_thread_id, GetCurrentThreadId());
  uint64_t fired = zyl_timer_snapshot().fires;
  lisp_obj deadline = tw::call1(w.entry_relay(113), {make_fixnum(0), make_fixnum(20000), make_fixnum(0)});
  zyl_timer_control_record armed = zyl_timer_snapshot();
  EXPECT_EQ(armed.armed, 1u);
  EXPECT_EQ(armed.interval, 20);
  // The deadline's word comes back as it is when it reads as a fixnum.
  int64_t d = armed.deadline;
  EXPECT_EQ(deadline, (d & 7) == 0 ? lisp_obj(d) : make_fixnum(d));
  // A watchdog, not a measure: the alarm is due in 20 ms.
  EXPECT_EQ(WaitForSingleObject(me->lockid, 20000), WAIT_OBJECT_0);
  EXPECT_GT(zyl_timer_snapshot().fires, fired);
  EXPECT_TRUE(eventually([&] { return PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE) != FALSE; }));
  c_mpalarmoff();
  smp_sigalrm_handler = nullptr;
  setup_redir(saved);
}

// The other urgent forms, by where the thread stopped: a fifth console
// interrupt to a Lisp loop without polls goes through urgent_interrupt on
// the interrupt frame; a safepoint request to a native wait goes through
// urgent_safepoint_from_c, which runs the interrupt function and resumes
// the wait exactly.
TEST_F(Delivery, AFifthInterruptToALoopWithoutPollsRaisesTheUrgentError) {
  SKIP_REDIRECTS_UNDER_TSAN();
  alignas(8) static int64_t progress;
  const int64_t n = kSpinSteps;
  threadctl* r = start_spin(&progress);
  std::atomic_ref<int64_t> p(progress);
  ASSERT_TRUE(eventually([&] { return p.load() != 0; }));
  for (int i = 0; i < 4; ++i) {
    stderr_capture err;
    signal_lisp(2);
    err.take();
  }
  // The fifth, again until it finds the loop in its heap code.
  for (int attempt = 0; attempt < 100 && tw_ie_log[0] == 0; ++attempt) {
    for (int i = lsignal_get_signal_count(2); i < 4; ++i) lsignal_enqueue(2);
    stderr_capture err;
    signal_lisp(2);
    err.take();
    for (int k = 0; k < 50 && tw_ie_log[0] == 0; ++k) Sleep(1);
  }
  ASSERT_GE(tw_ie_log[0], 1u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_URGENT_INTERRUPT));
  EXPECT_EQ(tw_ie_log[4], make_fixnum(5));
  ASSERT_TRUE(eventually([&] { return p.load() == make_fixnum(n) || p.load() < 0; }));
  EXPECT_EQ(p.load(), make_fixnum(n)) << "the recorder returned: the loop resumes intact";
  await_end(r);
}

TEST_F(Delivery, ASafepointRequestToANativeWaitRunsTheInterruptFunctionAndResumesIt) {
  tw::World& w = tw::World::get();
  stop_native = false;
  in_native = false;
  threadctl* r = start(w.function(TW_RANGE(tw_native_loop), {reinterpret_cast<uint64_t>(&wait_natively), w.nil()}));
  ASSERT_TRUE(eventually([] { return in_native.load(); }));
  CONTEXT c{};
  ASSERT_EQ(freeze_for_interrupt(&c), r);
  EXPECT_EQ(gotsig_agent(-2, r, &c), 1);
  release_to_interrupt(&c, r);
  ASSERT_TRUE(eventually([] { return interrupts.load() >= 1; }));
  EXPECT_EQ(lsignal_get_signal_count(-2), 0) << "a safepoint request is not queued";
  stop_native = true;
  await_end(r);
}

}  // namespace

namespace {

// The leaf forms: a thread waiting natively inside a leaf routine (heap
// held, no record of its own) is redirected by a fifth console interrupt to
// urgent_interrupt_from_c_leaf and by a safepoint request to
// urgent_safepoint_from_c_leaf. Each one's Lisp call sees the leaf's record
// as the newest and c_leaf nil; the wait then resumes in the leaf state it
// was in, and the thread ends normally.
std::atomic<uint64_t> leaf_record{0}, record_seen{0}, c_leaf_seen{0};
std::atomic<bool> leaf_resumed_intact{false};

lisp_obj wait_in_leaf(lisp_obj, uint64_t block) {
  leaf_test::leaf_state leaf(block);
  leaf_record = leaf.record();
  in_native = true;
  while (!stop_native.load()) poll(nullptr, 0, 2);
  leaf_resumed_intact = leaf.intact();
  return make_fixnum(1);
}
void note_leaf_seen(uint64_t block) {
  threadctl* r = threadctl_from_block(block);
  record_seen = reinterpret_cast<c_call_record*>(r->clink)->previous;  // below the relay's own
  c_leaf_seen = r->c_leaf;
}
lisp_obj urgent_error_in_leaf(lisp_obj code, uint64_t block) {
  note_leaf_seen(block);
  return urgent_error(code, block);
}
lisp_obj interrupt_in_leaf(lisp_obj a, uint64_t block) {
  note_leaf_seen(block);
  return count_interrupt(a, block);
}

class LeafDelivery : public Delivery {
 protected:
  threadctl* start_leaf_wait() {
    stop_native = false;
    in_native = false;
    leaf_resumed_intact = false;
    record_seen = c_leaf_seen = 0;
    threadctl* r = start(tw::World::get().native_relay(wait_in_leaf, false));
    EXPECT_TRUE(eventually([] { return in_native.load(); }));
    return r;
  }
  void finish(threadctl* r) {
    EXPECT_EQ(record_seen.load(), leaf_record.load()) << "the leaf's record is the newest";
    EXPECT_EQ(c_leaf_seen.load(), tw::World::get().nil());
    stop_native = true;
    await_end(r);
    EXPECT_TRUE(leaf_resumed_intact.load());
  }
};

TEST_F(LeafDelivery, AFifthInterruptToALeafWaitRaisesTheUrgentErrorThroughTheLeafForm) {
  tw::World& w = tw::World::get();
  lisp_obj recorder = w.cell(INTERNAL_ERROR_SYMBOL_CELL);
  w.cell(INTERNAL_ERROR_SYMBOL_CELL) = w.symbol(w.native_relay(urgent_error_in_leaf, false));
  threadctl* r = start_leaf_wait();
  g_target = r;
  for (int i = 0; i < 5; ++i) {
    stderr_capture err;
    signal_lisp(2);
    err.take();
  }
  ASSERT_TRUE(eventually([] { return tw_ie_log[0] >= 1; }));
  EXPECT_EQ(tw_ie_log[0], 1u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_URGENT_INTERRUPT));
  EXPECT_EQ(gcstate_in_error.load(), GCSTATE_LISPING) << "a leaf routine keeps the heap";
  finish(r);
  w.cell(INTERNAL_ERROR_SYMBOL_CELL) = recorder;
}

TEST_F(LeafDelivery, ASafepointRequestToALeafWaitRunsTheInterruptFunctionThroughTheLeafForm) {
  tw::World& w = tw::World::get();
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(interrupt_in_leaf, true));
  threadctl* r = start_leaf_wait();
  CONTEXT c{};
  ASSERT_EQ(freeze_for_interrupt(&c), r);
  EXPECT_EQ(gotsig_agent(-2, r, &c), 1);
  release_to_interrupt(&c, r);
  ASSERT_TRUE(eventually([] { return interrupts.load() >= 1; }));
  EXPECT_EQ(interrupts.load(), 1);
  finish(r);
}

}  // namespace

namespace {

// Waits under a fifth console interrupt. A thread in a gate wait has its
// waiter node linked on the gate, and one in a structure-lock wait its
// record linked in the lock's chain: neither is redirected out of the
// wait. The urgent error is owed instead: the wait ends by its own steps
// (its node off the gate's list, the lock handed over and its chain left as
// hand-overs leave it), and the error is raised at the next safepoint.
lisp_obj no_step(lisp_obj, uint64_t) { return nilval; }

class WaitDelivery : public Delivery {
 protected:
  void SetUp() override {
    Delivery::SetUp();
    tw::World& w = tw::World::get();
    recorder_ = w.cell(INTERNAL_ERROR_SYMBOL_CELL);
    w.cell(INTERNAL_ERROR_SYMBOL_CELL) = w.symbol(w.native_relay(urgent_error, false));
    gcstate_in_error = -1;
  }
  void TearDown() override {
    tw::World::get().cell(INTERNAL_ERROR_SYMBOL_CELL) = recorder_;
    Delivery::TearDown();
  }
  static void five_interrupts() {
    for (int i = 0; i < 5; ++i) {
      stderr_capture err;
      signal_lisp(2);
      err.take();
    }
  }
  static void expect_one_urgent_error() {
    EXPECT_EQ(tw_ie_log[0], 1u);
    EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_URGENT_INTERRUPT));
    EXPECT_EQ(gcstate_in_error.load(), GCSTATE_LISPING);
  }
  lisp_obj recorder_ = 0;
};

TEST_F(WaitDelivery, AFifthInterruptToAGateWaitIsRaisedAfterTheWaitLeavesTheGate) {
  SKIP_REDIRECTS_UNDER_TSAN();
  tw::World& w = tw::World::get();
  static sync_test::fake_gate gate;
  init_zyl_gate(gate.body(), 0);
  threadctl* r = start(w.function(TW_RANGE(tw_gate_wait), {gate.object()}));
  g_target = r;
  // Each interrupt wakes it; it polls and waits again while the gate is
  // closed. The fifth finds it in the wait again.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(eventually([] { return sync_test::waiters(gate) == 1; }));
    Sleep(5);  // asleep in the wait
    stderr_capture err;
    signal_lisp(2);
    err.take();
  }
  open_zyl_gate(gate.body());
  await_end(r);
  expect_one_urgent_error();
  EXPECT_EQ(sync_test::waiters(gate), 0) << "no node left on the gate";
  // Closed and opened again, the gate finds no node to post.
  init_zyl_gate(gate.body(), 0);
  open_zyl_gate(gate.body());
  EXPECT_TRUE(gate.open());
}

TEST_F(WaitDelivery, AFifthInterruptToAStructureLockWaitIsRaisedWithTheChainLeftWhole) {
  SKIP_REDIRECTS_UNDER_TSAN();
  tw::World& w = tw::World::get();
  threadctl* me = threadctl_from_block(w.thread_block());
  uint64_t* sw = w.allocate(32);
  sw[0] = make_header(0x8f, 0, 3);
  sw[1] = sw[2] = sw[3] = w.nil();
  lisp_obj structure = tagged_reference(reinterpret_cast<uint64_t>(sw), TAG_OTHER);
  lisp_obj main = thread_object_of(me);
  op(structure, 29, w.t());
  ASSERT_EQ(op(structure, 41, w.nil()), main) << "the test thread holds the lock";
  alignas(8) static int64_t shared = 0, progress = 0;
  shared = progress = 0;
  threadctl* r = start(w.function(
      TW_RANGE(tw_lock_loop), {make_fixnum(1), reinterpret_cast<uint64_t>(&progress), structure,
                               reinterpret_cast<uint64_t>(&shared), make_fixnum(int64_t(reinterpret_cast<uint64_t>(&no_step)))}));
  g_target = r;
  const lisp_obj waiter = thread_object_of(r);
  ASSERT_TRUE(eventually([&] { return std::atomic_ref<uint64_t>(sw[3]).load() == waiter; }))
      << "the thread queues behind the holder";
  Sleep(20);  // asleep in the wait
  five_interrupts();
  op(structure, 30, w.nil());
  await_end(r);
  expect_one_urgent_error();
  EXPECT_EQ(progress, make_fixnum(1)) << "the lock was handed over and the loop went on";
  EXPECT_EQ(shared, make_fixnum(1));
  EXPECT_EQ(op(structure, 41, w.nil()), w.nil()) << "free, no waiter left in the chain";
  EXPECT_EQ(std::atomic_ref<uint64_t>(sw[3]).load(), w.nil());
  EXPECT_EQ(me->lock_link, w.nil());
}

}  // namespace
