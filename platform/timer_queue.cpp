// The timer queue: timers whose callbacks run on the queue's own thread.
//
// Invariants:
// - Each queue has one thread; it runs the callbacks of its timers one at a
//   time, in order of due time, with no lock held. Queue and timer state
//   (`schedule`, each timer's due time, `running`) changes only under the
//   queue's mutex.
// - A timer is in `schedule` exactly while it is armed. A periodic timer is
//   re-armed from its due time before its callback runs; when it has fallen
//   a whole period behind it skips ahead instead of firing in a burst.
// - A timer is freed only when it is in no schedule and its callback is not
//   running: a deletion that must not wait leaves that to the queue's thread
//   (the timer becomes a zombie), and a deletion that waits sleeps on `idle`.
// - Queue and timer handles are checked against the live sets before use, so
//   a deleted or made-up handle fails with ERROR_INVALID_HANDLE.
// - The default queue (NULL) lives as long as the process.
// - Timers, schedule entries and the live sets' nodes come from the shared
//   node pool, never the C heap: a suspender may arm, change and delete
//   timers while the thread it stopped is inside malloc (making and deleting
//   a queue still uses the heap).
// - The registry and queue locks are SuspendGuard regions, and a queue's
//   thread sleeps on futex words rather than a condition variable (whose
//   internal mutex a suspended thread could hold), so a thread suspended
//   anywhere in here never blocks its suspender's own timer calls.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <map>
#include <mutex>
#include <new>
#include <type_traits>
#include <set>
#include <thread>
#include <vector>

#include "platform/node_pool.h"
#include "platform/objects.h"
#include "platform/win32_faults.h"
#include "platform/win32_sync.h"
#include "platform/win32_timers.h"

namespace {

using platform::GuardedMutex;
template <typename T>
using Nodes = platform::PoolAllocator<T, &platform::shared_nodes>;
using QueueLock = std::unique_lock<GuardedMutex>;

// A condition on a futex word: a waiter reads the word under the lock,
// releases the lock and sleeps while the word is unchanged.
struct Signal {
  std::atomic<uint32_t> seq{0};
  void notify() {
    seq.fetch_add(1, std::memory_order_release);
    platform::futex_wake(&seq, INT32_MAX);
  }
  // Returns with the lock held again; wakes may be spurious.
  void wait(QueueLock& lock, uint64_t timeout_ns = 0) {
    uint32_t seen = seq.load(std::memory_order_acquire);
    lock.unlock();
    platform::WaitDeadline d;
    if (timeout_ns != 0) {
      d.infinite = false;
      clock_gettime(CLOCK_MONOTONIC, &d.at);
      uint64_t ns = static_cast<uint64_t>(d.at.tv_nsec) + timeout_ns;
      d.at.tv_sec += static_cast<time_t>(ns / 1000000000u);
      d.at.tv_nsec = static_cast<long>(ns % 1000000000u);
    }
    platform::futex_wait(&seq, seen, d);
    lock.lock();
  }
};

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

struct Queue;

struct Timer {
  Queue* queue;
  WAITORTIMERCALLBACK callback;
  void* parameter;
  uint64_t due = 0;      // monotonic ns
  uint64_t period = 0;   // ns; 0 = once
  bool armed = false;
  bool zombie = false;   // deleted while its callback ran: the thread frees it
  HANDLE completion = nullptr;  // event to set once a zombie is freed
};

struct Queue {
  GuardedMutex mutex;
  Signal wake;  // schedule changed or stopping
  Signal idle;  // a callback ended
  std::multimap<uint64_t, Timer*, std::less<uint64_t>, Nodes<std::pair<const uint64_t, Timer*>>> schedule;
  Timer* running = nullptr;
  bool stopping = false;
  bool self_delete = false;  // the thread frees the queue as it ends
  HANDLE completion = nullptr;  // event the thread sets as it ends
  std::thread::id thread_id;
  std::thread thread;
};

GuardedMutex registry_mutex;  // the live sets; taken before any queue's mutex
std::set<Queue*, std::less<Queue*>, Nodes<Queue*>> live_queues;
std::set<Timer*, std::less<Timer*>, Nodes<Timer*>> live_timers;

Timer* new_timer(WAITORTIMERCALLBACK callback, void* parameter) {
  static_assert(std::is_trivially_destructible_v<Timer>);
  return new (platform::shared_nodes.take(sizeof(Timer))) Timer{nullptr, callback, parameter};
}

void free_timer(Timer* t) { platform::shared_nodes.give(t, sizeof(Timer)); }

void signal_completion(HANDLE event) {
  if (event != nullptr && event != INVALID_HANDLE_VALUE) SetEvent(event);
}

void disarm(Queue* q, Timer* t) {
  if (!t->armed) return;
  auto range = q->schedule.equal_range(t->due);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == t) {
      q->schedule.erase(it);
      break;
    }
  }
  t->armed = false;
}

