// Threads on pthreads: their records and ids, creation and end, thread-local
// slots, sleeping.
//
// Invariants:
// - A thread's record is made before its start routine runs (CreateThread)
//   or on its first call into the layer (any other thread), and found by id
//   in the registry until the thread ends. OpenThread of a live thread of
//   this process that never called in makes its record then; the thread
//   adopts that record when it does call in, and a watcher thread ends the
//   record (signalled, out of the registry) when the thread ends first, so a
//   later thread given the same id never adopts it. A thread that called in
//   and ended is never taken for one, even while /proc still lists it.
// - A thread's end runs in order: the exit code is fixed, its mutexes are
//   abandoned, its queue and windows go, it leaves the registry, and only
//   then is its handle signalled, so a thread woken by that handle sees all
//   of it done.
// - CreateThread waits for the new thread's id only when its caller asks
//   for it (or the thread is created suspended); otherwise the thread
//   publishes its id itself, and every reader of a thread's id through its
//   handle waits for that (thread_id_of). A thread created suspended waits
//   at its gate before its start routine until its suspend count drops to 0.
// - Thread-local slot values are tagged with the slot's generation: TlsAlloc
//   and TlsFree bump it, so a freshly allocated slot reads 0 in every thread.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "platform/guarded_table.h"
#include "platform/objects.h"
#include "platform/thread_record.h"

