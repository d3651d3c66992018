// Per-thread message queues and windows: posting, peeking, getting, quitting,
// waits that watch the queue, and messages sent across threads being served
// inside the owner's own waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

void drain() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// A thread with a window whose procedure records who ran it.
std::atomic<DWORD> procedure_thread{0};
std::atomic<int> destroyed{0};

LRESULT CALLBACK_doubler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_USER + 1:
      procedure_thread = GetCurrentThreadId();
      return static_cast<LRESULT>(wparam * 2);
    case WM_DESTROY:
      destroyed++;
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

ATOM doubler_class() {
  static ATOM atom = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = CALLBACK_doubler;
    wc.lpszClassName = "ZylTestDoubler";
    return RegisterClassA(&wc);
  }();
  return atom;
}

HWND make_doubler() {
  doubler_class();
  return CreateWindowExA(0, "zyltestdoubler", "t", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                         nullptr);
}

TEST(MessageQueue, PostedMessagesComeOutInOrderAndPeekCanLeaveThem) {
  drain();
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 1, 10));
  ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 2, 2, 20));
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER);
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));  // still there
  EXPECT_EQ(m.wParam, 1u);
  // A range filter skips the first.
  ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
  EXPECT_EQ(m.lParam, 20);
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.message, WM_USER);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, QuitComesAfterThePostedMessages) {
  drain();
  PostQuitMessage(5);
  PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0);
  MSG m;
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.message, WM_USER);
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 5u);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  // A WM_QUIT posted as a thread message ends a loop the same way.
  PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0x999);
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(m.lParam, 0x999);
}

TEST(MessageQueue, GetMessageSleepsUntilAnotherThreadPosts) {
  drain();
  DWORD me = GetCurrentThreadId();
  std::thread poster([me] {
    Sleep(20);
    PostThreadMessageA(me, WM_APP, 3, 4);
  });
  MSG m;
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.message, WM_APP);
  poster.join();
}

