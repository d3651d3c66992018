// Suspension against every operation of the layer: target threads loop in
// one kind of operation each (memory, waits on 216 handles, thread-local
// slots, timers, messages, malloc and free on the one arena every thread
// shares), while suspenders stop them, read their registers, then use those
// same operations themselves before letting them go, as a collector, the
// stop-the-world controller or the profiler will. A target stopped while
// holding a lock or allocator state its suspender needs next hangs the
// suspender; a watchdog turns a hang into a failure naming the operation.
//
// Regressions shown here: a target stopped inside VirtualQuery held the
// memory table's plain mutex, and the suspender's next VirtualAlloc hung
// within a few cycles; a suspender's wait on 216 handles allocated its
// arrays with malloc and hung against a target stopped inside free; a
// starting or ending thread allocated while holding the thread registry's
// lock, and hung there against a target stopped inside malloc while its
// suspender waited for that lock; closing a handle grew the handle table's
// line of free slots under its lock, so a target closing handles while
// another thread held the heap's lock could not take its suspension, and
// SuspendThread failed after 5 s (the starting-threads target, now and then);
// the same held for a thread creating and closing named objects, or making,
// retitling and destroying windows, which allocated under the name table's
// and the window registry's locks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "platform/win32_windows.h"

namespace {

// Every thread on one malloc arena, so a target stopped inside malloc holds
// the lock any other allocation needs.
[[maybe_unused]] const int one_arena = mallopt(M_ARENA_MAX, 1);

#if defined(ZYL_SANITIZE_address)
constexpr int kCyclesPerKind = 150;
constexpr int kStopTheWorldCycles = 300;
#else
constexpr int kCyclesPerKind = 400;
constexpr int kStopTheWorldCycles = 1000;
#endif
constexpr int kWatchdogSeconds = 20;
constexpr DWORD kHandles = 216;  // the I/O wait's size

enum class Kind { Memory, Waits, Slots, Timers, Messages, Heap, Threads, Count };
const char* const kKindNames[] = {"memory",   "waits on 216 handles", "thread-local slots", "timers",
                                  "messages", "malloc and free",      "starting threads"};

struct Shared {
  HANDLE events[kHandles];
  std::atomic<bool> stop{false};
  std::atomic<int> timer_fires{0};
  Shared() {
    for (HANDLE& e : events) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~Shared() {
    for (HANDLE e : events) CloseHandle(e);
  }
};

// --- the watchdog ---

// What each suspender is doing, for the watchdog's report.
struct SuspenderState {
  std::atomic<const char*> step{"not started"};
  std::atomic<int> target{-1};  // index of the target it is stopping or letting go
  std::atomic<int> cycle{0};
};
constexpr int kMaxSuspenders = 3;
SuspenderState suspender_states[kMaxSuspenders];
thread_local SuspenderState* my_state = &suspender_states[0];

std::atomic<uint64_t> progress{0};
std::atomic<const char*> target_kind{""};
struct Target;
std::atomic<std::vector<Target>*> watched_targets{nullptr};
void report_targets(std::FILE* out);

// Writes what every suspender and target was doing, to stderr and to a file
// beside the test (ctest may keep no output of an aborted test).
void report_hang_to(std::FILE* out) {
  std::fprintf(out, "no progress for %d s; targets: %s\n", kWatchdogSeconds, target_kind.load());
  for (int i = 0; i < kMaxSuspenders; ++i)
    std::fprintf(out, "suspender %d: cycle %d, in %s, target %d\n", i, suspender_states[i].cycle.load(),
                 suspender_states[i].step.load(), suspender_states[i].target.load());
  report_targets(out);
  std::fflush(out);
}

// stderr first: opening the file allocates, and a hang may hold the C
// heap's lock for ever.
void report_hang() {
  report_hang_to(stderr);
  if (std::FILE* file = std::fopen("suspend_stress_watchdog.txt", "w")) {
    report_hang_to(file);
    std::fclose(file);
  }
}

class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          uint64_t seen = progress.load();
          int still = 0;
          while (!done_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint64_t now = progress.load();
            still = now == seen ? still + 1 : 0;
            seen = now;
            if (still >= kWatchdogSeconds * 10) {
              report_hang();
              std::abort();
            }
          }
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// --- the operations, as targets loop in them and suspenders call them ---

void step(const char* name) {
  my_state->step.store(name);
  progress.fetch_add(1, std::memory_order_relaxed);
}

void memory_round(bool as_suspender) {
  if (as_suspender) step("VirtualAlloc");
  char* p = static_cast<char*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS));
  if (p == nullptr) std::abort();
  VirtualAlloc(p + 65536, 65536, MEM_COMMIT, PAGE_READWRITE);
  p[65536] = 1;
  if (as_suspender) step("VirtualQuery");
  MEMORY_BASIC_INFORMATION mbi;
  VirtualQuery(p + 65536, &mbi, sizeof mbi);
  VirtualQuery(reinterpret_cast<void*>(&std::abort), &mbi, sizeof mbi);  // not ours
  if (as_suspender) step("VirtualProtect");
  DWORD old;
  VirtualProtect(p + 65536, 4096, PAGE_READONLY, &old);
  if (as_suspender) step("VirtualFree");
  VirtualFree(p + 65536, 65536, MEM_DECOMMIT);
  VirtualFree(p, 0, MEM_RELEASE);
}

