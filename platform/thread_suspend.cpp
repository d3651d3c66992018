// Suspension of threads and access to a suspended thread's registers.
//
// Protocol (sstate of the target's record; counts under its suspend_mutex):
//   1. SuspendThread raising the count from 0 first takes back a resumption
//      the target has not acted on yet (kResuming -> kSuspended): the thread
//      never left its handler, so it is still stopped with its context (and
//      any edits not yet written back) in the record, and the suspender
//      returns without waiting for it to be scheduled. Otherwise it lets a
//      resumption under way finish (kLeaving -> kRunning), then stores
//      kRequested and queues PLATFORM_SUSPEND_SIGNAL to the target, carrying
//      the record's address.
//   2. The target's handler moves kRequested -> kCapturing, copies its
//      ucontext into the record's CONTEXT, stores kSuspended and wakes the
//      suspender, which returns only now: the thread is stopped for real.
//   3. Get/SetThreadContext read and edit the captured CONTEXT while
//      kSuspended; edits are remembered by group in dirty_flags.
//   4. ResumeThread bringing the count to 0 stores kResuming and returns;
//      the handler claims it (kResuming -> kLeaving; a claim that finds
//      kSuspended again was taken back and it sleeps on), writes the edited
//      groups back into its ucontext, stores kRunning and returns, so the
//      thread continues at the edited context.
// Each side waits for the other by spinning a few microseconds (a sample's
// whole hand-shake fits in that, with no sleep and no wake-up), then on the
// sstate futex; a side that changes sstate makes the futex call only when
// the record's sleepers count says someone sleeps on it. A target that is
// runnable but not running takes the signal only when the scheduler next
// picks it, which no unprivileged call can hasten: on a crowded processor
// that is the other runnable threads' slices (milliseconds), so step 1 never
// makes a suspender wait for a target it can take back.
// A thread inside one of the layer's internal locks (a SuspendGuard region)
// defers the signal: the handler notes it and the region's end re-raises it,
// so a suspended thread never holds a lock the suspender may need.
// A target that never takes the signal (it blocks it, or sits in a handler
// for ever) makes SuspendThread fail with ERROR_TIMEOUT: at once when its
// blocked mask in /proc shows the signal blocked at several polls in a row
// (not counting polls while it is still leaving the suspend handler of its
// last suspension), otherwise after kSuspendTimeoutMs.
// The handler uses only atomics, futexes, the monotonic clock and plain
// copies.
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>

#include "platform/objects.h"
#include "platform/thread_record.h"

