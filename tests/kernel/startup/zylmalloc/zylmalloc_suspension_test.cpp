// A thread suspended while it held one of the allocator's locks (a bucket's
// lock, its cache, the heap's commit mutex) left its suspender spinning for
// ever as soon as the suspender allocated in the same bucket, flushed the
// caches or grew the heap. The target here loops through all of them; the
// suspender suspends it wherever it happens to be, uses the same paths, and
// resumes it, thousands of times. A hang ends the test through the watchdog.
// The target is suspended wherever it happens to be: it makes millions of
// rounds meanwhile.
// (Signal-driven suspension: not run under ThreadSanitizer.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/win32_threads.h"
#include "platform/win32_sync.h"
#include "watchdog.h"
#include "zylmalloc_fixture.h"

namespace {

class ZylmallocSuspension : public ZylmallocHeap {};

constexpr uint64_t kLarge = 5000;  // bucket 8: not cached, its bucket's lock every time
constexpr uint64_t kSmall = 100;   // bucket 2: the thread's cache

struct Target {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
};

DWORD AllocateForEver(LPVOID argument) {
  auto* target = static_cast<Target*>(argument);
  void* kept[16] = {};
  for (uint64_t round = 0; !target->stop.load(std::memory_order_relaxed); ++round) {
    void* large = zylmalloc(kLarge, 0, 0);
    zylfree(large, 0);
    // Enough small blocks change hands to make the cache trade with its
    // bucket and carve new chunks.
    void*& slot = kept[round % 16];
    zylfree(slot, 0);
    slot = zylmalloc(kSmall + round % 900, 0, 0);
    grab_zylcommit_mutex();
    release_zylcommit_mutex();
    target->rounds.store(round + 1, std::memory_order_release);
  }
  for (void* block : kept) zylfree(block, 0);
  return 0;
}

TEST_F(ZylmallocSuspension, ASuspenderAllocatesFlushesAndCommitsBesideItsTarget) {
  Watchdog watchdog(std::chrono::seconds(60), "suspend and allocate");
  Target target;
  HANDLE thread = CreateThread(nullptr, 0, AllocateForEver, &target, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  constexpr int kCycles = 3000;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // A varying pause lets the target run on to another point of its loop.
    // No waiting for it: on a loaded machine a wake-up costs milliseconds.
    for (int spin = cycle * 7919 % 4000; spin > 0; --spin) __builtin_ia32_pause();
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    void* large = zylmalloc(kLarge, 0, 0);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(zylfree(large, 0), kLarge);
    void* small = zylmalloc(kSmall, 0, 0);
    zylmalloc_flush_caches();
    zylfree(small, 0);
    grab_zylcommit_mutex();
    release_zylcommit_mutex();
    ASSERT_NE(ResumeThread(thread), static_cast<DWORD>(-1));
  }
  EXPECT_GT(target.rounds.load(), 0u);
  target.stop.store(true);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

}  // namespace