void waits_round(Shared& s, std::mt19937& rng, bool as_suspender) {
  if (as_suspender) step("WaitForMultipleObjects on 216 handles");
  HANDLE e = s.events[rng() % kHandles];
  WaitForMultipleObjects(kHandles, s.events, FALSE, 0);
  SetEvent(e);
  WaitForMultipleObjects(kHandles, s.events, FALSE, 0);
  ResetEvent(e);
  if (as_suspender) step("MsgWaitForMultipleObjectsEx on 216 handles");
  MsgWaitForMultipleObjectsEx(kHandles, s.events, 0, QS_ALLINPUT, 0);
  if (as_suspender) step("wait for all of 8 handles");
  HANDLE mine[8];
  for (HANDLE& m : mine) m = s.events[rng() % kHandles];
  std::sort(mine, mine + 8);
  if (std::adjacent_find(mine, mine + 8) == mine + 8) WaitForMultipleObjects(8, mine, TRUE, 0);
}

void slots_round(bool as_suspender) {
  if (as_suspender) step("TlsAlloc");
  DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) return;
  TlsSetValue(slot, &slot);
  if (TlsGetValue(slot) != &slot) std::abort();
  TlsFree(slot);
}

void count_fire(LPVOID p, BOOL) { static_cast<Shared*>(p)->timer_fires.fetch_add(1); }

void timers_round(Shared& s, bool as_suspender) {
  if (as_suspender) step("CreateTimerQueueTimer");
  HANDLE t = nullptr;
  if (!CreateTimerQueueTimer(&t, nullptr, count_fire, &s, as_suspender ? 600000 : 0, 0, WT_EXECUTEONLYONCE))
    return;
  if (as_suspender) step("ChangeTimerQueueTimer");
  ChangeTimerQueueTimer(nullptr, t, as_suspender ? 700000 : 1, 0);
  if (as_suspender) step("DeleteTimerQueueTimer");
  DeleteTimerQueueTimer(nullptr, t, INVALID_HANDLE_VALUE);
}

