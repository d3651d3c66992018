// The collector's second, dormant thread pool: nothing in the kernel starts
// it; Lisp code may call start_parallel_gc_task. Its threads run an empty
// work body.
//
// Invariants:
// - Pool thread k (1..15) owns registry slot k; the pool runs slots
//   1..gc_pool_running with no gap.
// - The pool keeps its own count: the global collector's workers (which take
//   no registry slot) count only themselves, so neither side mistakes the
//   other's threads for its own (a kill packet is never left for a pool
//   thread that does not read the packet queue).
// - A stopped slot is back in state 1 (created) with its thread joined; its
//   mutex and semaphores stay for the next start.
// Calling context: one caller at a time, any thread but a pool thread.
#pragma once
#include <cstdint>
#include <cstdio>

extern "C" {
extern int64_t gc_pool_running;

// Starts or stops pool threads until their number is the wanted worker
// count of the packet control record (clamped to 0..15); 0, or -1 when a
// start failed.
int32_t start_parallel_gc_task(void);
int32_t adjust_gc_thread_pool(void);
// 0 on success, -1 for a slot in the wrong state or without semaphores,
// else the thread-creation error.
int32_t start_gc_helper_thread(uint32_t (*function)(void*));
// Stops the highest running pool thread; 0.
int32_t stop_gc_helper_thread(void);
uint32_t gc_helper_thread_process(void* slot);
void rs_gc_worker_main(int64_t slot);
// Records the calling thread's CPU time in registry slot `slot`.
void gc_capture_thread_time(int64_t slot);
// 1 after writing the thread's name when `id` is a collector thread, else 0.
int32_t fprintf_gcthread(uint64_t id, FILE* stream);
}
