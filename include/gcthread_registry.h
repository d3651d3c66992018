// The registry of the collector's own threads: slot 0 is the gc controller,
// slots 1 to 15 the global collector's worker threads.
//
// Invariants:
// - 16 records of 11 64-bit words, zero at load; smp_init_gc resets every
//   record (index := slot number, everything else 0) before it starts a
//   controller, and the controller's OS thread id in slot 0 names it.
// - Slot states: 0 free, 1 created, 2 starting, 3 idle (waiting for work),
//   4 working, 5 in use, 6 the gc controller. A worker leaves its slot by
//   moving it from 2..5 back to 1 (leave_gcthread_registry).
// - The state word is changed by the slot's own thread or by smp_init_gc
//   while no worker runs; other words are written by the slot's thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr int GCTHREAD_REGISTRY_SLOTS = 16;

enum gcthread_slot_state : int64_t {
  GCTHREAD_FREE = 0,
  GCTHREAD_CREATED = 1,
  GCTHREAD_STARTING = 2,
  GCTHREAD_IDLE = 3,
  GCTHREAD_WORKING = 4,
  GCTHREAD_IN_USE = 5,
  GCTHREAD_CONTROLLER = 6,
};

struct gcthread_registry_record {
  int64_t index;
  int64_t state;
  void* mutex;
  int64_t command;         // 1 work, -1 exit
  uint64_t os_thread_id;
  void* thread_handle;
  void* wake_handle;
  void* done_semaphore;
  uint64_t cpu_seconds;
  uint64_t cpu_microseconds;
  uint64_t spare;
};

static_assert(std::is_standard_layout_v<gcthread_registry_record>);
static_assert(sizeof(gcthread_registry_record) == 11 * 8);
static_assert(offsetof(gcthread_registry_record, state) == 8);
static_assert(offsetof(gcthread_registry_record, os_thread_id) == 0x20);
static_assert(offsetof(gcthread_registry_record, cpu_seconds) == 0x40);

extern "C" gcthread_registry_record gcthread_registry[GCTHREAD_REGISTRY_SLOTS];