namespace platform {

thread_local constinit int suspend_guard_depth = 0;
thread_local constinit void* suspend_deferred = nullptr;
thread_local constinit const std::atomic<uint32_t>* suspend_defer_word = nullptr;
thread_local constinit int wait_depth = 0;

namespace {

constexpr uint32_t kCapturing = 4;
constexpr uint32_t kLeaving = 5;
constexpr DWORD kCapturedGroups = CONTEXT_FULL | CONTEXT_SEGMENTS;
// How often a waiting suspender or resumer checks that the target still lives.
constexpr DWORD kLivenessPollMs = 10;
// How long a suspender waits for a target to take the signal at most: far
// above any guarded region, which ends in microseconds.
constexpr DWORD kSuspendTimeoutMs = 5000;
// Polls in a row that must see the signal blocked: a target may block it for
// a moment (while leaving the handler of an earlier suspension).
constexpr int kBlockedPolls = 5;
// How long either side of the hand-shake spins before it sleeps: above a
// signal's delivery plus a profiler's walk of the stopped stack, far below
// a sleep's wake-up on an idle processor.
constexpr long kSpinNs = 40000;
constexpr long kMinSpinNs = 1000;

std::once_flag handler_once;

int queue_suspend_signal(ThreadRecord* t) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = PLATFORM_SUSPEND_SIGNAL;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_ptr = t;
  return static_cast<int>(
      syscall(SYS_rt_tgsigqueueinfo, getpid(), t->tid, PLATFORM_SUSPEND_SIGNAL, &info));
}

bool thread_gone(ThreadRecord* t) {
  return syscall(SYS_tgkill, getpid(), t->tid, 0) != 0 && errno == ESRCH;
}

long long monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Moves the hand-shake on and wakes whoever sleeps on it. Sequentially
// consistent with sleep_while's count and look: either the sleeper sees the
// new state or this store sees the sleeper.
void set_state(ThreadRecord* t, uint32_t to) {
  t->sstate.store(to, std::memory_order_seq_cst);
  if (t->sleepers.load(std::memory_order_seq_cst) != 0) futex_wake(&t->sstate, INT_MAX);
}

// One sleep on the hand-shake while it reads `from`, until the deadline.
void sleep_while(ThreadRecord* t, uint32_t from, const WaitDeadline& deadline) {
  t->sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (t->sstate.load(std::memory_order_seq_cst) == from) futex_wait(&t->sstate, from, deadline);
  t->sleepers.fetch_sub(1, std::memory_order_release);
}

// Spins while sstate == from, for at most the record's spin budget; true
// when it changed. The budget adapts: halved by a spin that ran out (the
// other side was not on a processor, as on a loaded machine, where spinning
// only burns time), doubled back towards kSpinNs by one that succeeded.
bool spin_while(ThreadRecord* t, uint32_t from) {
  long budget = t->spin_budget_ns.load(std::memory_order_relaxed);
  long long start = 0;
  for (unsigned i = 0;; ++i) {
    if (t->sstate.load(std::memory_order_acquire) != from) {
      if (budget < kSpinNs) t->spin_budget_ns.store(budget * 2 < kSpinNs ? budget * 2 : kSpinNs, std::memory_order_relaxed);
      return true;
    }
    __builtin_ia32_pause();
    if ((i & 31) == 0) {
      long long now = monotonic_ns();
      if (start == 0) {
        start = now;
      } else if (now - start > budget) {
        if (budget > kMinSpinNs) t->spin_budget_ns.store(budget / 2, std::memory_order_relaxed);
        return false;
      }
    }
  }
}

void suspend_handler(int, siginfo_t* info, void* ucontext) {
  int saved_errno = errno;
  if (info->si_code != SI_QUEUE || info->si_pid != getpid()) {
    errno = saved_errno;
    return;
  }
  auto* t = static_cast<ThreadRecord*>(info->si_value.sival_ptr);
  if (suspend_guard_depth > 0 ||
      (suspend_defer_word && suspend_defer_word->load(std::memory_order_relaxed) != 0)) {
    suspend_deferred = t;  // re-raised when the guarded region ends
    errno = saved_errno;
    return;
  }
  uint32_t expected = kRequested;
  if (!t->sstate.compare_exchange_strong(expected, kCapturing, std::memory_order_acq_rel)) {
    errno = saved_errno;  // stale: the suspension was withdrawn
    return;
  }
  t->in_suspend_handler.store(1, std::memory_order_relaxed);
  platform_context_from_ucontext(&t->context, ucontext, kCapturedGroups);
  t->captured_in_wait = wait_depth > 0;
  set_state(t, kSuspended);
  for (;;) {
    if (!spin_while(t, kSuspended))
      while (t->sstate.load(std::memory_order_acquire) == kSuspended) sleep_while(t, kSuspended, WaitDeadline{});
    uint32_t resuming = kResuming;
    if (t->sstate.compare_exchange_strong(resuming, kLeaving, std::memory_order_acq_rel)) break;
    // A new suspension took the resumption back before this thread saw it.
  }
  if (t->dirty_flags != 0) {
    t->context.ContextFlags = t->dirty_flags;
    platform_context_to_ucontext(ucontext, &t->context);
    t->dirty_flags = 0;
  }
  set_state(t, kRunning);
  t->in_suspend_handler.store(0, std::memory_order_release);
  errno = saved_errno;
}

void install_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = suspend_handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(PLATFORM_SUSPEND_SIGNAL, &sa, nullptr);
}

// Waits while sstate == from; false when the thread died meanwhile.
bool wait_while(ThreadRecord* t, uint32_t from) {
  if (spin_while(t, from)) return true;
  while (t->sstate.load(std::memory_order_acquire) == from) {
    sleep_while(t, from, deadline_after(kLivenessPollMs));
    if (t->sstate.load(std::memory_order_acquire) == from && thread_gone(t)) return false;
  }
  return true;
}

// Whether the thread's blocked mask (as /proc shows it) holds the suspend
// signal. Reads with plain system calls: no C heap.
bool signal_blocked(DWORD tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/status", tid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* p = std::strstr(buf, "SigBlk:");
  if (p == nullptr) return false;
  unsigned long long mask = std::strtoull(p + 7, nullptr, 16);
  return (mask >> (PLATFORM_SUSPEND_SIGNAL - 1)) & 1;
}

