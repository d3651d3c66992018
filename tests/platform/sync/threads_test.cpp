// Threads: ids, handles signalled at the end, exit codes, creation
// suspended, handles for threads the layer did not start, thread-local
// slots.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/win32.h"

namespace {

// Starts threads both through the layer and through std::thread and checks what their handles,
// ids, exit codes and priorities show while they run and after they end. Thread bodies report back
// through these atomics or their return value, and a test reads the result only after a wait or a
// join has ordered the write. Events and atomic flags hold a thread at a known point while its
// running state is checked. The last tests cover thread-local slots and the shortest time a sleep
// may take.
std::atomic<DWORD> seen_id{0};

// The parameter comes back as the exit code, so a caller that passes 7 as a pointer expects exit
// code 7.
DWORD record_id_and_return(LPVOID p) {
  seen_id = GetCurrentThreadId();
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p));
}

// No return statement is needed because ExitThread does not come back; 42 must reach the handle
// the same way a returned value does.
DWORD exit_early(LPVOID) {
  ExitThread(42);
}

TEST(Threads, IdExitCodeAndHandleSignalledAtTheEnd) {
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, record_id_and_return, reinterpret_cast<LPVOID>(7), 0, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(h), id);
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(seen_id.load(), id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(CloseHandle(h));

  // Repeats the check with an explicit stack size, no id pointer, and an end through ExitThread
  // instead of a return.
  h = CreateThread(nullptr, 256 * 1024, exit_early, nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(h);
}

DWORD wait_for_event(LPVOID e) {
  WaitForSingleObject(static_cast<HANDLE>(e), INFINITE);
  return 1;
}

// The event is not set until the checks are done, so the thread is sure to be alive for both the
// exit code and the timed-out wait.
TEST(Threads, StillActiveUntilTheEnd) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE h = CreateThread(nullptr, 0, wait_for_event, e, 0, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
  CloseHandle(e);
}

std::atomic<int> ran{0};
DWORD count_run(LPVOID) {
  ran++;
  return 0;
}

TEST(Threads, CreatedSuspendedRunsOnlyWhenTheCountReachesZero) {
  // The counter is shared at file level, so it is cleared here to keep a repeated run of the test
  // from starting above 0.
  ran = 0;
  HANDLE h = CreateThread(nullptr, 0, count_run, nullptr, CREATE_SUSPENDED, nullptr);
  // Both calls return the count from before the call. Creation leaves it at 1, the suspend returns
  // 1 and makes it 2, the first resume returns 2 and makes it 1, so the thread still may not run.
  // The second resume returns 1 and lets it go.
  EXPECT_EQ(SuspendThread(h), 1u);
  EXPECT_EQ(ResumeThread(h), 2u);
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ResumeThread(h), 0u);  // not suspended: nothing to do
  CloseHandle(h);
}

TEST(Threads, ForeignThreadsGetHandlesByIdAndThroughDuplication) {
  std::atomic<DWORD> id{0};
  HANDLE dup = nullptr;
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread t([&] {
    id = GetCurrentThreadId();
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it, so the thread
    // must duplicate it itself to get one that names it elsewhere.
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &dup,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
    SetEvent(ready);
    WaitForSingleObject(go, INFINITE);
  });
  // Both id and dup are written before ready is set, so they may be read only after this wait.
  WaitForSingleObject(ready, INFINITE);
  HANDLE opened = OpenThread(THREAD_ALL_ACCESS, FALSE, id);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetThreadId(opened), id.load());
  EXPECT_EQ(GetThreadId(dup), id.load());
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
  SetEvent(go);
  t.join();
  // The thread called into the layer, so its end is seen by both handles.
  EXPECT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  // The two handles are still open here, yet the id no longer opens: a handle keeps the ended
  // thread's state readable, not its id.
  EXPECT_EQ(OpenThread(THREAD_ALL_ACCESS, FALSE, id), nullptr);  // gone now
  EXPECT_EQ(OpenThread(THREAD_ALL_ACCESS, FALSE, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE h : {opened, dup, go, ready}) CloseHandle(h);
}

TEST(Threads, ForeignThreadOpenedBeforeItCallsInIsAdopted) {
  std::atomic<DWORD> id{0};
  std::atomic<int> step{0};
  std::thread t([&] {
    // The id comes from gettid and the pause uses yield, so the thread has made no call into the
    // layer when it is opened.
    id = static_cast<DWORD>(gettid());
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    WaitForSingleObject(e, 0);  // its first wait makes it known to the layer
    CloseHandle(e);
  });
  while (step.load() != 1) std::this_thread::yield();
  HANDLE opened = OpenThread(THREAD_ALL_ACCESS, FALSE, id);
  ASSERT_NE(opened, nullptr);
  step = 2;
  t.join();
  EXPECT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
  CloseHandle(opened);
}