namespace platform {

void thread_abandon_mutexes(ThreadRecord* t);

thread_local constinit ThreadRecord* current_self = nullptr;

namespace {

thread_local DWORD self_tid = 0;

pthread_key_t end_key;
pthread_once_t end_key_once = PTHREAD_ONCE_INIT;

using Registry = std::unordered_map<DWORD, ThreadRecord*>;
GuardedMutex registry_mutex;
Registry* registry = nullptr;  // under registry_mutex; no refs

constexpr size_t kMinStack = 64 * 1024;

DWORD os_tid() {
  if (self_tid == 0) self_tid = static_cast<DWORD>(syscall(SYS_gettid));
  return self_tid;
}

// The start time (clock ticks since boot) of a thread of this process, or 0
// when there is no such thread. With the id it names one thread for good:
// ids are reused, start times of one id are not.
unsigned long long task_start_time(DWORD tid) {
  if (tid == 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The name (field 2) is in parentheses and may hold spaces; count fields
  // from its closing one up to field 22, the start time.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  for (int field = 2; *p != 0; p++) {
    if (*p == ' ' && ++field == 22) return std::strtoull(p + 1, nullptr, 10);
  }
  return 0;
}

// Threads that called in and ended, by id, with the clock tick of their end
// (the unit and origin of /proc's start times). A joined thread can still be
// listed under /proc for a moment after it ended; it must not be taken for a
// live thread that never called in. A listed thread that started no later
// than the tick its id's last holder ended in is taken for that one: a later
// thread with the same id started after it, and ids come round again only
// after millions of threads, never within one tick. (Reading the ending
// thread's own start time from /proc cost more than the rest of its end.)
// A ring of the latest ends: remembering one allocates nothing, since an
// ending thread may hold the registry lock while a suspended thread holds
// the C heap's lock (and a suspender then waits for the registry lock).
struct EndedThread {
  DWORD tid;
  unsigned long long end_tick;
};
constexpr size_t kEndedMemory = 4096;  // older ends are long gone from /proc
EndedThread ended[kEndedMemory];        // under registry_mutex
size_t ended_next = 0;                  // under registry_mutex

unsigned long long boot_ticks_now() {
  static const long per_second = sysconf(_SC_CLK_TCK);
  timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<unsigned long long>(now.tv_sec) * per_second +
         static_cast<unsigned long long>(now.tv_nsec) / (1000000000L / per_second);
}

void remember_end(DWORD tid) {
  unsigned long long end = boot_ticks_now();
  Lock lock(registry_mutex);
  ended[ended_next++ % kEndedMemory] = EndedThread{tid, end};
}

// Runs body(registry) under the registry lock, the table able to take one
// more entry without allocating (guarded_table.h). A thread holding this
// lock must not allocate (see ended), so body's entry node and record are
// made by the caller beforehand.
template <class Body>
auto with_room_for_one(Body body) {
  return platform::with_room_for_one(registry_mutex, registry, body);
}

// A registry entry for t, made before taking the lock.
Registry::node_type entry_for(ThreadRecord* t) { return table_entry<Registry>(t->tid, t); }

void registry_put(ThreadRecord* t) {
  Registry::node_type node = entry_for(t);  // freed after the unlock if unused
  with_room_for_one([&](Registry& r) {
    auto it = r.find(t->tid);
    if (it != r.end()) it->second = t;
    else r.insert(std::move(node));
  });
}

void registry_drop(ThreadRecord* t) {
  // The entry's memory goes back to the C heap after the unlock (see ended).
  std::unordered_map<DWORD, ThreadRecord*>::node_type gone;
  Lock lock(registry_mutex);
  if (registry == nullptr) return;
  auto it = registry->find(t->tid);
  if (it != registry->end() && it->second == t) gone = registry->extract(it);
}

void thread_end(void* p) {
  auto* t = static_cast<ThreadRecord*>(p);
  DWORD expected = STILL_ACTIVE;
  if (!t->created_here) t->exit_code.compare_exchange_strong(expected, 0);
  thread_abandon_mutexes(t);
  queue_thread_ended(t);
  windows_thread_ended(t);
  remember_end(t->tid);  // before it leaves the registry, so no gap opens
  registry_drop(t);
  {
    Lock lock(t->lock);
    t->ended.store(true, std::memory_order_release);
    t->signalled = true;
    satisfy_waiters(t);
  }
  if (current_self == t) {
    current_self = nullptr;
    wait_scratch_release();
  }
  unref(t);
}

// Ends a record whose thread never called in, once that thread is gone. The
// caller took it from awaiting_adoption, and with it the registry's reference.
void end_foreign(ThreadRecord* t) {
  DWORD expected = STILL_ACTIVE;
  t->exit_code.compare_exchange_strong(expected, 0);
  queue_thread_ended(t);
  windows_thread_ended(t);
  registry_drop(t);
  {
    Lock lock(t->lock);
    t->ended.store(true, std::memory_order_release);
    t->signalled = true;
    satisfy_waiters(t);
  }
  unref(t);
}

// The watcher of records awaiting adoption: polls their threads' start
// times while there are any, sleeps on watch_seq otherwise.
constexpr DWORD kForeignPollMs = 20;
constexpr int kWatchBatch = 64;
std::atomic<uint32_t> watch_seq{0};
std::atomic<int> awaiting_count{0};  // records awaiting adoption
pthread_once_t watcher_once = PTHREAD_ONCE_INIT;

void* watch_foreign(void*) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    uint32_t seq = watch_seq.load(std::memory_order_acquire);
    if (awaiting_count.load(std::memory_order_acquire) == 0) {
      futex_wait(&watch_seq, seq, WaitDeadline{});
      continue;
    }
    futex_wait(&watch_seq, seq, deadline_after(kForeignPollMs));
    ThreadRecord* batch[kWatchBatch];
    int n = 0;
    {
      Lock lock(registry_mutex);
      if (registry != nullptr)
        for (auto& [tid, t] : *registry)
          if (t->awaiting_adoption && n < kWatchBatch && try_ref(t)) batch[n++] = t;
    }
    for (int i = 0; i < n; ++i) {
      ThreadRecord* t = batch[i];
      bool gone = task_start_time(t->tid) != t->foreign_start;
      bool claimed = false;
      if (gone) {
        Lock lock(registry_mutex);
        claimed = t->awaiting_adoption;
        t->awaiting_adoption = false;
      }
      if (claimed) {
        awaiting_count.fetch_sub(1, std::memory_order_acq_rel);
        end_foreign(t);
      }
      unref(t);
    }
  }
  return nullptr;
}

void start_watcher() {
  pthread_t pt;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kMinStack);
  pthread_create(&pt, &attr, watch_foreign, nullptr);
  pthread_attr_destroy(&attr);
}

void make_end_key() { pthread_key_create(&end_key, thread_end); }

void attach_self(ThreadRecord* t) {
  pthread_once(&end_key_once, make_end_key);
  current_self = t;
  pthread_setspecific(end_key, t);
}

void* thread_start(void* arg) {
  auto* t = static_cast<ThreadRecord*>(arg);
  t->tid = os_tid();
  t->pthread = pthread_self();
  registry_put(t);
  attach_self(t);
  if (t->started.exchange(kTidPublished, std::memory_order_acq_rel) == kTidAwaited)
    futex_wake(&t->started, INT_MAX);
  platform_thread_attach();
  while (t->gate.load(std::memory_order_acquire) == 0) futex_wait(&t->gate, 0, WaitDeadline{});
  DWORD code = t->start(t->parameter);
  t->exit_code.store(code, std::memory_order_release);
  return nullptr;  // thread_end runs as the key's destructor
}


}  // namespace