TEST(MessageQueue, APostReachesAThreadThatHasNotCalledInYet) {
  std::atomic<DWORD> tid{0};
  std::atomic<bool> posted{false};
  MSG got{};
  std::thread t([&] {
    tid = static_cast<DWORD>(gettid());  // no call into the layer before the post
    while (!posted.load()) std::this_thread::yield();
    GetMessageA(&got, nullptr, 0, 0);
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(PostThreadMessageA(tid, WM_USER + 5, 55, 0));
  posted = true;
  t.join();
  EXPECT_EQ(got.message, WM_USER + 5);
  EXPECT_EQ(got.wParam, 55u);
}

TEST(MessageQueue, PostsToUnknownThreadsAndWindowsFail) {
  EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  HWND bogus = reinterpret_cast<HWND>(0x4242);
  EXPECT_FALSE(PostMessageA(bogus, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(SendMessageA(bogus, WM_USER, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(IsWindow(bogus));
  EXPECT_EQ(GetWindowThreadProcessId(bogus, nullptr), 0u);
  MSG m;
  EXPECT_EQ(GetMessageA(&m, bogus, 0, 0), -1);
}

// The waits of the OS-lock wrappers: a wait that also watches the queue.
TEST(MessageWait, ReportsNewInputOnlyUntilTheThreadLooks) {
  drain();
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // An event set before the wait wins at once.
  SetEvent(e);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
  // A posted message ends the wait and is still in the queue afterwards.
  PostThreadMessageA(GetCurrentThreadId(), WM_USER, 9, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 9u);
  // Having looked, the message is no longer new; unless input-available.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &e, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
            WAIT_OBJECT_0 + 1);
  // A mask without posted messages ignores them.
  PostThreadMessageA(GetCurrentThreadId(), WM_USER, 10, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_KEY), WAIT_TIMEOUT);
  // No handles at all: a wait for input alone.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  drain();
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(MessageWait, APostFromAnotherThreadWakesTheWait) {
  drain();
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD me = GetCurrentThreadId();
  std::thread poster([me] {
    Sleep(20);
    PostThreadMessageA(me, WM_USER, 0, 0);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 20000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  poster.join();
  drain();
  CloseHandle(e);
}

// A window's thread: creates the window, reports it, then waits on an event
// with an eye on its queue until the event is set.
struct WindowThread {
  WindowThread() {
    ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    finish = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    thread = std::thread([this] {
      tid = GetCurrentThreadId();
      window = make_doubler();
      SetEvent(ready);
      wait_result = MsgWaitForMultipleObjects(1, &finish, FALSE, 20000, QS_ALLINPUT);
    });
    WaitForSingleObject(ready, INFINITE);
  }
  ~WindowThread() {
    SetEvent(finish);
    if (thread.joinable()) thread.join();
    CloseHandle(ready);
    CloseHandle(finish);
  }
  HANDLE ready, finish;
  std::thread thread;
  std::atomic<DWORD> tid{0};
  HWND window = nullptr;
  std::atomic<DWORD> wait_result{WAIT_FAILED};
};

TEST(SendMessage, IsServedByTheOwnerInsideItsWait) {
  WindowThread owner;
  ASSERT_NE(owner.window, nullptr);
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(owner.window, &pid), owner.tid.load());
  EXPECT_EQ(pid, GetCurrentProcessId());
  for (WPARAM i = 1; i <= 200; ++i) {
    EXPECT_EQ(SendMessageA(owner.window, WM_USER + 1, i, 0), static_cast<LRESULT>(2 * i));
    EXPECT_EQ(procedure_thread.load(), owner.tid.load());
  }
  // The sends were served inside the wait, which is still waiting.
  EXPECT_EQ(owner.wait_result.load(), WAIT_FAILED);
  SetEvent(owner.finish);
  owner.thread.join();
  EXPECT_EQ(owner.wait_result.load(), WAIT_OBJECT_0);
}

TEST(SendMessage, ManySendersAtOnceEachGetTheirOwnAnswer) {
  WindowThread owner;
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t)
    senders.emplace_back([&, t] {
      for (WPARAM i = 0; i < 300; ++i) {
        WPARAM v = static_cast<WPARAM>(t) * 1000 + i;
        if (SendMessageA(owner.window, WM_USER + 1, v, 0) != static_cast<LRESULT>(2 * v)) wrong++;
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Two threads sending to each other's windows while each waits for its own
// send: each serves the other inside its SendMessageA.
HWND window_a = nullptr, window_b = nullptr;
LRESULT CALLBACK_forwarder(HWND self, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_USER + 1 && wparam > 0)
    return 1 + SendMessageA(self == window_a ? window_b : window_a, WM_USER + 1, wparam - 1, 0);
  return 0;
}

TEST(SendMessage, NestedSendsBetweenTwoThreadsDoNotDeadlock) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = CALLBACK_forwarder;
  wc.lpszClassName = "ZylTestForwarder";
  RegisterClassA(&wc);
  window_a = CreateWindowExA(0, "ZylTestForwarder", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                             nullptr);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread other([&] {
    window_b = CreateWindowExA(0, "ZylTestForwarder", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
    SetEvent(ready);
    MsgWaitForMultipleObjects(1, &finish, FALSE, 20000, QS_ALLINPUT);
  });
  WaitForSingleObject(ready, INFINITE);
  // a -> b -> a -> ...: ten hops, alternating threads, each blocked sender
  // serving the next hop.
  EXPECT_EQ(SendMessageA(window_b, WM_USER + 1, 10, 0), 10);
  SetEvent(finish);
  other.join();
  DestroyWindow(window_a);
  CloseHandle(ready);
  CloseHandle(finish);
}

TEST(SendMessage, ASendToAThreadThatEndsWithoutServingReturnsZero) {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HWND window = nullptr;
  std::thread owner([&] {
    window = make_doubler();
    SetEvent(ready);
    WaitForSingleObject(go, INFINITE);  // a wait that serves nothing
  });
  WaitForSingleObject(ready, INFINITE);
  LRESULT result = -1;
  std::thread sender([&] { result = SendMessageA(window, WM_USER + 1, 21, 0); });
  Sleep(20);
  SetEvent(go);
  owner.join();
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(IsWindow(window));  // its windows went with it
  CloseHandle(ready);
  CloseHandle(go);
}

TEST(Windows, CreateDispatchCloseAndDestroy) {
  drain();
  destroyed = 0;
  HWND w = make_doubler();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(IsWindow(w));
  // Posted to the window, dispatched to its procedure.
  ASSERT_TRUE(PostMessageA(w, WM_USER + 1, 8, 0));
  MSG m;
  ASSERT_EQ(GetMessageA(&m, w, 0, 0), 1);
  EXPECT_EQ(m.hwnd, w);
  EXPECT_EQ(DispatchMessageA(&m), 16);
  EXPECT_FALSE(TranslateMessage(&m));
  // Only the owner destroys it.
  BOOL other_destroy = TRUE;
  DWORD other_error = 0;
  std::thread t([&] {
    other_destroy = DestroyWindow(w);
    other_error = GetLastError();
  });
  t.join();
  EXPECT_FALSE(other_destroy);
  EXPECT_EQ(other_error, ERROR_ACCESS_DENIED);
  // The default procedure destroys a window on WM_CLOSE.
  EXPECT_EQ(SendMessageA(w, WM_CLOSE, 0, 0), 0);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(DestroyWindow(w));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // Classes: names are case-insensitive and unique; unknown ones fail.
  WNDCLASSA wc{};
  wc.lpfnWndProc = CALLBACK_doubler;
  wc.lpszClassName = "ZYLTESTDOUBLER";
  EXPECT_EQ(RegisterClassA(&wc), 0);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                            nullptr),
            nullptr);
}

std::atomic<int> timer_procs{0};
void count_timer_proc(HWND, UINT, UINT_PTR id, DWORD) {
  if (id == 9) timer_procs++;
}

TEST(WindowTimers, PostOneWaitingTimerMessageAtATimeUntilKilled) {
  drain();
  HWND w = make_doubler();
  ASSERT_EQ(SetTimer(w, 7, 15, nullptr), 7u);
  // Not pumping for a while still leaves a single WM_TIMER waiting.
  Sleep(120);
  MSG m;
  int timers = 0;
  // The drain may meet fresh expiries: one at a period boundary, one more per
  // period a slow (loaded) drain takes. Without coalescing there would be 8.
  DWORD drain_start = GetTickCount();
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.hwnd, w);
    EXPECT_EQ(m.wParam, 7u);
    timers++;
  }
  DWORD drained_in = GetTickCount() - drain_start;
  EXPECT_GE(timers, 1);
  EXPECT_LE(timers, 2 + static_cast<int>(drained_in / 15));
  // And they keep coming, waking a blocked GetMessageA.
  ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_TRUE(KillTimer(w, 7));
  EXPECT_FALSE(KillTimer(w, 7));
  drain();
  Sleep(50);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  // A timer with a procedure: dispatching runs the procedure.
  timer_procs = 0;
  ASSERT_EQ(SetTimer(w, 9, 10, count_timer_proc), 9u);
  while (timer_procs.load() < 3) {
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
    DispatchMessageA(&m);
  }
  // Destroying the window ends its timers.
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_FALSE(KillTimer(w, 9));
  EXPECT_EQ(SetTimer(w, 1, 10, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  drain();
}

}  // namespace
