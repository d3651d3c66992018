// The layer's record of one OS thread (internal to platform/). It is the
// waitable thread object itself: signalled once the thread has ended.
//
// Invariants:
// - Every thread that calls into the layer gets one record, kept in a
//   thread-local pointer and in the id registry until the thread ends;
//   threads started by CreateThread get it before their start routine runs.
// - The thread holds one reference to its own record until it ends; handles
//   hold others, so a handle outlives its thread.
// - suspend_count and the suspension fields change only under
//   suspend_mutex; the signal handler touches only the hand-shake's atomics
//   (sstate, sleepers, spin budget) and the captured context (see
//   thread_suspend.cpp for the protocol).
#pragma once
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/objects.h"

namespace platform {

enum SuspendState : uint32_t { kRunning = 0, kRequested = 1, kSuspended = 2, kResuming = 3 };

struct ThreadRecord : Object {
  ThreadRecord() : Object(Kind::Thread) {}
  ~ThreadRecord() override;  // leaves the registry, frees the queue

  // Set before the record is shared, then read-only.
  DWORD tid = 0;
  pthread_t pthread{};
  bool created_here = false;  // started by CreateThread
  // Made for a thread that had not called in yet: the registry keeps it
  // alive (one reference) until the thread adopts it. Under the registry lock.
  bool awaiting_adoption = false;
  // For such a record: the thread's start time, which tells it from a later
  // thread given the same id.
  unsigned long long foreign_start = 0;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;

  // Any thread, atomic.
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  std::atomic<bool> ended{false};
  std::atomic<uint32_t> started{0};  // futex: 0, kTidAwaited, kTidPublished
  std::atomic<uint32_t> gate{0};     // futex: 1 once a CREATE_SUSPENDED thread may run
  std::atomic<MessageQueue*> queue{nullptr};
  std::atomic<int> priority{0};  // as SetThreadPriority last set it

  // Suspension: counts under suspend_mutex; sstate is the handshake word
  // shared with the signal handler; context is written by the handler while
  // kRequested -> kSuspended, and by Get/SetThreadContext while kSuspended
  // (also a kSuspended taken back from kResuming), read by the handler once
  // it has claimed the resumption (kLeaving).
  GuardedMutex suspend_mutex;  // a SuspendGuard region
  uint32_t suspend_count = 0;
  bool gated = false;  // created suspended and not yet let go
  std::atomic<uint32_t> sstate{kRunning};
  // Threads asleep on sstate (either side): a change wakes them only then.
  std::atomic<uint32_t> sleepers{0};
  // How long a side of the hand-shake spins before it sleeps (adaptive).
  std::atomic<long> spin_budget_ns{20000};
  // Set while the thread runs the suspend handler, where the signal is
  // blocked until the handler returns: a suspender does not take that for a
  // thread that blocks the signal.
  std::atomic<uint32_t> in_suspend_handler{0};
  CONTEXT context{};
  DWORD dirty_flags = 0;
  bool captured_in_wait = false;  // stopped inside a wait (its waiter linked)

  // Mutexes this thread owns (each with a reference), linked through their
  // owned_next / owned_prev, under owned_lock.
  GuardedMutex owned_lock;
  Object* owned = nullptr;
};

// The values of ThreadRecord::started: a thread made by CreateThread sets
// kTidPublished once its tid is stored; a reader that finds neither marks
// kTidAwaited and sleeps until then. Records of other threads are made with
// their tid: kTidPublished from the start.
constexpr uint32_t kTidAwaited = 2;
constexpr uint32_t kTidPublished = 1;
// A thread's id through its record, waiting for a new thread to publish it.
DWORD thread_id_of(ThreadRecord* t);

// The calling thread's record, made on first use. Never null.
extern thread_local constinit ThreadRecord* current_self __attribute__((tls_model("initial-exec")));
ThreadRecord* current_thread_slow();
inline ThreadRecord* current_thread() {
  if (current_self != nullptr) [[likely]] return current_self;
  return current_thread_slow();
}
// The calling thread's record if it has one.
ThreadRecord* current_thread_if_any();
// A new reference to the live thread with this id, or null.
ThreadRecord* thread_by_id(DWORD tid);
// The same, but a live thread of this process that never called into the
// layer gets its record now (it adopts it when it calls in).
ThreadRecord* thread_for_id(DWORD tid);

// The calling thread's message queue, made on first use.
MessageQueue* current_queue();
// A thread's queue, made when missing (null once the thread has ended).
MessageQueue* queue_of(ThreadRecord* t);
Object* queue_object(MessageQueue* q);
// At thread end: the queue refuses posts, sends waiting on it complete with 0,
// the thread's windows go.
void queue_thread_ended(ThreadRecord* t);
void windows_thread_ended(ThreadRecord* t);
// Serves every message sent to the calling thread from other threads.
void serve_sent_messages(MessageQueue* q);
// Whether posted input answers a wait with this mask and flags (queue lock
// not held).
bool queue_has_input(MessageQueue* q, DWORD mask, DWORD flags);

// Mutex bookkeeping used by the wait mechanism.
void thread_add_owned(ThreadRecord* t, Object* mutex);
void thread_remove_owned(ThreadRecord* t, Object* mutex);

}  // namespace platform