ThreadRecord::~ThreadRecord() {
  registry_drop(this);
  if (MessageQueue* q = queue.load(std::memory_order_acquire)) unref(queue_object(q));
}

ThreadRecord* current_thread_if_any() { return current_self; }

DWORD thread_id_of(ThreadRecord* t) {
  uint32_t s = t->started.load(std::memory_order_acquire);
  while (s != kTidPublished) {
    if (s == 0 && !t->started.compare_exchange_weak(s, kTidAwaited, std::memory_order_acquire)) continue;
    futex_wait(&t->started, kTidAwaited, WaitDeadline{});
    s = t->started.load(std::memory_order_acquire);
  }
  return t->tid;
}

ThreadRecord* current_thread_slow() {
  // A record made for this thread before it called in is adopted; the
  // registry's reference becomes the thread's own. One made for an earlier
  // thread with this id (whose end the watcher has not seen yet) is ended.
  ThreadRecord* t = thread_by_id(os_tid());
  if (t != nullptr) {
    unsigned long long mine = t->foreign_start != 0 ? task_start_time(os_tid()) : 0;
    bool registry_ref;
    {
      Lock lock(registry_mutex);
      registry_ref = t->awaiting_adoption;
      t->awaiting_adoption = false;
    }
    if (registry_ref) awaiting_count.fetch_sub(1, std::memory_order_acq_rel);
    if (registry_ref && mine != t->foreign_start) {
      end_foreign(t);  // drops the registry's reference
      unref(t);
      t = nullptr;
    } else if (registry_ref) {
      unref(t);
    }
  }
  if (t == nullptr) {
    t = new ThreadRecord();
    t->tid = os_tid();
    t->started.store(kTidPublished, std::memory_order_relaxed);
    registry_put(t);
  }
  t->pthread = pthread_self();
  t->gate.store(1, std::memory_order_relaxed);
  attach_self(t);  // the thread's own reference
  platform_thread_attach();  // its alternate signal stack, as threads started here have
  return t;
}

ThreadRecord* thread_by_id(DWORD tid) {
  Lock lock(registry_mutex);
  if (registry == nullptr) return nullptr;
  auto it = registry->find(tid);
  if (it == registry->end() || it->second->ended.load(std::memory_order_acquire) ||
      !try_ref(it->second))
    return nullptr;
  return it->second;
}

ThreadRecord* thread_for_id(DWORD tid) {
  if (ThreadRecord* t = thread_by_id(tid)) return t;
  unsigned long long started = task_start_time(tid);
  if (started == 0) return nullptr;
  pthread_once(&watcher_once, start_watcher);
  // A thread that never called in: it gets its record now, made before the
  // lock is taken and dropped after it is given back when not needed.
  auto* fresh = new ThreadRecord();
  fresh->tid = tid;
  fresh->started.store(kTidPublished, std::memory_order_relaxed);
  fresh->foreign_start = started;
  fresh->gate.store(1, std::memory_order_relaxed);
  Registry::node_type node = entry_for(fresh);
  ThreadRecord* found = nullptr;
  bool made = with_room_for_one([&](Registry& r) {
    for (const EndedThread& e : ended)
      if (e.tid == tid && started <= e.end_tick) return false;  // ended, still listed
    auto it = r.find(tid);
    if (it != r.end() && try_ref(it->second)) {
      found = it->second;
      return false;
    }
    fresh->awaiting_adoption = true;
    ref(fresh);  // the registry's, until adopted or ended
    if (it != r.end()) it->second = fresh;
    else r.insert(std::move(node));
    return true;
  });
  if (!made) {
    unref(fresh);
    return found;
  }
  awaiting_count.fetch_add(1, std::memory_order_acq_rel);
  watch_seq.fetch_add(1, std::memory_order_release);
  futex_wake(&watch_seq, 1);
  return fresh;
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size,
                                     LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                     DWORD creation_flags, LPDWORD thread_id) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* t = new ThreadRecord();
  t->created_here = true;
  t->start = start;
  t->parameter = parameter;
  if ((creation_flags & CREATE_SUSPENDED) != 0) {
    t->gated = true;
    t->suspend_count = 1;
  } else {
    t->gate.store(1, std::memory_order_relaxed);
  }
  ref(t);  // one for the thread, one for the handle
  HANDLE h = handle_insert(t);
  if (h == nullptr) {
    unref(t);
    return nullptr;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = stack_size < kMinStack ? kMinStack : stack_size;
    pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
  }
  pthread_t pt;
  int err = pthread_create(&pt, &attr, thread_start, t);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    handle_remove(h);
    unref(t);
    platform_fail_errno(err);
    return nullptr;
  }
  // Waiting for the new thread's id costs the caller a sleep and a wake-up;
  // only a caller who wants it (or will resume the thread) waits.
  if (thread_id != nullptr) *thread_id = thread_id_of(t);
  else if (t->gated) thread_id_of(t);
  return h;
}

