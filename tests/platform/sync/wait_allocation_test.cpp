// The operations a suspender uses while it holds other threads stopped never
// touch the C heap: a stopped thread may hold the allocator's lock. The
// program's own malloc family counts the calls made on the testing thread.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <vector>

#include "platform/win32.h"

#if !defined(ZYL_SANITIZE_address) && !defined(ZYL_SANITIZE_thread)
// Replaces the program's malloc family with counting wrappers, then runs waits, memory calls,
// slots, timers, messages and suspension with the counter on and expects it to stay at 0. The test
// first performs many of these operations once uncounted, so that what is set up on first use is
// already in place. The counter and its switch belong to one thread, so allocations made by the
// idle helper thread are not counted. Under the address or thread sanitizer the wrappers are left
// out and the test is skipped.
#define COUNTING_MALLOC 1
thread_local int heap_calls = 0;
thread_local bool counting = false;

extern "C" {
// The C library's own entry points; the wrappers forward to them, since calling malloc from inside
// malloc would recurse.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  if (counting) ++heap_calls;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  if (counting) ++heap_calls;
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  if (counting) ++heap_calls;
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  if (counting) ++heap_calls;
  return __libc_memalign(a, n);
}
// Counted once, inside memalign, as is posix_memalign below.
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  *out = memalign(a, n);
  return *out != nullptr ? 0 : 12;
}
}
#endif

namespace {

#if defined(COUNTING_MALLOC)
// Stays alive, mostly asleep, until the flag is set, giving the test a thread to post to and
// suspend.
DWORD idle_thread(LPVOID stop) {
  while (!static_cast<std::atomic<bool>*>(stop)->load()) Sleep(1);
  return 0;
}

void never_fires(LPVOID, BOOL) {}
#endif

TEST(SuspenderOperations, WaitsMemoryTlsTimersMessagesAndSuspensionMakeNoHeapCalls) {
#if !defined(COUNTING_MALLOC)
  GTEST_SKIP() << "the sanitizer owns malloc";
#else
  constexpr DWORD kHandles = 216;  // the I/O wait's size
  std::vector<HANDLE> events(kHandles);
  // Manual-reset, so a successful wait leaves them set and the test decides when they are cleared.
  for (HANDLE& e : events) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  std::atomic<bool> stop{false};
  HANDLE other = CreateThread(nullptr, 0, idle_thread, &stop, 0, nullptr);
  PostThreadMessageA(GetThreadId(other), WM_USER, 0, 0);  // makes its queue
  MEMORY_BASIC_INFORMATION mbi;
  // Warm up: this thread's record, queue and scratch pages, the memory
  // table's first node pages.
  WaitForMultipleObjects(kHandles, events.data(), FALSE, 0);
  MsgWaitForMultipleObjectsEx(kHandles, events.data(), 0, QS_ALLINPUT, 0);
  void* warm = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
  VirtualFree(warm, 0, MEM_RELEASE);
  VirtualQuery(reinterpret_cast<void*>(&idle_thread), &mbi, sizeof mbi);
  HANDLE timer = nullptr;
  // The due time of 600000 ms is far beyond the test's run, so the callback does not start before
  // the timer is deleted.
  CreateTimerQueueTimer(&timer, nullptr, never_fires, nullptr, 600000, 0, 0);
  DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);

  // Cleared last, after the warm-up. A failing expectation between here and the end of counting
  // builds its message on the heap, so it can raise the count too.
  heap_calls = 0;
  counting = true;
  EXPECT_EQ(WaitForMultipleObjects(kHandles, events.data(), FALSE, 0), WAIT_TIMEOUT);
  // Only the last handle is set, so the wait must look through all 216 and return index 215.
  SetEvent(events[kHandles - 1]);
  EXPECT_EQ(WaitForMultipleObjects(kHandles, events.data(), FALSE, 0), WAIT_OBJECT_0 + kHandles - 1);
  // With every event set the wait-all succeeds, and as nothing is consumed the message wait after
  // it still finds index 0.
  for (HANDLE e : events) SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(kHandles, events.data(), TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(kHandles, events.data(), 0, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  for (HANDLE e : events) ResetEvent(e);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(kHandles, events.data(), 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));

  char* p = static_cast<char*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS));
  // Commits the second 64 KiB block of the 1 MiB reservation, so the later calls work on a region
  // that differs from its neighbours.
  EXPECT_EQ(VirtualAlloc(p + 65536, 65536, MEM_COMMIT, PAGE_READWRITE), p + 65536);
  DWORD old;
  EXPECT_TRUE(VirtualProtect(p + 65536, 4096, PAGE_READONLY, &old));
  EXPECT_EQ(VirtualQuery(p + 65536, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_TRUE(VirtualFree(p + 65536, 65536, MEM_DECOMMIT));
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_EQ(VirtualQuery(reinterpret_cast<void*>(&idle_thread), &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);  // free: the host's map is read again

  DWORD slot = TlsAlloc();
  EXPECT_TRUE(TlsSetValue(slot, &stop));
  EXPECT_EQ(TlsGetValue(slot), &stop);
  EXPECT_TRUE(TlsFree(slot));

  EXPECT_TRUE(CreateTimerQueueTimer(&timer, nullptr, never_fires, nullptr, 600000, 0, 0));
  EXPECT_TRUE(ChangeTimerQueueTimer(nullptr, timer, 700000, 0));
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 1, 2));
  EXPECT_TRUE(PostThreadMessageA(GetThreadId(other), WM_USER, 1, 2));
  EXPECT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

#if !defined(ZYL_SANITIZE_thread)
  // Each call returns the earlier count, 0 and then 1. The context is read in between because the
  // thread must be stopped for it.
  EXPECT_EQ(SuspendThread(other), 0u);
  CONTEXT c;
  c.ContextFlags = CONTEXT_FULL;
  EXPECT_TRUE(GetThreadContext(other, &c));
  EXPECT_EQ(ResumeThread(other), 1u);
#endif
  // Turned off before the final check and the cleanup, which are free to use the heap.
  counting = false;
  EXPECT_EQ(heap_calls, 0);

  // The helper reads this local flag through a pointer, so it must have ended before the test
  // returns.
  stop = true;
  WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
  CloseHandle(mutex);
  for (HANDLE e : events) CloseHandle(e);
#endif
}

}  // namespace
