// The Lisp signal queue: small signal numbers queued by any thread and taken
// by Lisp threads at safepoints, in arrival order.
//
// Invariants:
// - Numbers run from -3 to 22 except 0; slot = number + 3. A slot holds at
//   most its limit (10, but 0 for number 0 and 1 for -2, -1 and 14); a
//   signal beyond its limit is dropped. The buffer's capacity is the sum of
//   the limits, so the limits alone keep it from overflowing.
// - The counts and the buffer change together under lsignal_lockid (an
//   auto-reset event created signalled, used as a lock); the callbacks run
//   after it is released.
// - Enqueue and dequeue allocate nothing; a thread is never suspended while
//   it holds the lock.
// - Re-initialising swaps in a fresh buffer under the lock and frees the old
//   one after it; the unlocked queries read the counts and the buffer
//   pointer with atomic loads, and every store to them is atomic.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kernel/threads/os_locks.h"
#include "kernel/threads/signals.h"
#include "platform/suspend_deferral.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
[[noreturn]] void lisp_exit(int status) __attribute__((weak));

struct circular_buffer {
  int32_t capacity;
  int32_t pad;
  int64_t* items;
  int32_t count;
  int32_t head;
  int32_t tail;
};

int32_t lsignal_counts[26];
int32_t lsignal_limits[26];
circular_buffer lsignals;
HANDLE lsignal_lockid;
int (*lsignal_enqueue_callback)(void);
void (*lsignal_dequeue_callback)(void);
}

namespace {

int32_t count_of(const circular_buffer* b) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(b->count)).load(std::memory_order_relaxed);
}
void set_count(circular_buffer* b, int32_t n) {
  std::atomic_ref<int32_t>(b->count).store(n, std::memory_order_relaxed);
}
int32_t signal_count(int i) {
  return std::atomic_ref<int32_t>(lsignal_counts[i]).load(std::memory_order_relaxed);
}
void set_signal_count(int i, int32_t n) {
  std::atomic_ref<int32_t>(lsignal_counts[i]).store(n, std::memory_order_relaxed);
}

bool logging() { return std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) != 0; }

[[noreturn]] void fail(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  std::abort();
}

void ensure_queue();
// A thread holding the lock cannot be suspended: signal_lisp enqueues while
// it holds a Lisp thread frozen.
void lock_made() {
  platform::suspend_defer_enter();
  WaitForSingleObject(lsignal_lockid, INFINITE);
}
void lock() {
  ensure_queue();
  lock_made();
}
void unlock() {
  SetEvent(lsignal_lockid);
  platform::suspend_defer_leave();
}

}  // namespace

extern "C" {

int cb_init(circular_buffer* b, int32_t capacity) {
  auto* items = static_cast<int64_t*>(std::calloc(size_t(capacity), sizeof(int64_t)));
  if (!items) return 0;
  b->capacity = capacity;
  b->head = b->tail = 0;
  set_count(b, 0);
  std::atomic_ref<int64_t*>(b->items).store(items, std::memory_order_release);
  return 1;
}
void cb_empty(circular_buffer* b) {
  b->head = b->tail = 0;
  set_count(b, 0);
}
void cb_free(circular_buffer* b) {
  std::free(std::atomic_ref<int64_t*>(b->items).exchange(nullptr, std::memory_order_acq_rel));
}
int cb_count(const circular_buffer* b) { return count_of(b); }
int cb_is_full(const circular_buffer* b) { return count_of(b) >= b->capacity; }
int cb_is_empty(const circular_buffer* b) { return count_of(b) == 0; }
void cb_enqueue(circular_buffer* b, int64_t item) {
  if (cb_is_full(b)) {
    std::fprintf(stderr, "Can't enqueue: circular buffer at %p is full.\n", static_cast<void*>(b));
    fail("");
  }
  b->items[b->tail] = item;
  b->tail = (b->tail + 1) % b->capacity;
  set_count(b, count_of(b) + 1);
}
int64_t cb_dequeue(circular_buffer* b) {
  if (cb_is_empty(b)) {
    std::fprintf(stderr, "Can't dequeue: circular buffer at %p is empty.\n", static_cast<void*>(b));
    fail("");
  }
  int64_t item = b->items[b->head];
  b->head = (b->head + 1) % b->capacity;
  set_count(b, count_of(b) - 1);
  return item;
}

int lsignal_index(int n) {
  if (n < -3 || n > 22 || n == 0) {
    std::fprintf(stderr, "unexpected signal number: %d\n", n);
    fail("");
  }
  return n + 3;
}

void init_signal_locks(void) {
  if (!lsignal_lockid) {
    lsignal_lockid = allocate_os_lock(0);
    notelock(lsignal_lockid, "lsignal_lockid", nullptr);
  }
}

void lsignal_init(void) {
  // Other threads may be queueing already (a console interrupt, the
  // descriptor thread): the swap happens under the lock.
  if (lsignal_lockid) lock_made();
  int32_t capacity = 0;
  for (int i = 0; i < 26; ++i) lsignal_limits[i] = 10, set_signal_count(i, 0);
  lsignal_limits[3] = 0;
  lsignal_limits[17] = 1;
  lsignal_limits[2] = 1;
  lsignal_limits[1] = 1;
  for (int i = 0; i < 26; ++i) capacity += lsignal_limits[i];
  circular_buffer old = lsignals;
  bool made = cb_init(&lsignals, capacity) != 0;
  if (lsignal_lockid) unlock();
  std::free(old.items);
  if (!made) fail("could not allocate memory for lsignals\n");
}

void init_signals(void) {
  init_signal_locks();
  lsignal_init();
}

}  // extern "C"