ZYL_PLATFORM_API void ExitThread(DWORD exit_code) {
  ThreadRecord* t = current_thread();
  t->exit_code.store(exit_code, std::memory_order_release);
  pthread_exit(nullptr);
}

ZYL_PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  if (exit_code == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  Object* o = handle_lookup_kind(thread, Kind::Thread);
  if (o == nullptr) return FALSE;
  auto* t = static_cast<ThreadRecord*>(o);
  *exit_code = t->ended.load(std::memory_order_acquire) ? t->exit_code.load() : STILL_ACTIVE;
  unref(o);
  return TRUE;
}

ZYL_PLATFORM_API HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(LONG_PTR{-2}); }
ZYL_PLATFORM_API HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(LONG_PTR{-1}); }
ZYL_PLATFORM_API DWORD GetCurrentThreadId(void) { return os_tid(); }
ZYL_PLATFORM_API DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

ZYL_PLATFORM_API DWORD GetThreadId(HANDLE thread) {
  Object* o = handle_lookup_kind(thread, Kind::Thread);
  if (o == nullptr) return 0;
  DWORD tid = thread_id_of(static_cast<ThreadRecord*>(o));
  unref(o);
  return tid;
}

ZYL_PLATFORM_API HANDLE OpenThread(DWORD, BOOL, DWORD thread_id) {
  ThreadRecord* t = thread_for_id(thread_id);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return handle_insert(t);
}

ZYL_PLATFORM_API void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

ZYL_PLATFORM_API DWORD SleepEx(DWORD milliseconds, BOOL) {
  if (milliseconds == 0) {
    sched_yield();
    return 0;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  WaitDeadline d = deadline_after(milliseconds);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &d.at, nullptr) == EINTR) {
  }
  return 0;
}

ZYL_PLATFORM_API BOOL SwitchToThread(void) { return sched_yield() == 0 ? TRUE : FALSE; }

// --- thread-local slots ---

namespace {

struct TlsCell {
  void* value;
  uint32_t generation;
};

GuardedMutex tls_mutex;  // a SuspendGuard region: a suspender may allocate slots
bool tls_used[TLS_SLOT_COUNT];                       // under tls_mutex
std::atomic<uint32_t> tls_generation[TLS_SLOT_COUNT];  // odd while allocated
thread_local TlsCell tls_cells[TLS_SLOT_COUNT];

}  // namespace

ZYL_PLATFORM_API DWORD TlsAlloc(void) {
  Lock lock(tls_mutex);
  for (DWORD i = 0; i < TLS_SLOT_COUNT; ++i) {
    if (!tls_used[i]) {
      tls_used[i] = true;
      tls_generation[i].fetch_add(1, std::memory_order_release);
      return i;
    }
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return TLS_OUT_OF_INDEXES;
}

ZYL_PLATFORM_API BOOL TlsFree(DWORD index) {
  Lock lock(tls_mutex);
  if (index >= TLS_SLOT_COUNT || !tls_used[index]) return platform_fail(ERROR_INVALID_PARAMETER);
  tls_used[index] = false;
  tls_generation[index].fetch_add(1, std::memory_order_release);
  return TRUE;
}

ZYL_PLATFORM_API LPVOID TlsGetValue(DWORD index) {
  if (index >= TLS_SLOT_COUNT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const TlsCell& c = tls_cells[index];
  SetLastError(ERROR_SUCCESS);
  return c.generation == tls_generation[index].load(std::memory_order_acquire) ? c.value : nullptr;
}

ZYL_PLATFORM_API BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index >= TLS_SLOT_COUNT) return platform_fail(ERROR_INVALID_PARAMETER);
  uint32_t g = tls_generation[index].load(std::memory_order_acquire);
  if ((g & 1) == 0) return platform_fail(ERROR_INVALID_PARAMETER);  // not allocated
  tls_cells[index] = TlsCell{value, g};
  return TRUE;
}