void messages_round(DWORD to, bool as_suspender) {
  if (as_suspender) step("PostThreadMessageA");
  PostThreadMessageA(GetCurrentThreadId(), WM_USER, 1, 2);
  if (to != 0) PostThreadMessageA(to, WM_USER, 3, 4);
  if (as_suspender) step("PeekMessageA");
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// A thread that starts and ends at once: its start and end take the thread
// registry's lock, which a suspender's own calls need while a target it
// stopped may hold the C heap's lock.
DWORD empty_thread(LPVOID) { return 0; }
void threads_round() {
  HANDLE h = CreateThread(nullptr, 0, empty_thread, nullptr, 0, nullptr);
  if (h == nullptr) return;
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

void heap_round(std::mt19937& rng, void** live, int n) {
  int i = static_cast<int>(rng() % n);
  free(live[i]);
  live[i] = malloc(16 + rng() % 65536);
}

// Everything a suspender does while it holds targets stopped; touches no C
// heap (the targets may be stopped inside malloc).
void suspender_round(Shared& s, std::mt19937& rng, DWORD post_to) {
  memory_round(true);
  waits_round(s, rng, true);
  slots_round(true);
  timers_round(s, true);
  messages_round(post_to, true);
}

struct Target {
  Shared* shared;
  Kind kind;
  uint32_t seed;
  std::atomic<uint64_t> rounds{0};
  HANDLE handle = nullptr;
  DWORD id = 0;
};

DWORD run_target(LPVOID p) {
  auto* t = static_cast<Target*>(p);
  std::mt19937 rng(t->seed);
  void* live[64] = {};
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);  // its queue exists before a suspender posts to it
  while (!t->shared->stop.load(std::memory_order_relaxed)) {
    switch (t->kind) {
      case Kind::Memory: memory_round(false); break;
      case Kind::Waits: waits_round(*t->shared, rng, false); break;
      case Kind::Slots: slots_round(false); break;
      case Kind::Timers: timers_round(*t->shared, false); break;
      case Kind::Messages: messages_round(0, false); break;
      case Kind::Heap: heap_round(rng, live, 64); break;
      case Kind::Threads: threads_round(); break;
      case Kind::Count: break;
    }
    t->rounds.fetch_add(1, std::memory_order_relaxed);
  }
  for (void* b : live) free(b);
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  return 0;
}

void report_targets(std::FILE* out) {
  std::vector<Target>* targets = watched_targets.load();
  if (!targets) return;
  for (size_t i = 0; i < targets->size(); ++i) {
    Target& t = (*targets)[i];
    std::fprintf(out, "target %zu (%s, thread %u): %llu rounds\n", i,
                 kKindNames[static_cast<int>(t.kind)], static_cast<unsigned>(t.id),
                 static_cast<unsigned long long>(t.rounds.load()));
  }
}

void start(Target& t) {
  t.handle = CreateThread(nullptr, 0, run_target, &t, 0, &t.id);
  ASSERT_NE(t.handle, nullptr);
  while (t.rounds.load() == 0) std::this_thread::yield();
}

// Stops t (with its registers read), or fails the test.
bool stop_target(Target& t) {
  if (std::vector<Target>* all = watched_targets.load()) my_state->target = static_cast<int>(&t - all->data());
  step("SuspendThread");
  if (SuspendThread(t.handle) == static_cast<DWORD>(-1)) return false;
  step("GetThreadContext");
  CONTEXT c;
  c.ContextFlags = CONTEXT_FULL;
  return GetThreadContext(t.handle, &c) != FALSE;
}

bool let_go(Target& t) {
  if (std::vector<Target>* all = watched_targets.load()) my_state->target = static_cast<int>(&t - all->data());
  step("ResumeThread");
  return ResumeThread(t.handle) != static_cast<DWORD>(-1);
}

void finish(Shared& s, std::vector<Target>& targets) {
  s.stop = true;
  for (Target& t : targets) {
    EXPECT_EQ(WaitForSingleObject(t.handle, 30000), WAIT_OBJECT_0) << kKindNames[static_cast<int>(t.kind)];
    CloseHandle(t.handle);
  }
}

#if defined(ZYL_SANITIZE_thread)
#define SKIP_UNDER_TSAN() \
  GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points: no signal-driven suspension"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

class SuspendStress : public ::testing::TestWithParam<Kind> {};

TEST_P(SuspendStress, ASuspenderUsesTheLayerWhileItsTargetIsStoppedInside) {
  SKIP_UNDER_TSAN();
  Shared shared;
  std::mt19937 rng(7);
  suspender_round(shared, rng, 0);  // this thread's record, queue and scratch first
  std::vector<Target> targets(1);
  targets[0].shared = &shared;
  targets[0].kind = GetParam();
  targets[0].seed = 11;
  target_kind = kKindNames[static_cast<int>(GetParam())];
  start(targets[0]);
  watched_targets = &targets;
  {
    Watchdog watchdog;
    for (int cycle = 0; cycle < kCyclesPerKind; ++cycle) {
      my_state->cycle = cycle;
      ASSERT_TRUE(stop_target(targets[0])) << "cycle " << cycle;
      suspender_round(shared, rng, targets[0].id);
      ASSERT_TRUE(let_go(targets[0]));
    }
  }
  watched_targets = nullptr;
  uint64_t rounds = targets[0].rounds.load();
  finish(shared, targets);
  EXPECT_GT(rounds, 1u);
}

// The C heap's lock held for as long as the test likes: malloc_stats prints
// to stderr while it holds the arena's lock, and stderr is made a full pipe.
class HeapLockHeld {
 public:
  HeapLockHeld() {
    if (pipe2(pipe_, O_CLOEXEC) != 0) std::abort();
    fcntl(pipe_[1], F_SETPIPE_SZ, 4096);
    fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    char fill[512] = {};
    while (write(pipe_[1], fill, sizeof fill) > 0) {
    }
    fcntl(pipe_[1], F_SETFL, 0);
    saved_stderr_ = dup(2);
    holder_ = std::thread([this] {
      holder_tid_ = static_cast<int>(syscall(SYS_gettid));
      while (!go_.load()) std::this_thread::yield();
      malloc_stats();
      done_ = true;
    });
    while (holder_tid_.load() == 0) std::this_thread::yield();
    std::fflush(stderr);
    dup2(pipe_[1], 2);
    go_ = true;
    // Held once the holder sleeps in its write (system call 1).
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", holder_tid_.load());
    for (;;) {
      char buf[32] = {};
      int fd = open(path, O_RDONLY);
      ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
      if (fd >= 0) close(fd);
      if (n > 1 && buf[0] == '1' && buf[1] == ' ') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~HeapLockHeld() {
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    char sink[4096];
    while (!done_.load()) {
      while (read(pipe_[0], sink, sizeof sink) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dup2(saved_stderr_, 2);
    close(saved_stderr_);
    holder_.join();
    close(pipe_[0]);
    close(pipe_[1]);
  }

 private:
  int pipe_[2];
  int saved_stderr_;
  std::atomic<int> holder_tid_{0};
  std::atomic<bool> go_{false}, done_{false};
  std::thread holder_;
};

struct Closer {
  std::vector<HANDLE> copies;
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> ready{false}, closed{false}, stop{false};
};

DWORD close_copies(LPVOID p) {
  auto* c = static_cast<Closer*>(p);
  WaitForSingleObject(c->go, 0);  // whatever a wait sets up on first use, made now
  c->ready = true;
  WaitForSingleObject(c->go, INFINITE);
  for (HANDLE h : c->copies) CloseHandle(h);
  c->closed = true;
  while (!c->stop.load()) __builtin_ia32_pause();
  return 0;
}

// Closing a handle that is not its object's last touches no C heap, so a
// thread closing thousands of them while another holds the heap's lock
// finishes, and can be suspended there.
TEST(SuspendWhileTheHeapIsHeld, AThreadClosingHandlesCanBeSuspended) {
  SKIP_UNDER_TSAN();
#if defined(ZYL_SANITIZE_address)
  GTEST_SKIP() << "the sanitizer's allocator has no arena lock to hold";
#endif
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Closer closer;
  closer.copies.resize(3000);
  for (HANDLE& h : closer.copies)
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &h, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  HANDLE thread = CreateThread(nullptr, 0, close_copies, &closer, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (!closer.ready.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // into its wait
  bool closed;
  DWORD suspended;
  {
    HeapLockHeld held;
    SetEvent(closer.go);
    for (int i = 0; i < 10000 && !closer.closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    closed = closer.closed.load();
    suspended = SuspendThread(thread);
  }
  EXPECT_TRUE(closed) << "closing handles waited for the C heap";
  EXPECT_EQ(suspended, 0u) << "error " << GetLastError();
  if (suspended == 0) ResumeThread(thread);
  closer.stop = true;
  EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(closer.go);
  CloseHandle(event);
}

// Operations whose regions that hold suspension off used to allocate: each
// case's step is done in a loop by one thread while another holds the heap's
// lock. The step needs the heap every time (names longer than any size the
// per-thread caches keep), so the looper soon waits for it; done outside the
// region it can still be suspended, inside it SuspendThread fails after 5 s.
struct HeapHeldCase {
  const char* name;
  void (*step)(int i);
};

const std::string& long_name(int i) {
  static thread_local std::string names[2] = {std::string(2000, 'a'), std::string(2000, 'b')};
  return names[i & 1];
}

void named_objects_step(int i) {
  // A name taken by a live object, then a fresh one once both are closed.
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, long_name(i).c_str());
  HANDLE again = CreateEventA(nullptr, TRUE, FALSE, long_name(i).c_str());
  CloseHandle(again);
  CloseHandle(first);
}

void PrintTo(const HeapHeldCase& c, std::ostream* os) { *os << c.name; }

LRESULT plain_window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return DefWindowProcA(w, m, wp, lp);
}

void windows_step(int i) {
  static const bool registered = [] {
    WNDCLASSA c{};
    c.lpfnWndProc = plain_window_proc;
    c.cbWndExtra = 2048;  // extra bytes beyond the caches too
    c.lpszClassName = "HeapHeldWindow";
    return RegisterClassA(&c) != 0;
  }();
  if (!registered) std::abort();
  HWND w = CreateWindowExA(0, "HeapHeldWindow", long_name(i).c_str(), WS_OVERLAPPEDWINDOW, 0, 0,
                           100, 100, nullptr, nullptr, nullptr, nullptr);
  if (w == nullptr) std::abort();
  SetWindowTextA(w, long_name(i + 1).c_str());
  for (UINT_PTR id = 1; id <= 40; ++id) SetTimer(w, id, 100000, nullptr);  // the list grows
  KillTimer(w, 1);
  DestroyWindow(w);
}

const HeapHeldCase kHeapHeldCases[] = {
    {"NamedObjects", named_objects_step},
    {"Windows", windows_step},
};

struct HeapLooper {
  const HeapHeldCase* c;
  std::atomic<long> steps{0};
  std::atomic<bool> stop{false};
};

DWORD loop_steps(LPVOID p) {
  auto* l = static_cast<HeapLooper*>(p);
  for (int i = 0; !l->stop.load(); ++i) {
    l->c->step(i);
    l->steps++;
  }
  return 0;
}

class SuspendWhileTheHeapIsHeldDuring : public ::testing::TestWithParam<HeapHeldCase> {};

TEST_P(SuspendWhileTheHeapIsHeldDuring, ALoopOfTheOperationCanBeSuspended) {
  SKIP_UNDER_TSAN();
#if defined(ZYL_SANITIZE_address)
  GTEST_SKIP() << "the sanitizer's allocator has no arena lock to hold";
#endif
  HeapLooper looper;
  looper.c = &GetParam();
  HANDLE thread = CreateThread(nullptr, 0, loop_steps, &looper, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  while (looper.steps.load() < 100) std::this_thread::yield();
  long during_hold;
  DWORD suspended, error;
  {
    HeapLockHeld held;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the heap
    long steps = looper.steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    during_hold = looper.steps.load() - steps;
    suspended = SuspendThread(thread);
    error = GetLastError();
  }
  EXPECT_EQ(during_hold, 0) << "the step did not need the heap: the case shows nothing";
  EXPECT_EQ(suspended, 0u) << "error " << error;
  if (suspended == 0) ResumeThread(thread);
  looper.stop = true;
  EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

INSTANTIATE_TEST_SUITE_P(EachRegion, SuspendWhileTheHeapIsHeldDuring,
                         ::testing::ValuesIn(kHeapHeldCases),
                         [](const ::testing::TestParamInfo<HeapHeldCase>& info) {
                           return std::string(info.param.name);
                         });

const char* const kTestNames[] = {"Memory", "Waits", "Slots", "Timers", "Messages", "Heap", "Threads"};

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return kTestNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SuspendStress,
                         ::testing::Values(Kind::Memory, Kind::Waits, Kind::Slots, Kind::Timers,
                                           Kind::Messages, Kind::Heap, Kind::Threads),
                         kind_name);

struct Suspender {
  SuspenderState* state;
  Shared* shared;
  std::vector<Target>* targets;
  uint32_t seed;
  std::atomic<bool> ready{false};
  std::atomic<bool>* go;
  std::atomic<int> failures{0};
};

DWORD run_suspender(LPVOID p) {
  auto* s = static_cast<Suspender*>(p);
  my_state = s->state;
  std::mt19937 rng(s->seed);
  suspender_round(*s->shared, rng, 0);  // records, queue and scratch made before any target stops
  s->ready = true;
  while (!s->go->load()) SwitchToThread();
  std::vector<Target>& targets = *s->targets;
  for (int cycle = 0; cycle < kStopTheWorldCycles; ++cycle) {
    s->state->cycle = cycle;
    for (Target& t : targets)
      if (!stop_target(t)) {
        s->failures++;
        std::fprintf(stderr, "cycle %d: suspending the %s target failed with error %u\n", cycle,
                     kKindNames[static_cast<int>(t.kind)], static_cast<unsigned>(GetLastError()));
      }
    suspender_round(*s->shared, rng, targets[rng() % targets.size()].id);
    for (Target& t : targets)
      if (!let_go(t)) s->failures++;
  }
  return 0;
}

TEST(SuspendStressWorld, TwoSuspendersStopEveryKindOfTargetAtOnceThousandsOfTimes) {
  SKIP_UNDER_TSAN();
  Shared shared;
  // One target of the kind that starts threads: each start holds off its
  // suspension for a moment (signals blocked), and one shows the hazard.
  std::vector<Target> targets(2 * static_cast<int>(Kind::Count) - 1);
  for (size_t i = 0; i < targets.size(); ++i) {
    targets[i].shared = &shared;
    targets[i].kind = static_cast<Kind>(i % static_cast<int>(Kind::Count));
    targets[i].seed = static_cast<uint32_t>(100 + i);
  }
  target_kind = "every kind at once";
  std::atomic<bool> go{false};
  Suspender suspenders[2];
  HANDLE handles[2];
  for (int i = 0; i < 2; ++i) {
    suspenders[i].state = &suspender_states[i + 1];
    suspenders[i].shared = &shared;
    suspenders[i].targets = &targets;
    suspenders[i].seed = static_cast<uint32_t>(i + 1);
    suspenders[i].go = &go;
    handles[i] = CreateThread(nullptr, 0, run_suspender, &suspenders[i], 0, nullptr);
    while (!suspenders[i].ready.load()) std::this_thread::yield();
  }
  for (Target& t : targets) start(t);
  watched_targets = &targets;
  std::vector<uint64_t> before;
  for (Target& t : targets) before.push_back(t.rounds.load());
  {
    Watchdog watchdog;
    go = true;
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, INFINITE), WAIT_OBJECT_0);
  }
  watched_targets = nullptr;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(suspenders[i].failures.load(), 0);
    CloseHandle(handles[i]);
  }
  for (size_t i = 0; i < targets.size(); ++i)
    EXPECT_GT(targets[i].rounds.load(), before[i]) << kKindNames[static_cast<int>(targets[i].kind)];
  finish(shared, targets);
}

}  // namespace