namespace {
// A queue used before start-up's init_signals is made on first use.
void ensure_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!lsignal_lockid || !lsignals.items) init_signals();
  });
}
}  // namespace

extern "C" {

void lsignal_enqueue(int n) {
  int i = lsignal_index(n);
  if (logging()) mp_log_event(259, uint64_t(int64_t(n)));
  lock();
  bool queued = false;
  if (lsignal_counts[i] < lsignal_limits[i]) {
    if (cb_is_full(&lsignals)) fail("lsignals full\n");
    cb_enqueue(&lsignals, n);
    set_signal_count(i, signal_count(i) + 1);
    queued = true;
  } else if (logging()) {
    mp_log_event(266, uint64_t(int64_t(n)));
  }
  unlock();
  if (queued && lsignal_enqueue_callback) lsignal_enqueue_callback();
}

int lsignal_dequeue(void) {
  lock();
  int n = 0;
  if (!cb_is_empty(&lsignals)) {
    n = int(cb_dequeue(&lsignals));
    set_signal_count(n + 3, signal_count(n + 3) - 1);
  }
  unlock();
  if (n != 0 && lsignal_dequeue_callback) lsignal_dequeue_callback();
  return n;
}

int lsignal_get_signal_count(int n) { return signal_count(lsignal_index(n)); }
int lsignal_is_empty(void) { return cb_is_empty(&lsignals); }
int lsignal_count(void) {
  return std::atomic_ref<int64_t*>(lsignals.items).load(std::memory_order_acquire) ? cb_count(&lsignals)
                                                                                    : 0;
}

void lsignal_empty(void) {
  lock();
  for (int i = 0; i < 26; ++i) set_signal_count(i, 0);
  cb_empty(&lsignals);
  unlock();
}

void lsignal_set_enqueue_callback(int (*fn)(void)) { lsignal_enqueue_callback = fn; }
void lsignal_set_dequeue_callback(void (*fn)(void)) { lsignal_dequeue_callback = fn; }

// ---- the controller's side: every change of the queue wakes it -----------

int note_lsignal_enqueue(void) {
  uint64_t block = get_tls_thread();
  std::atomic_ref<threadctl*>(last_thread_to_enqueue_a_signal)
      .store(block ? threadctl_from_block(block) : nullptr, std::memory_order_relaxed);
  if (gcsynch) ReleaseSemaphore(gcsynch, 1, nullptr);
  return 0;
}

void note_lsignal_dequeue(void) {
  if (!get_tls_thread()) {
    std::fputs("dequeuing in non-lisp thread\n", stderr);
    std::fflush(stderr);
    if (lisp_exit) lisp_exit(1);
    _Exit(1);
  }
  if (gcsynch) ReleaseSemaphore(gcsynch, 1, nullptr);
}

void init_signal_dispatch_overseer(void) {
  lsignal_set_enqueue_callback(note_lsignal_enqueue);
  lsignal_set_dequeue_callback(note_lsignal_dequeue);
}

}  // extern "C"