TEST(Threads, AForeignThreadThatNeverCallsInStillSignalsItsEndAndLeavesNoRecord) {
  // Regression: OpenThread and PostThreadMessageA made a record for such a
  // thread that was never signalled nor freed, and a later thread reusing
  // the id adopted it.
  std::atomic<DWORD> id{0};
  std::atomic<bool> go{false};
  std::thread t([&] {
    // Sleeps through the standard library because a call to Sleep would go through the layer and
    // defeat the test.
    id = static_cast<DWORD>(gettid());
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (id.load() == 0) std::this_thread::yield();
  HANDLE opened = OpenThread(THREAD_ALL_ACCESS, FALSE, id);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(PostThreadMessageA(id, WM_USER, 1, 2));  // queued for it, freed with it
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
  go = true;
  t.join();
  EXPECT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
  // Starts as STILL_ACTIVE so that a call which leaves the code unwritten fails the check below.
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeThread(opened, &code));
  EXPECT_NE(code, STILL_ACTIVE);
  EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 1, 2));
  CloseHandle(opened);
}

// A priority reads back as set, the host's nice value follows a lowered one,
// and values outside the system's list are refused.
TEST(Threads, PrioritiesReadBackAndLoweringReachesTheHost) {
  // Suspended, so the thread cannot end before its priorities and the host's nice value have been
  // read.
  HANDLE h = CreateThread(nullptr, 0, record_id_and_return, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_NORMAL);
  // The value 1 comes last and is what the next read must return.
  for (int p : {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_LOWEST, -15, 15, 1})
    EXPECT_TRUE(SetThreadPriority(h, p)) << p;
  EXPECT_EQ(GetThreadPriority(h), 1);
  for (int p : {3, -3, 16, THREAD_PRIORITY_ERROR_RETURN}) {
    EXPECT_FALSE(SetThreadPriority(h, p)) << p;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(GetThreadPriority(h), 1);
  ASSERT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_LOWEST));
  // getpriority can return -1 as a real nice value, so only a cleared errno tells an error from a
  // result. THREAD_PRIORITY_LOWEST must show as nice 2.
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(GetThreadId(h))), 2);
  EXPECT_EQ(errno, 0);
  ResumeThread(h);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_LOWEST);
  CloseHandle(h);
  EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
}

TEST(ThreadLocalSlots, ValuesArePerThreadAndAFreshSlotReadsZero) {
  DWORD a = TlsAlloc();
  ASSERT_NE(a, TLS_OUT_OF_INDEXES);
  EXPECT_TRUE(TlsSetValue(a, reinterpret_cast<LPVOID>(0x55)));
  // Starts non-null, so the null found after the join proves that the other thread really read an
  // empty slot.
  LPVOID other = reinterpret_cast<LPVOID>(1);
  std::thread t([&] {
    other = TlsGetValue(a);
    TlsSetValue(a, reinterpret_cast<LPVOID>(0x66));
  });
  t.join();
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(TlsGetValue(a), reinterpret_cast<LPVOID>(0x55));
  // Zero is a valid slot value, so a successful read clears the last error to set itself apart
  // from a failed one.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(TlsFree(a));
  EXPECT_FALSE(TlsFree(a));
  EXPECT_FALSE(TlsSetValue(a, nullptr));  // freed
  DWORD b = TlsAlloc();
  EXPECT_EQ(b, a);  // lowest free index again, and it starts at 0
  EXPECT_EQ(TlsGetValue(b), nullptr);
  TlsFree(b);
}

TEST(ThreadLocalSlots, IndicesAboveSixtyFourExistAndRunOutCleanly) {
  std::set<DWORD> taken;
  DWORD i;
  while ((i = TlsAlloc()) != TLS_OUT_OF_INDEXES) taken.insert(i);
  // The set is ordered, so its last element is the highest index handed out.
  EXPECT_GE(taken.size(), 1000u);
  EXPECT_GT(*taken.rbegin(), 64u);
  DWORD high = *taken.rbegin();
  EXPECT_TRUE(TlsSetValue(high, &taken));
  EXPECT_EQ(TlsGetValue(high), &taken);
  EXPECT_EQ(TlsGetValue(TLS_SLOT_COUNT + 5), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Slots belong to the whole process; keeping them would leave none for tests that run later.
  for (DWORD k : taken) TlsFree(k);
}

TEST(Sleeping, SleepWaitsAtLeastTheTimeGiven) {
  auto start = std::chrono::steady_clock::now();
  Sleep(25);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

}  // namespace
