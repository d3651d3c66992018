// A fault that every vectored handler declines goes to the signal handler
// that was installed before the platform layer's.
#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "tests/platform/faults/fault_sites.h"

namespace {

int declined = 0;
int previous_calls = 0;
void* previous_address = nullptr;

void previous_handler(int, siginfo_t* info, void* ucontext) {
  ++previous_calls;
  previous_address = info->si_addr;
  auto* uc = static_cast<ucontext_t*>(ucontext);
  uc->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(fault_load_resume);
  uc->uc_mcontext.gregs[REG_RAX] = 99;
}

LONG decline(EXCEPTION_POINTERS* p) {
  if (p->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) ++declined;
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(FaultChain, DeclinedFaultReachesThePreviousSignalHandlerWithItsOwnContext) {
  // Installed before the first vectored handler, as a host library would:
  // once in the process. A later run (--gtest_repeat) finds it kept as the
  // previous handler of the platform's, which a new install would replace.
  static bool installed = false;
  if (!installed) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = previous_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, nullptr), 0);
    installed = true;
  }
  declined = previous_calls = 0;
  previous_address = nullptr;

  void* cookie = AddVectoredExceptionHandler(1, decline);
  ASSERT_NE(cookie, nullptr);
  long* bad = reinterpret_cast<long*>(0x48);
  EXPECT_EQ(fault_load(bad), 99);
  EXPECT_EQ(declined, 1);
  EXPECT_EQ(previous_calls, 1);
  EXPECT_EQ(previous_address, bad);
  RemoveVectoredExceptionHandler(cookie);
  // With no handler at all the previous one still gets it.
  EXPECT_EQ(fault_load(bad), 99);
  EXPECT_EQ(previous_calls, 2);
  EXPECT_EQ(declined, 1);
}

}  // namespace
