// The unwind tables of the stubs are exact at every instruction: the test
// single-steps (trap flag) through zyl_call_lisp and through lisp_apply's
// variable-size frame, and at each step inside them unwinds from the
// signal context with the system unwinder; the frame after the stub must be
// its real caller. A stub whose rsp moved before its CFA rule did fails
// here (gdb could not unwind there either).
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unwind.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "tests/kernel/calls/control/control_fixture.h"

extern "C" {
extern const uint8_t tw_relay_slot[], tw_relay_slot_end[];
extern const uint8_t tw_sum[], tw_sum_end[];
}

namespace control_test {
namespace {

struct watched {
  uint64_t lo = 0, hi = 0;            // the stub
  uint64_t caller_lo = 0, caller_hi = 0;
};
watched g_watch[2];
std::atomic<int> g_steps{0}, g_bad{0};
std::atomic<uint64_t> g_first_bad{0};

struct walk_state {
  uint64_t pc;
  const watched* w;
  int state;  // 0 looking for pc, 1 next frame is the caller, 2 ok, 3 bad
};

_Unwind_Reason_Code step(struct _Unwind_Context* cx, void* arg) {
  auto* s = static_cast<walk_state*>(arg);
  int before = 0;
  uint64_t ip = _Unwind_GetIPInfo(cx, &before);
  if (s->state == 0) {
    if (ip == s->pc) s->state = 1;
    return _URC_NO_REASON;
  }
  s->state = ip >= s->w->caller_lo && ip <= s->w->caller_hi ? 2 : 3;
  return _URC_END_OF_STACK;
}

// An unwind through a wrong rule may fault inside the unwinder: say where
// (a test-only report; the process ends at once).
std::atomic<uint64_t> g_last_pc{0};
void on_segv(int) {
  Dl_info i{};
  dladdr(reinterpret_cast<void*>(g_last_pc.load()), &i);
  fprintf(stderr, "last pc %lx in %s+%lx\n", (unsigned long)g_last_pc.load(), i.dli_sname ? i.dli_sname : "?",
          (unsigned long)(g_last_pc.load() - uint64_t(i.dli_saddr)));
  _exit(3);
}
void on_trap(int, siginfo_t*, void* uc) {
  auto* u = static_cast<ucontext_t*>(uc);
  uint64_t pc = uint64_t(u->uc_mcontext.gregs[REG_RIP]);
  g_last_pc = pc;
  for (const watched& w : g_watch) {
    if (pc < w.lo || pc >= w.hi) continue;
    ++g_steps;
    walk_state s{pc, &w, 0};
    _Unwind_Backtrace(step, &s);
    if (s.state != 2) {
      if (!g_bad) g_first_bad = pc;
      ++g_bad;
    }
  }
}

[[gnu::noinline]] uint64_t stepped_call(lisp_obj f, lisp_obj a, lisp_obj b, lisp_obj c) {
  lisp_obj args[3] = {a, b, c};
  asm volatile("pushfq; orq $0x100, (%%rsp); popfq" ::: "memory", "cc");
  uint64_t r = zyl_call_lisp(f, 3, args, nullptr);
  asm volatile("pushfq; andq $~0x100, (%%rsp); popfq" ::: "memory", "cc");
  return r;
}

class UnwindTables : public ControlTest {};

TEST_F(UnwindTables, EveryInstructionOfTheEntryAndTheApplyFrameUnwinds) {
  struct sigaction sa{}, old{};
  sa.sa_sigaction = on_trap;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGTRAP, &sa, &old), 0);
  signal(SIGSEGV, on_segv);
  auto [e_lo, e_hi] = tw::kernel_function_range("zyl_call_lisp");
  auto [a_lo, a_hi] = tw::kernel_function_range("lisp_apply");
  ASSERT_NE(e_hi, 0u);
  ASSERT_NE(a_hi, 0u);
  g_watch[0] = {e_lo, e_hi, uint64_t(&stepped_call), uint64_t(&stepped_call) + 0x200};
  g_watch[1] = {a_lo, a_hi, uint64_t(tw_relay_slot), uint64_t(tw_relay_slot_end)};
  g_steps = 0;
  g_bad = 0;
  lisp_obj apply = relay(2);
  lisp_obj sum = fn(TW_RANGE(tw_sum));
  uint64_t r = stepped_call(apply, sum, make_fixnum(1), w_->list({make_fixnum(2), make_fixnum(3)}));
  sigaction(SIGTRAP, &old, nullptr);
  EXPECT_EQ(r, make_fixnum(1 + 2 * 2 + 3 * 3));
  EXPECT_GT(g_steps, 60);
  EXPECT_EQ(g_bad, 0) << std::hex << "first bad pc " << g_first_bad.load();
}

}  // namespace
}  // namespace control_test
