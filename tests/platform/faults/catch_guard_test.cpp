// The catch-all guard: faults it takes end the guarded code once, whatever
// the state of the stack; a stack overflow ends the process with a message.
#include <thread>

#include <gtest/gtest.h>

#include "platform/catch_guard.h"
#include "platform/win32.h"

namespace {

long depth = 0;

long recurse(long n) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  depth = n;
  if (n < 0) return 0;  // never: keeps the compiler from making it a loop
  return recurse(n + 1) + pad[0];
}

void overflow_guarded() {
  bool returned = platform_catch_all([] { recurse(0); });
  std::fprintf(stderr, "the guard returned %d\n", int(returned));
  std::exit(0);
}

// The stack pointer points at unmapped memory when the fault happens: the
// guard must not resume anywhere near it.
void fault_with_a_wild_stack_pointer() {
  asm volatile(
      "mov %%rsp, %%rax\n\t"
      "mov $0x1000, %%rsp\n\t"
      "push %%rax\n\t"
      "mov %%rax, %%rsp\n\t" ::: "rax", "memory");
}

TEST(CatchGuard, AStackOverflowEndsTheProcessWithAMessage) {
#if defined(ZYL_SANITIZE_address)
  GTEST_SKIP() << "AddressSanitizer owns stack overflow reporting";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // On the process's first thread and on a thread of its own.
  EXPECT_EXIT(overflow_guarded(), testing::ExitedWithCode(1), "Stack overflow at pc 0x");
  EXPECT_EXIT(std::thread(overflow_guarded).join(), testing::ExitedWithCode(1),
              "Stack overflow at pc 0x[0-9a-f]+, stack pointer 0x[0-9a-f]+, address 0x");
}

TEST(CatchGuard, AFaultWithAWildStackPointerEndsTheGuardedCodeOnce) {
  long before = platform_guard_catches();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(platform_catch_all(fault_with_a_wild_stack_pointer));
  EXPECT_EQ(platform_guard_catches(), before + 3);
  // Nested guards: the inner one takes the fault, the outer one goes on.
  bool inner = true;
  EXPECT_TRUE(platform_catch_all([&] { inner = platform_catch_all(fault_with_a_wild_stack_pointer); }));
  EXPECT_FALSE(inner);
  EXPECT_EQ(platform_guard_top(), nullptr);
}

}  // namespace