void arm(Queue* q, Timer* t, uint64_t due) {
  disarm(q, t);
  t->due = due;
  t->armed = true;
  q->schedule.emplace(due, t);
  q->wake.notify();
}

void run_queue(Queue* q) {
  platform_thread_attach();
  // Console signals belong to their own thread, not to timer callbacks.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  QueueLock lock(q->mutex);
  while (!q->stopping) {
    if (q->schedule.empty()) {
      q->wake.wait(lock);
      continue;
    }
    uint64_t now = now_ns();
    auto first = q->schedule.begin();
    if (first->first > now) {
      q->wake.wait(lock, first->first - now);
      continue;
    }
    Timer* t = first->second;
    q->schedule.erase(first);
    t->armed = false;
    if (t->period != 0) {
      uint64_t next = t->due + t->period;
      if (next <= now) next = now + t->period;
      arm(q, t, next);
    }
    q->running = t;
    lock.unlock();
    t->callback(t->parameter, TRUE);
    lock.lock();
    q->running = nullptr;
    if (t->zombie) {
      signal_completion(t->completion);
      free_timer(t);
    }
    q->idle.notify();
  }
  bool self_delete = q->self_delete;
  HANDLE completion = q->completion;
  lock.unlock();
  if (self_delete) delete q;
  signal_completion(completion);
}

Queue* start_queue() {
  auto* q = new Queue;
  q->thread = std::thread(run_queue, q);
  q->thread_id = q->thread.get_id();
  return q;
}

Queue* default_queue() {
  static Queue* q = [] {
    Queue* made = start_queue();
    std::lock_guard<GuardedMutex> lock(registry_mutex);
    live_queues.insert(made);
    return made;
  }();
  return q;
}

// The queue a handle names (NULL: the default queue), or nullptr with the
// last error set. Caller holds registry_mutex.
Queue* queue_from_handle(HANDLE h) {
  if (h == nullptr) return nullptr;
  auto* q = static_cast<Queue*>(h);
  if (live_queues.count(q) == 0) {
    platform_fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return q;
}

// Deletes one timer of q, already taken out of live_timers; the queue's
// mutex is held by lock. Returns FALSE with ERROR_IO_PENDING when its
// callback still runs and the caller may not or does not want to wait.
BOOL delete_timer_locked(Queue* q, Timer* t, HANDLE completion, QueueLock& lock) {
  disarm(q, t);
  if (q->running == t) {
    bool on_queue_thread = std::this_thread::get_id() == q->thread_id;
    if (completion == INVALID_HANDLE_VALUE && !on_queue_thread) {
      while (q->running == t) q->idle.wait(lock);
    } else {
      t->zombie = true;
      t->completion = completion;
      return platform_fail(ERROR_IO_PENDING);
    }
  }
  free_timer(t);
  signal_completion(completion);
  return TRUE;
}

}  // namespace

