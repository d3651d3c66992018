// The dormant collector thread pool (gc_thread_pool.h).
#include "kernel/gc/global/gc_thread_pool.h"

#include <time.h>

#include <atomic>

#include "gcthread_registry.h"
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/threads/host_semaphores.h"
#include "kernel/threads/thread_lifecycle.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"

extern "C" {
// Keeps a set of threads parked on semaphores in the collector's registry slots and grows or
// shrinks it to the wanted worker count. The running count is also the index of the highest
// running slot, so threads start and stop like a stack, and the count moves only after each start
// or stop has returned. A controller talks to a thread through its slot: it writes the command
// word, posts the wake semaphore and waits on the done semaphore. State words are atomic, so a
// thread can be looked up by id without taking a slot's mutex.
int64_t gc_pool_running = 0;
}

namespace {

// Slot 0 is left out because fprintf_gcthread names it as the gc thread, not a helper.
constexpr int64_t kPoolSlots = GCTHREAD_REGISTRY_SLOTS - 1;
constexpr int64_t kStop = -1, kWork = 1;

std::atomic_ref<int64_t> state_of(gcthread_registry_record& r) { return std::atomic_ref<int64_t>(r.state); }

bool messages() { return (GsCtlFlags & kCtlProgress) != 0; }

struct slot_lock {
  explicit slot_lock(gcthread_registry_record& r) : r_(r) { WaitForSingleObject(r_.mutex, INFINITE); }
  ~slot_lock() { ReleaseMutex(r_.mutex); }
  gcthread_registry_record& r_;
};

// Reads the control record afresh on each call; with 15 pool slots, 20 gives 15 and -3 gives 0.
int64_t wanted() {
  int64_t w = gc_packet_control_record.wanted_workers;
  return w < 0 ? 0 : w > kPoolSlots ? kPoolSlots : w;
}

}  // namespace