// Nanoseconds the thread has run on a processor (its schedstat), or 0 when
// the host does not say. Plain system calls: no C heap.
unsigned long long time_on_cpu(DWORD tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/schedstat", tid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  return std::strtoull(buf, nullptr, 10);
}

// Waits until the target took the suspend signal (sstate left kRequested);
// false when it died, blocks the signal, or the time ran out. A poll counts
// towards "blocks the signal" only when the thread ran since the last one
// (where the host tells): a thread kept off the processors with the signal
// blocked for a moment (leaving a handler, say) is not taken for one that
// blocks it.
bool wait_taken(ThreadRecord* t) {
  if (spin_while(t, kRequested)) return true;
  WaitDeadline end = deadline_after(kSuspendTimeoutMs);
  int blocked = 0;
  // Read at the first poll: a signal taken within the spin costs no /proc read.
  constexpr unsigned long long kNotRead = ~0ULL;
  unsigned long long ran = kNotRead;
  while (t->sstate.load(std::memory_order_acquire) == kRequested) {
    sleep_while(t, kRequested, deadline_after(kLivenessPollMs));
    if (t->sstate.load(std::memory_order_acquire) != kRequested) break;
    if (thread_gone(t)) return false;
    // A thread still leaving the handler of its last suspension (a loaded
    // machine may keep it from running for a while) blocks the signal for
    // that time only.
    bool leaving = t->in_suspend_handler.load(std::memory_order_acquire) != 0;
    unsigned long long now_ran = time_on_cpu(t->tid);
    bool running = ran != kNotRead && (now_ran == 0 || now_ran != ran);
    ran = now_ran;
    if (!signal_blocked(t->tid) || leaving)
      blocked = 0;
    else if (running)
      ++blocked;
    if (blocked >= kBlockedPolls) return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > end.at.tv_sec || (now.tv_sec == end.at.tv_sec && now.tv_nsec >= end.at.tv_nsec))
      return false;
  }
  return true;
}

struct HeldThread {
  // A thread just made by CreateThread may not have published its id yet:
  // every use of the record below may need it.
  explicit HeldThread(HANDLE h)
      : t(static_cast<ThreadRecord*>(handle_lookup_kind(h, Kind::Thread))) {
    if (t != nullptr) thread_id_of(t);
  }
  ~HeldThread() {
    if (t != nullptr) unref(t);
  }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;
  ThreadRecord* t;
};