ZYL_PLATFORM_API HANDLE CreateTimerQueue(void) {
  Queue* q = start_queue();
  std::lock_guard<GuardedMutex> lock(registry_mutex);
  live_queues.insert(q);
  return q;
}

ZYL_PLATFORM_API BOOL CreateTimerQueueTimer(HANDLE* timer, HANDLE queue, WAITORTIMERCALLBACK callback,
                                            LPVOID parameter, DWORD due, DWORD period, ULONG flags) {
  if (timer == nullptr || callback == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  if (queue == nullptr) default_queue();
  Timer* t = new_timer(callback, parameter);
  t->period = (flags & WT_EXECUTEONLYONCE) ? 0 : uint64_t{period} * 1000000u;
  std::lock_guard<GuardedMutex> registry(registry_mutex);
  Queue* q = queue == nullptr ? default_queue() : queue_from_handle(queue);
  if (q == nullptr) {
    free_timer(t);
    return FALSE;
  }
  t->queue = q;
  std::lock_guard<GuardedMutex> lock(q->mutex);
  live_timers.insert(t);
  arm(q, t, now_ns() + uint64_t{due} * 1000000u);
  *timer = t;
  return TRUE;
}

ZYL_PLATFORM_API BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, ULONG due, ULONG period) {
  if (queue == nullptr) default_queue();
  std::lock_guard<GuardedMutex> registry(registry_mutex);
  Queue* q = queue == nullptr ? default_queue() : queue_from_handle(queue);
  if (q == nullptr) return FALSE;
  auto* t = static_cast<Timer*>(timer);
  if (live_timers.count(t) == 0 || t->queue != q) return platform_fail(ERROR_INVALID_HANDLE);
  std::lock_guard<GuardedMutex> lock(q->mutex);
  t->period = uint64_t{period} * 1000000u;
  arm(q, t, now_ns() + uint64_t{due} * 1000000u);
  return TRUE;
}

ZYL_PLATFORM_API BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completion) {
  if (queue == nullptr) default_queue();
  QueueLock registry(registry_mutex);
  Queue* q = queue == nullptr ? default_queue() : queue_from_handle(queue);
  if (q == nullptr) return FALSE;
  auto* t = static_cast<Timer*>(timer);
  if (live_timers.count(t) == 0 || t->queue != q) return platform_fail(ERROR_INVALID_HANDLE);
  live_timers.erase(t);  // from here on only this call may free it
  QueueLock lock(q->mutex);
  registry.unlock();     // a callback we may wait for can use the registry
  return delete_timer_locked(q, t, completion, lock);
}

ZYL_PLATFORM_API BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completion) {
  QueueLock registry(registry_mutex);
  Queue* q = queue == nullptr ? nullptr : queue_from_handle(queue);
  if (q == nullptr) return queue == nullptr ? platform_fail(ERROR_INVALID_HANDLE) : FALSE;
  live_queues.erase(q);
  std::vector<Timer*> mine;
  for (auto it = live_timers.begin(); it != live_timers.end();) {
    if ((*it)->queue == q) {
      mine.push_back(*it);
      it = live_timers.erase(it);
    } else {
      ++it;
    }
  }
  QueueLock lock(q->mutex);
  registry.unlock();
  bool wait = completion == INVALID_HANDLE_VALUE && std::this_thread::get_id() != q->thread_id;
  for (Timer* t : mine) delete_timer_locked(q, t, wait ? INVALID_HANDLE_VALUE : nullptr, lock);
  q->stopping = true;
  q->self_delete = !wait;
  if (!wait) {
    q->thread.detach();  // it frees the queue as it ends, after any running callback
    q->completion = completion;
  }
  q->wake.notify();
  lock.unlock();
  if (wait) {
    q->thread.join();
    delete q;
  }
  return TRUE;
}

ZYL_PLATFORM_API BOOL DeleteTimerQueue(HANDLE queue) { return DeleteTimerQueueEx(queue, nullptr); }
