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

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/win32_threads.h"
#include "platform/win32_sync.h"
#include "watchdog.h"
#include "zylmalloc_fixture.h"

namespace {

class ZylmallocSuspension : public ZylmallocHeap {};

// Every thread on one malloc arena, so a thread stopped inside malloc holds
// the lock any other use of the C heap needs.
[[maybe_unused]] const int one_arena = mallopt(M_ARENA_MAX, 1);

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

// A thread that frees a block on another cache's page marks the page
// revoking until the owner is out of its section; every other free on the
// page waits for the mark to go. The suspender hands the target one of two
// neighbouring blocks fresh from its own cache (so, often, from a page it
// has just carved), suspends it, likely in the middle of making that page
// shared, and frees the other block. (The mark was set outside any region
// that defers suspension: the suspender waited for ever.)
DWORD FreeWhatIsHanded(LPVOID argument) {
  auto* handed = static_cast<std::atomic<void*>*>(argument);
  for (;;) {
    void* block = handed->exchange(nullptr, std::memory_order_acq_rel);
    if (block == reinterpret_cast<void*>(1)) return 0;
    if (block != nullptr) zylfree(block, 0);
  }
}

TEST_F(ZylmallocSuspension, ASuspenderFreesOnAPageItsTargetIsMakingShared) {
  Watchdog watchdog(std::chrono::seconds(60), "free beside a page being made shared");
  std::atomic<void*> handed{nullptr};
  HANDLE thread = CreateThread(nullptr, 0, FreeWhatIsHanded, &handed, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  constexpr int kCycles = 4000;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Buckets 1 to 6 in turn, so that new chunks are carved often.
    uint64_t size = (uint64_t{24} << (cycle % 6)) + cycle % 7;
    void* kept = zylmalloc(size, 0, 0);
    void* given = zylmalloc(size, 0, 0);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(given, nullptr);
    if (void* stale = handed.exchange(given, std::memory_order_acq_rel)) zylfree(stale, 0);
    for (int spin = cycle * 7919 % 300; spin > 0; --spin) __builtin_ia32_pause();
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    EXPECT_EQ(zylfree(kept, 0), size);
    ASSERT_NE(ResumeThread(thread), static_cast<DWORD>(-1));
  }
  if (void* stale = handed.exchange(reinterpret_cast<void*>(1), std::memory_order_acq_rel))
    zylfree(stale, 0);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

// A thread's first allocation makes its cache (and arranges for the cache's
// return when the thread ends) without the C heap, so it may come while
// another thread is stopped inside malloc, as a suspender's first allocation
// may. More threads start each cycle than ended threads' caches are parked,
// so new caches are made too. (Made with `new` and returned by a thread_local's
// destructor, whose registration callocs, this hung.)
DWORD MallocForEver(LPVOID argument) {
  auto* target = static_cast<Target*>(argument);
  std::mt19937 random(5);
  void* live[32] = {};
  for (uint64_t round = 0; !target->stop.load(std::memory_order_relaxed); ++round) {
    void*& slot = live[random() % 32];
    std::free(slot);
    slot = std::malloc(16 + random() % 4096);
    target->rounds.store(round + 1, std::memory_order_release);
  }
  for (void* block : live) std::free(block);
  return 0;
}

struct Starter {
  std::atomic<int>* ready;
  std::atomic<bool>* go;
  std::atomic<int>* done;
};

DWORD FirstAllocationOnSignal(LPVOID argument) {
  auto* starter = static_cast<Starter*>(argument);
  starter->ready->fetch_add(1, std::memory_order_acq_rel);
  while (!starter->go->load(std::memory_order_acquire)) SwitchToThread();
  void* block = zylmalloc(kSmall, 0, 0);
  bool freed = block && zylfree(block, 0) == kSmall;
  starter->done->fetch_add(freed ? 1 : 1000, std::memory_order_acq_rel);
  return 0;
}

TEST_F(ZylmallocSuspension, FirstAllocationsOfNewThreadsBesideAThreadStoppedInsideMalloc) {
  Watchdog watchdog(std::chrono::seconds(60), "first allocations beside a stopped malloc");
  Target target;
  HANDLE thread = CreateThread(nullptr, 0, MallocForEver, &target, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  constexpr int kCycles = 40;
  constexpr int kThreads = 24;  // more than the parked caches
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::atomic<int> ready{0}, done{0};
    std::atomic<bool> go{false};
    Starter starter{&ready, &go, &done};
    // Made and started while the target runs: starting a thread takes the C
    // heap.
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.push_back(CreateThread(nullptr, 0, FirstAllocationOnSignal, &starter, 0, nullptr));
    while (ready.load(std::memory_order_acquire) < kThreads) SwitchToThread();
    uint64_t rounds = target.rounds.load();
    while (target.rounds.load() == rounds) SwitchToThread();
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));
    go.store(true, std::memory_order_release);
    while (done.load(std::memory_order_acquire) < kThreads) SwitchToThread();
    EXPECT_EQ(done.load(), kThreads) << "a first allocation failed, cycle " << cycle;
    ASSERT_NE(ResumeThread(thread), static_cast<DWORD>(-1));
    // Ending threads may use the C heap again.
    for (HANDLE h : threads) {
      EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
      CloseHandle(h);
    }
  }
  target.stop.store(true);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

}  // namespace