void copy_groups(CONTEXT* to, const CONTEXT* from, DWORD flags) {
  if ((flags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
    to->Rip = from->Rip;
    to->Rsp = from->Rsp;
    to->EFlags = from->EFlags;
    to->SegCs = from->SegCs;
    to->SegSs = from->SegSs;
  }
  if ((flags & CONTEXT_INTEGER) == CONTEXT_INTEGER) {
    to->Rax = from->Rax;
    to->Rcx = from->Rcx;
    to->Rdx = from->Rdx;
    to->Rbx = from->Rbx;
    to->Rbp = from->Rbp;
    to->Rsi = from->Rsi;
    to->Rdi = from->Rdi;
    to->R8 = from->R8;
    to->R9 = from->R9;
    to->R10 = from->R10;
    to->R11 = from->R11;
    to->R12 = from->R12;
    to->R13 = from->R13;
    to->R14 = from->R14;
    to->R15 = from->R15;
  }
  if ((flags & CONTEXT_SEGMENTS) == CONTEXT_SEGMENTS) {
    to->SegDs = from->SegDs;
    to->SegEs = from->SegEs;
    to->SegFs = from->SegFs;
    to->SegGs = from->SegGs;
  }
  if ((flags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT) {
    to->MxCsr = from->MxCsr;
    std::memcpy(&to->FltSave, &from->FltSave, sizeof to->FltSave);
  }
  if ((flags & CONTEXT_DEBUG_REGISTERS) == CONTEXT_DEBUG_REGISTERS) {
    to->Dr0 = from->Dr0;
    to->Dr1 = from->Dr1;
    to->Dr2 = from->Dr2;
    to->Dr3 = from->Dr3;
    to->Dr6 = from->Dr6;
    to->Dr7 = from->Dr7;
  }
}

}  // namespace

void suspend_run_deferred() {
  auto* t = static_cast<ThreadRecord*>(suspend_deferred);
  suspend_deferred = nullptr;
  queue_suspend_signal(t);  // delivered to this thread before the call returns
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API DWORD SuspendThread(HANDLE thread) {
  std::call_once(handler_once, install_handler);
  HeldThread h(thread);
  ThreadRecord* t = h.t;
  if (t == nullptr) return static_cast<DWORD>(-1);
  std::unique_lock<GuardedMutex> lock(t->suspend_mutex);
  if (t->ended.load(std::memory_order_acquire)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  DWORD previous = t->suspend_count++;
  if (previous > 0 || t->gated) return previous;
  bool self = t->tid == GetCurrentThreadId();
  // A thread not yet back from the handler of its last suspension stays
  // there: no need to wait for the scheduler to run it twice.
  uint32_t resuming = kResuming;
  if (!self && t->sstate.compare_exchange_strong(resuming, kSuspended, std::memory_order_acq_rel)) return previous;
  // The handler of the last suspension may be writing its context back.
  if (!self && !wait_while(t, kLeaving)) {
    t->sstate.store(kRunning, std::memory_order_release);
    --t->suspend_count;
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  t->sstate.store(kRequested, std::memory_order_release);
  if (self) {
    lock.unlock();  // the resumer needs the mutex while this thread sleeps
    queue_suspend_signal(t);
    return previous;
  }
  if (queue_suspend_signal(t) == 0 && wait_taken(t) && wait_while(t, kCapturing)) return previous;
  // Withdraw the request; a handler that took it meanwhile stands.
  uint32_t expected = kRequested;
  if (!t->sstate.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel) &&
      (expected == kCapturing || expected == kSuspended) && wait_while(t, kCapturing))
    return previous;
  t->sstate.store(kRunning, std::memory_order_release);
  --t->suspend_count;
  SetLastError(thread_gone(t) ? ERROR_ACCESS_DENIED : ERROR_TIMEOUT);
  return static_cast<DWORD>(-1);
}

ZYL_PLATFORM_API DWORD ResumeThread(HANDLE thread) {
  HeldThread h(thread);
  ThreadRecord* t = h.t;
  if (t == nullptr) return static_cast<DWORD>(-1);
  Lock lock(t->suspend_mutex);
  DWORD previous = t->suspend_count;
  if (previous == 0 || --t->suspend_count > 0) return previous;
  if (t->gated) {
    t->gated = false;
    t->gate.store(1, std::memory_order_release);
    futex_wake(&t->gate, 1);
    return previous;
  }
  // A thread that suspended itself may still be on its way into the handler.
  if (!wait_while(t, kRequested) || !wait_while(t, kCapturing)) {
    t->sstate.store(kRunning, std::memory_order_release);
    return previous;
  }
  if (t->sstate.load(std::memory_order_acquire) != kSuspended) return previous;
  set_state(t, kResuming);  // the next SuspendThread waits for kRunning
  return previous;
}

ZYL_PLATFORM_API BOOL GetThreadContext(HANDLE thread, CONTEXT* context) {
  if (context == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  HeldThread h(thread);
  ThreadRecord* t = h.t;
  if (t == nullptr) return FALSE;
  Lock lock(t->suspend_mutex);
  if (t->suspend_count == 0 || t->sstate.load(std::memory_order_acquire) != kSuspended)
    return platform_fail(ERROR_INVALID_PARAMETER);
  copy_groups(context, &t->context, context->ContextFlags);
  return TRUE;
}

ZYL_PLATFORM_API BOOL SetThreadContext(HANDLE thread, const CONTEXT* context) {
  if (context == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  HeldThread h(thread);
  ThreadRecord* t = h.t;
  if (t == nullptr) return FALSE;
  Lock lock(t->suspend_mutex);
  if (t->suspend_count == 0 || t->sstate.load(std::memory_order_acquire) != kSuspended)
    return platform_fail(ERROR_INVALID_PARAMETER);
  DWORD groups = context->ContextFlags & (CONTEXT_AMD64 | 0xFu);  // debug registers stay
  copy_groups(&t->context, context, groups);
  t->dirty_flags |= groups | CONTEXT_AMD64;
  return TRUE;
}

// Whether a thread this caller holds suspended stopped inside a wait of the
// layer: editing its context would abandon a waiter still linked into the
// objects it waits for.
ZYL_PLATFORM_API BOOL platform_suspended_in_wait(HANDLE thread) {
  platform::HeldThread held(thread);
  if (held.t == nullptr) return FALSE;
  return held.t->sstate.load(std::memory_order_acquire) == platform::kSuspended && held.t->captured_in_wait;
}
