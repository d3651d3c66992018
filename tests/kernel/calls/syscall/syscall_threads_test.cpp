// Eight Lisp threads in the switch at once: codes with the heap released,
// kept, and without a native call, each thread seeing its own buffer,
// errno and values.
#include <atomic>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "syscall_fixture.h"

namespace syscall_test {
namespace {

class SyscallThreads : public SyscallTest {};

TEST_F(SyscallThreads, EightThreadsInTheSwitch) {
  constexpr int kThreads = 8, kRounds = 2000;
  lisp_obj f = fn(TW_RANGE(tw_syscall));
  lisp_obj missing = make_fixnum(int64_t(uintptr_t(tw::kernel_symbol("lisp_missing_stub"))));
  std::string dir = ::testing::TempDir() + "syscall_threads_" + std::to_string(getpid());
  std::mutex attach;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint64_t tb;
      {
        std::lock_guard<std::mutex> g(attach);
        tb = aw_->attach_thread();
      }
      std::string mine = dir + "_" + std::to_string(t);
      lisp_obj path = make_fixnum(int64_t(uintptr_t(mine.c_str())));
      for (int r = 0; r < kRounds; ++r) {
        if (call_on(tb, nil_, f, {make_fixnum(19)}).values[0] != make_fixnum(getpid())) ++failures;
        if (call_on(tb, nil_, f, {make_fixnum(93), make_fixnum(9)}).values[0] != missing) ++failures;
        lisp_call_result clock = call_on(tb, nil_, f, {make_fixnum(88)});
        if (clock.carry != 1 || clock.rax != make_fixnum(4)) ++failures;
        if (r % 100 == 0) {
          // errno is the thread's own: the second mkdir fails, others' do not.
          if (call_on(tb, nil_, f, {make_fixnum(54), path, nil_}).values[0] != nil_ - GC_T_SYMBOL_REF) ++failures;
          lisp_call_result again = call_on(tb, nil_, f, {make_fixnum(54), path, nil_});
          if (again.carry != 1 || again.values[1] != make_fixnum(17)) ++failures;
          call_on(tb, nil_, f, {make_fixnum(75), path});
        }
      }
      std::lock_guard<std::mutex> g(attach);
      aw_->detach_thread(tb);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace syscall_test