extern "C" {

void rs_gc_worker_main(int64_t) {}

// Must run on the thread being measured, since the clock is the caller's own; 1,234,567 ns is
// stored as 1234 microseconds.
void gc_capture_thread_time(int64_t slot) {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  gcthread_registry[slot].cpu_seconds = uint64_t(t.tv_sec);
  gcthread_registry[slot].cpu_microseconds = uint64_t(t.tv_nsec / 1000);
}

uint32_t gc_helper_thread_process(void* arg) {
  auto& r = *static_cast<gcthread_registry_record*>(arg);
  // The slot number from the record itself: the index words are set only
  // when a controller starts.
  int64_t slot = &r - gcthread_registry;
  for (;;) {
    {
      slot_lock l(r);
      state_of(r).store(GCTHREAD_IDLE);
      gc_capture_thread_time(slot);
    }
    host_semaphore_wait(uint64_t(r.wake_handle));
    // Taking and clearing the word in one step makes a command act once; a wake that finds 0 goes
    // back to idle without posting done.
    int64_t command = std::atomic_ref<int64_t>(r.command).exchange(0);
    if (command == kStop) {
      {
        slot_lock l(r);
        state_of(r).store(GCTHREAD_IDLE);
      }
      host_semaphore_post(uint64_t(r.done_semaphore));
      return 0;
    }
    if (command == kWork) {
      {
        slot_lock l(r);
        state_of(r).store(GCTHREAD_WORKING);
      }
      rs_gc_worker_main(slot);
      // The post comes before the loop stores idle, so a waiter it releases may still read the
      // working state.
      host_semaphore_post(uint64_t(r.done_semaphore));
    }
  }
}

// Leaves gc_pool_running to the caller; a second call before the count moves meets the same slot,
// no longer in the created state, and returns -1.
int32_t start_gc_helper_thread(uint32_t (*function)(void*)) {
  if (gc_pool_running >= kPoolSlots) return -1;
  gcthread_registry_record& r = gcthread_registry[gc_pool_running + 1];
  if (state_of(r).load() == GCTHREAD_FREE) {
    r.mutex = CreateMutexA(nullptr, FALSE, nullptr);
    r.wake_handle = reinterpret_cast<void*>(host_allocate_os_semaphore());
    r.done_semaphore = reinterpret_cast<void*>(host_allocate_os_semaphore());
    if (r.mutex == nullptr || r.wake_handle == nullptr || r.done_semaphore == nullptr) return -1;
    state_of(r).store(GCTHREAD_CREATED);
  }
  if (state_of(r).load() != GCTHREAD_CREATED) return -1;
  // Set before the thread exists, because the thread stores idle itself and a later store here
  // could overwrite that.
  state_of(r).store(GCTHREAD_STARTING);
  uint64_t id = 0;
  HANDLE h = nullptr;
  int e = create_os_thread(function, &r, 0x40000, &id, &h);
  if (e != 0) {
    state_of(r).store(GCTHREAD_CREATED);
    return e;
  }
  std::atomic_ref<uint64_t>(r.os_thread_id).store(id);
  r.thread_handle = h;
  return 0;
}

// Beyond an empty stub: the thread is told to exit and joined, so its slot
// can be started again.
int32_t stop_gc_helper_thread(void) {
  if (gc_pool_running <= 0) return 0;
  gcthread_registry_record& r = gcthread_registry[gc_pool_running];
  // The command must be in place before the post, or the woken thread could read 0 and sleep
  // again.
  std::atomic_ref<int64_t>(r.command).store(kStop);
  host_semaphore_post(uint64_t(r.wake_handle));
  host_semaphore_wait(uint64_t(r.done_semaphore));
  WaitForSingleObject(r.thread_handle, INFINITE);
  CloseHandle(r.thread_handle);
  r.thread_handle = nullptr;
  std::atomic_ref<uint64_t>(r.os_thread_id).store(0);
  // Stored only after the join, since the thread writes idle on its way out and the next start
  // accepts only the created state.
  state_of(r).store(GCTHREAD_CREATED);
  return 0;
}

int32_t adjust_gc_thread_pool(void) {
  // With 4 wanted and 1 running, n is 3 and slots 2, 3 and 4 are started; a failed start returns
  // at once, leaving those already started running and counted.
  int64_t n = wanted() - gc_pool_running;
  if (n > 0) {
    if (messages()) zylprintf("Starting %d gc worker threads\n", int(n));
    for (; gc_pool_running < wanted(); ++gc_pool_running) {
      int e = start_gc_helper_thread(gc_helper_thread_process);
      if (e != 0) {
        zylprintf("global gc helper thread failed to start. errcode=0x%x\n", e);
        return -1;
      }
    }
  } else if (n < 0) {
    if (messages()) zylprintf("Stopping %d gc worker threads\n", int(-n));
    for (; gc_pool_running > wanted(); --gc_pool_running) {
      int e = stop_gc_helper_thread();
      if (e != 0) zylprintf("global gc helper thread failed to stop. errcode=0x%x\n", e);
    }
  }
  return 0;
}

int32_t start_parallel_gc_task(void) { return adjust_gc_thread_pool(); }

int32_t fprintf_gcthread(uint64_t id, FILE* stream) {
  auto named = [&](int i) {
    // The state test keeps an id of 0 from matching a stopped slot, whose id was cleared to 0.
    return state_of(gcthread_registry[i]).load() > GCTHREAD_CREATED &&
           std::atomic_ref<uint64_t>(gcthread_registry[i].os_thread_id).load() == id;
  };
  if (named(0)) {
    std::fprintf(stream, "=gc thread=");
    return 1;
  }
  for (int i = 1; i < GCTHREAD_REGISTRY_SLOTS; ++i)
    if (named(i)) {
      std::fprintf(stream, "=gc helper thread %d=", i);
      return 1;
    }
  return 0;
}
}
