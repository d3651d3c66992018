// Waitable objects and the one wait mechanism every wait of the layer uses
// (internal to platform/).
//
// Invariants:
// - Each object keeps its state and a FIFO list of registered waiters under
//   its own lock. A waiter is claimed by one compare-and-swap of its state
//   word from 0; whoever claims it (the waiter itself when it finds an object
//   signalled, or a thread that signals an object it waits on) consumes the
//   object for it under that object's lock. So a claim and its consumption
//   are one step, a waiter is satisfied at most once, and an object that
//   finds no waiter to claim keeps its signalled state.
// - A wait for all objects never claims: objects only poke such a waiter,
//   which then locks all its objects (in address order) and takes them all
//   or none.
// - A thread that signals claims or pokes a waiter under the object's lock
//   and issues the futex wake after releasing it; a waiter leaves every
//   object's list (under each lock) before its wait returns, so a waiter
//   record (on the waiter's stack) is never written after it left.
// - Internal locks are SuspendGuard regions: a thread is never suspended
//   while it holds one (the suspension is deferred to the region's end), so
//   the suspending thread can never deadlock on them.
// - Objects are reference counted; handles, running waits and thread records
//   each hold a reference. The last reference destroys the object.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <time.h>

#include "platform/suspend_deferral.h"
#include "platform/win32_sync.h"

namespace platform {

struct ThreadRecord;
struct MessageQueue;

// Futex wakes owed by this thread: a waiter is claimed or poked under an
// object's lock, but woken only once that lock is released, so that it does
// not wake straight into the lock. (A wake that reaches a waiter who already
// left is harmless: futex wake-ups may always be spurious.)
constexpr int kMaxOwedWakes = 16;
extern thread_local constinit int owed_wake_count __attribute__((tls_model("initial-exec")));
void wake_owed();

// A mutex whose holder cannot be suspended: a futex word (0 free, 1 held,
// 2 held with sleepers). Its own atomics, not a pthread mutex, so that a
// wait-all may hold any number of them.
class GuardedMutex {
 public:
  void lock() {
    ++suspend_guard_depth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) [[unlikely]]
      lock_slow();
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) [[unlikely]]
      wake_one();
    if (owed_wake_count != 0) wake_owed();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (--suspend_guard_depth == 0 && suspend_deferred != nullptr) [[unlikely]]
      suspend_run_deferred();
  }

 private:
  [[gnu::noinline]] void lock_slow();
  [[gnu::noinline]] void wake_one();
  std::atomic<uint32_t> state_{0};
};
using Lock = std::lock_guard<GuardedMutex>;

enum class Kind : uint8_t { Event, Mutex, Semaphore, Thread, Custom, Queue };

// Waiter state word: 0 while waiting; claimed: index + 1, with kAbandonedBit
// when a mutex was taken from an owner that ended; kTimedOut when the waiter
// gave up first.
constexpr uint32_t kAbandonedBit = 0x80000000u;
constexpr uint32_t kTimedOut = 0x7FFFFFFFu;

struct Waiter {
  std::atomic<uint32_t> state{0};
  std::atomic<uint32_t> seq{0};  // futex word: bumped on every claim or poke
  bool wait_all = false;
  ThreadRecord* thread = nullptr;  // the waiting thread (mutex ownership)
  DWORD queue_mask = 0;            // for a registration on a message queue
  DWORD queue_flags = 0;
};

// Trivial on purpose: a wait sets up only the links it uses.
struct WaitLink {
  Waiter* waiter;
  uint32_t index;
  WaitLink* prev;
  WaitLink* next;
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object();  // forgets the object's name
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const Kind kind;
  std::atomic<int64_t> refs{1};
  std::string name;  // set once at creation, before the object is shared

  // Guarded by lock.
  GuardedMutex lock;
  WaitLink* head = nullptr;
  WaitLink* tail = nullptr;
  bool signalled = false;     // events, threads, custom objects
  bool manual_reset = false;  // events
  ThreadRecord* owner = nullptr;  // mutexes
  uint32_t recursion = 0;
  Object* owned_next = nullptr;  // mutexes: the owner's list, under its owned_lock
  Object* owned_prev = nullptr;
  bool abandoned = false;
  int32_t count = 0;  // semaphores
  int32_t maximum = 0;
};

struct CustomObject : Object {
  CustomObject() : Object(Kind::Custom) {}
  ~CustomObject() override {
    if (close != nullptr) close(payload);
  }
  void* payload = nullptr;
  void (*close)(void*) = nullptr;
};

inline void ref(Object* o) { o->refs.fetch_add(1, std::memory_order_relaxed); }
inline void unref(Object* o) {
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}
// Increments unless the count already reached 0 (object being destroyed).
bool try_ref(Object* o);

// --- handle table ---
HANDLE handle_insert(Object* o);  // takes over one reference; null when full
// A new reference to the handle's object, or null with ERROR_INVALID_HANDLE.
// The current-thread pseudo-handle resolves to the calling thread's record.
Object* handle_lookup(HANDLE h);
Object* handle_lookup_kind(HANDLE h, Kind k);
bool handle_remove(HANDLE h);  // false when h named nothing

// --- the wait mechanism ---
// Called with o->lock held after o's state changed: claims (and consumes o
// for) as many registered waiters as the state allows, pokes wait-all
// waiters. Queue objects use the queue's own readiness test.
void satisfy_waiters(Object* o);

struct WaitDeadline {
  bool infinite = true;
  bool zero = false;  // a zero timeout: look, never sleep
  timespec at{};      // CLOCK_MONOTONIC
};
WaitDeadline deadline_after(DWORD milliseconds);

// Waits on n objects (n may be 0 only when queue is given). queue, when not
// null, is registered last with index n under queue_mask / queue_flags.
// Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i or WAIT_TIMEOUT.
// Wait-all with duplicated objects is the caller's to refuse.
DWORD wait_objects(Object* const* objects, uint32_t n, bool wait_all, const WaitDeadline& deadline,
                   Object* queue = nullptr, DWORD queue_mask = 0, DWORD queue_flags = 0);

// Gives back the calling thread's wait scratch pages (at its end).
void wait_scratch_release();

// Internal events (no handle): reply events of sent messages.
Object* event_new(bool manual_reset, bool initial);
void event_set(Object* e);

// Message queues: readiness of a queue for a waiter (under the queue lock),
// and what a thread's end does to its queue.
bool queue_ready_for(Object* queue, const Waiter* w);

// Futex helpers.
void futex_wake(std::atomic<uint32_t>* word, int count);
// Returns false on timeout.
bool futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const WaitDeadline& deadline);

}  // namespace platform
