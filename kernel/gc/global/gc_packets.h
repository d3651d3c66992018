// Work packets of the global collector and the worker threads that serve
// them: one first-in-first-out queue of 64 KB packets in gc_packet_control,
// each packet carrying a task code, and a count of unfinished tasks that
// tells the coordinator (the gc controller) when a phase's work is done.
//
// Invariants:
// - Every task handed out ends with exactly one ggc_finish_worker_task, and a
//   task adds tasks only while it is itself unfinished: the pending count
//   reaches 0 once per phase and the done semaphore is posted once; stale
//   posts are drained (and reported) before a phase hands out work.
// - A packet belongs to one thread from the moment it leaves the free list
//   or the queue until it is queued or released.
// - The lock word guards the queue, the free list, the segment list and
//   the packet counters of rsgc_monitor; `items` (queued packets) is written
//   under it and read without it. The pending count and done posts are
//   atomic counters.
// - A worker finding the queue empty sleeps only after announcing itself
//   idle and seeing `items` still 0; a put that sees an idle worker wakes
//   one: no packet waits while a worker sleeps.
// - At most 8 workers run (eight kill packets); wanted workers are clamped to
//   that per phase, and the packet limit is clamped to at least 1.
// - Workers have no Lisp thread block and never take the registry mutex.
// Calling context: the coordinator and workers inside a stopped world;
// rs_stop_gc_threads from any thread, serialised with collections.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr uint64_t kPacketBytes = 65536;
constexpr uint64_t kSegmentBytes = 16u << 20;
constexpr uint64_t kMinSegmentBytes = 1u << 20;
constexpr int kMaxWorkers = 8;

// Code 3 hands out chunks of a pass (the adjust, the rebuilds).
enum ggc_task_code : uint64_t { kTaskKill = 1, kTaskScan = 2, kTaskChunks = 3, kTaskMarkArea = 4 };

struct gc_packet_control {
  uint64_t head;
  uint64_t tail;
  uint64_t lock;        // lock word: 0 free, 1 held, 2 held with sleepers
  uint64_t items;       // queued packets
  uint64_t done;        // posted when pending falls to 0
  int64_t done_posts;
  int64_t pending;
  uint64_t overflow;    // nil, or T after a failed scan-packet request
  uint64_t free_list;
  uint64_t segments;
  int64_t max_workers;
  int64_t wanted_workers;
  int64_t running_workers;
  uint64_t flags;       // 2: segments may be added on demand
  uint64_t kill[kMaxWorkers][2];
};
static_assert(std::is_standard_layout_v<gc_packet_control>);
static_assert(offsetof(gc_packet_control, lock) == 2 * 8);
static_assert(offsetof(gc_packet_control, items) == 3 * 8);
static_assert(offsetof(gc_packet_control, running_workers) == 12 * 8);
static_assert(offsetof(gc_packet_control, kill) == 14 * 8);
static_assert(sizeof(gc_packet_control) == 30 * 8);

// A packet's words: 0 link, 1 task code, 2 fill pointer or area, 3 on items.
struct ggc_packet {
  uint64_t link;
  uint64_t code;
  uint64_t word2;
  uint64_t items[kPacketBytes / 8 - 3];
};
static_assert(sizeof(ggc_packet) == kPacketBytes);

extern "C" {
extern gc_packet_control gc_packet_control_record;
extern int64_t rsgc_monitor[8];
extern uint64_t helper_thread_exit_semaphore;

// A refusal hook for the collector's fresh memory (tests): a non-zero result
// refuses `bytes`.
extern int (*ggc_virtual_alloc_refuse)(uint64_t bytes);
void* ggc_virtual_alloc(uint64_t bytes);
void ggc_virtual_free(void* p, uint64_t bytes);

void init_global_gc_control(void);
void init_global_gc_control_semaphores(void);
void ggc_init_rsgc(void);

void packet_control_put(gc_packet_control* c, ggc_packet* p);
ggc_packet* packet_control_get(gc_packet_control* c);  // waits for one
ggc_packet* packet_control_try_get(gc_packet_control* c);  // null when none
int64_t ggc_idle_workers(void);  // sleeping for want of a packet (a hint)
void add_worker_task(ggc_packet* p);
void finish_worker_task(void);
void wait_for_tasks_complete(void);
void clear_tasks_complete(void);
ggc_packet* ggc_allocate_scan_packet(void);
void ggc_release_scan_packet(ggc_packet* p);
uint64_t ggc_allocate_packet_segment(void);  // packets added, 0 when none
void ggc_release_overflow_packets(void);
// Counts the free packets; a loop in their list is reported ("Knotted
// packet chain") and cut. With progress messages on, prints the count.
uint64_t report_ggc_mark_pool_info(void);
uint64_t ggc_free_packet_count(void);
uint64_t ggc_segment_count(void);

// World stopped: brings the running workers to the (clamped) wanted number.
void start_worker_threads(void);
// Stops every worker and waits for each; 0, or nil when none ran.
uint64_t rs_stop_gc_threads(void);
// The controller's shut-down: kill packets queued, not awaited.
void stop_gc_helper_threads_hook(void);

// The hand-out protocol of a phase: stale posts drained, own task counted,
// workers topped up; then, after the phase's own work, the queue served by
// the coordinator itself when no worker runs, and the wait for all tasks.
void ggc_begin_tasks(void);
void ggc_complete_tasks(void);
}

// The task bodies the workers dispatch to (mark_pass.cpp, parallel_chunks.cpp).
void ggc_process_scan_packet(ggc_packet* p);
void ggc_process_mark_from_area_packet(ggc_packet* p);
void ggc_process_chunks_packet(ggc_packet* p);  // parallel_chunks.cpp
