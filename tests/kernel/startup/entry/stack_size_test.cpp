// The stack size of the process's first thread, which becomes the first
// Lisp thread. It used to be the part of the stack mapped at the time
// (about 132 KB of an 8 MB limit), so the stack-membership test refused
// frames deeper than that. Checked here on the main thread, recursing a
// few megabytes deep, and on a thread with a stack of a known size.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>

#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/thread_registry.h"

namespace {

uint64_t Here() {
  volatile char probe = 0;
  return reinterpret_cast<uint64_t>(&probe);
}

// Recurses until `depth` bytes below `top`, then checks membership there.
[[gnu::noinline]] int CheckAtDepth(const threadctl* record, uint64_t top, uint64_t depth) {
  volatile char frame[4096];
  std::memset(const_cast<char*>(frame), 1, sizeof frame);
  uint64_t here = reinterpret_cast<uint64_t>(&frame[0]);
  int inside = top - here >= depth ? thread_subsumes_fp(record, here)
                                   : CheckAtDepth(record, top, depth);
  return inside + frame[0] - 1;  // keeps the frame: no tail call
}

TEST(StackSize, DeepFramesOfTheMainThreadAreOnItsStack) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  uint64_t depth = 4u << 20;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 2 * depth)
    GTEST_SKIP() << "stack limit below 8 MB";
  init_system_stack_size();
  EXPECT_GT(get_system_stack_size(), depth + (1u << 20));

  threadctl record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  uint64_t top = Here();
  record.stack_base = top + 256;
  record.stack_size = lisp::make_fixnum(0);  // the system stack size
  EXPECT_EQ(CheckAtDepth(&record, top, depth), 1);
}

TEST(StackSize, AThreadsStackIsItsWholeSize) {
  constexpr size_t kSize = 1u << 20;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kSize);
  uint64_t measured = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* out) -> void* {
                  init_system_stack_size();
                  *static_cast<uint64_t*>(out) = get_system_stack_size();
                  return nullptr;
                },
                &measured),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(measured, kSize);
}

}  // namespace
