// Work packets, packet segments and worker threads (gc_packets.h).
#include "kernel/gc/global/gc_packets.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "global_table.h"
#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/threads/host_semaphores.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_lifecycle.h"

extern "C" {
// Runs the collector's parallel work: a first-in first-out queue of packets, a pool of free
// packets carved from mapped segments, and worker threads that take packets and dispatch on their
// code. One lock guards both the queue and the free list. A round goes through ggc_begin_tasks,
// then add_worker_task for the work, then ggc_complete_tasks, which blocks on the done semaphore
// until the pending count has dropped to zero. Without workers, the calling thread drains the
// queue itself.
gc_packet_control gc_packet_control_record;
uint64_t helper_thread_exit_semaphore = 0;
int (*ggc_virtual_alloc_refuse)(uint64_t bytes) = nullptr;
}

namespace {

gc_packet_control& C = gc_packet_control_record;

// Fields other threads read are read through these views.
std::atomic_ref<int64_t> running() { return std::atomic_ref<int64_t>(C.running_workers); }

// The lock word: 0 free, 1 held, 2 held with sleepers. Held for a few
// list operations only, so a short spin finds it free nearly always; a
// sleeper is woken by the release that sees 2.
std::atomic_ref<uint64_t> lock_word() { return std::atomic_ref<uint64_t>(C.lock); }

// After the spin, the word is set to 2 rather than 1, because a thread that has slept cannot know
// whether others still sleep. Getting 0 back from the exchange means the lock is now owned; its
// release may then notify although nobody waits, but no sleeper is forgotten.
void acquire_packets() {
  auto l = lock_word();
  uint64_t v = 0;
  for (int spin = 0; spin < 100; ++spin) {
    v = 0;
    if (l.compare_exchange_weak(v, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    __builtin_ia32_pause();
  }
  v = l.exchange(2, std::memory_order_acquire);
  while (v != 0) {
    l.wait(2, std::memory_order_relaxed);
    v = l.exchange(2, std::memory_order_acquire);
  }
}

void release_packets() {
  auto l = lock_word();
  if (l.exchange(0, std::memory_order_release) == 2) l.notify_one();
}

struct packet_lock {
  packet_lock() { acquire_packets(); }
  ~packet_lock() { release_packets(); }
};

// Workers finding the queue empty sleep on the wake count, which a put
// advances when any sleep; `idle` counts them (also read, relaxed, by
// markers deciding whether to share a partly filled packet).
std::atomic<uint32_t> wake_count{0};
std::atomic<int64_t> idle{0};
std::atomic_ref<int64_t> pending_ref() { return std::atomic_ref<int64_t>(C.pending); }

bool messages() { return (GsCtlFlags & kCtlProgress) != 0; }

// The caller holds the packet lock. Emptiness is judged by head alone, so the tail left behind
// when the last packet is taken does no harm.
void put_locked(ggc_packet* p) {
  if (C.head == 0) C.head = uint64_t(p);
  else reinterpret_cast<ggc_packet*>(C.tail)->link = uint64_t(p);
  C.tail = uint64_t(p);
}

// The first 16 bytes of a segment hold the link to the next segment and the size; packets follow,
// and a remainder too small for a whole packet is left unused. Returns the number of packets added
// to the free list.
uint64_t link_segment_packets(uint64_t seg) {
  uint64_t size = reinterpret_cast<uint64_t*>(seg)[1], n = 0;
  for (uint64_t p = seg + 16; p + kPacketBytes <= seg + size; p += kPacketBytes, ++n) {
    reinterpret_cast<ggc_packet*>(p)->link = C.free_list;
    C.free_list = p;
  }
  return n;
}

uint32_t gc_worker_main(void*) {
  for (;;) {
    ggc_packet* p = packet_control_get(&C);
    switch (p->code) {
      case kTaskKill:
        host_semaphore_post(helper_thread_exit_semaphore);
        leave_gcthread_registry();
        return 0;
      case kTaskScan: ggc_process_scan_packet(p); break;
      case kTaskChunks: ggc_process_chunks_packet(p); break;
      case kTaskMarkArea: ggc_process_mark_from_area_packet(p); break;
      default: zylprintf("Invalid task code: %d\n", int(p->code)); break;
    }
  }
}

// A negative limit counts as zero: wanted 3 with max_workers at -1 gives 0, as does a negative
// wanted count.
int64_t clamp_wanted() {
  int64_t w = C.wanted_workers;
  if (w < 0) w = 0;
  if (w > kMaxWorkers) w = kMaxWorkers;
  if (w > C.max_workers) w = C.max_workers < 0 ? 0 : C.max_workers;
  return w;
}

// Kill packets come from the control record and not from the pool, so stopping works even when no
// packet is free. Each has its own slot because, without waiting, several may be queued at once; n
// must not exceed the number of slots.
void stop_workers(int64_t n, bool wait) {
  for (int64_t i = 0; i < n; ++i) {
    auto* k = reinterpret_cast<ggc_packet*>(&C.kill[i][0]);
    C.kill[i][1] = kTaskKill;
    packet_control_put(&C, k);
    if (wait) host_semaphore_wait(helper_thread_exit_semaphore);
  }
}

}  // namespace

extern "C" {

// A nonzero answer from the refuse hook looks to the caller just like a failed mapping: both give
// null.
void* ggc_virtual_alloc(uint64_t bytes) {
  if (ggc_virtual_alloc_refuse && ggc_virtual_alloc_refuse(bytes)) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void ggc_virtual_free(void* p, uint64_t bytes) {
  if (p) munmap(p, bytes);
}

void init_global_gc_control_semaphores(void) {
  C.lock = 0;
  C.items = 0;
  C.done = host_allocate_os_semaphore();
  helper_thread_exit_semaphore = host_allocate_os_semaphore();
}

void init_global_gc_control(void) {
  init_hole_size_bb();
  C.head = C.tail = 0;
  C.max_workers = kMaxWorkers;
  C.wanted_workers = 4;
  C.done_posts = 0;
  init_global_gc_control_semaphores();
}

void ggc_init_rsgc(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (C.done == 0) init_global_gc_control();
    C.free_list = C.segments = 0;
    // Bit 2 lets ggc_allocate_scan_packet add segments when the free list runs dry; bit 1, clear
    // here, would keep start_worker_threads from creating threads.
    C.flags = 2;
    C.overflow = nilval;
    if (ggc_allocate_packet_segment() == 0) gserror("Could not allocate bitmark packets", 0, 1);
  });
}

void packet_control_put(gc_packet_control* c, ggc_packet* p) {
  p->link = 0;
  bool wake;
  {
    packet_lock l;
    put_locked(p);
    // Paired with the sleeper's raise of `idle` and read of `items`: one of
    // the two sees the other.
    std::atomic_ref<uint64_t>(c->items).fetch_add(1, std::memory_order_seq_cst);
    wake = idle.load(std::memory_order_seq_cst) > 0;
  }
  if (wake) {
    wake_count.fetch_add(1, std::memory_order_release);
    wake_count.notify_one();
  }
}

ggc_packet* packet_control_try_get(gc_packet_control* c) {
  packet_lock l;
  auto* p = reinterpret_cast<ggc_packet*>(c->head);
  if (p) {
    c->head = p->link;
    std::atomic_ref<uint64_t>(c->items).fetch_sub(1, std::memory_order_relaxed);
  }
  return p;
}

ggc_packet* packet_control_get(gc_packet_control* c) {
  for (;;) {
    if (ggc_packet* p = packet_control_try_get(c)) return p;
    // The wake count must be read before idle is raised and items is checked again. A put that
    // comes in between changes the count, so the wait on the old value returns at once instead of
    // missing the wake.
    uint32_t seen = wake_count.load(std::memory_order_acquire);
    idle.fetch_add(1, std::memory_order_seq_cst);
    // Idle now, so markers share: a short wait for their packets first.
    bool queued = false;
    for (int spin = 0; spin < 256 && !queued; ++spin) {
      queued = std::atomic_ref<uint64_t>(c->items).load(std::memory_order_relaxed) != 0;
      __builtin_ia32_pause();
    }
    // A put that missed the idle count queued before it was raised: seen here.
    if (!queued && std::atomic_ref<uint64_t>(c->items).load(std::memory_order_seq_cst) == 0)
      wake_count.wait(seen);
    idle.fetch_sub(1, std::memory_order_relaxed);
  }
}

int64_t ggc_idle_workers(void) { return idle.load(std::memory_order_relaxed); }

// The pending count goes up before the packet is visible; otherwise a worker could finish it first
// and bring the count to zero too early.
void add_worker_task(ggc_packet* p) {
  pending_ref().fetch_add(1, std::memory_order_relaxed);
  packet_control_put(&C, p);
}

// The finisher that takes the count from 1 to 0 posts. It raises done_posts before posting, so the
// waiter's decrement cannot come first.
void finish_worker_task(void) {
  if (pending_ref().fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::atomic_ref<int64_t>(C.done_posts).fetch_add(1);
  host_semaphore_post(C.done);
}

void wait_for_tasks_complete(void) {
  host_semaphore_wait(C.done);
  std::atomic_ref<int64_t>(C.done_posts).fetch_sub(1);
}

// Leftover posts are drained here, since one surviving into the next round would let its wait
// return before the work is done.
void clear_tasks_complete(void) {
  int64_t posts = std::atomic_ref<int64_t>(C.done_posts).load();
  if (posts != 0) {
    zylprintf("worker thread control post count bad: %ld\n", long(posts));
    while (std::atomic_ref<int64_t>(C.done_posts).load() > 0) wait_for_tasks_complete();
  }
  std::atomic_ref<int64_t>(C.done_posts).store(0);
}

// Returns null when the limit of packets in use, at least one, is reached or no memory can be had,
// so callers must cope without a packet. Slot 4 counts packets in use and slot 7 keeps their peak.
ggc_packet* ggc_allocate_scan_packet(void) {
  packet_lock l;
  int64_t limit = rsgc_monitor[2] < 1 ? 1 : rsgc_monitor[2];
  if (rsgc_monitor[4] >= limit) return nullptr;
  if (C.free_list == 0 && (C.flags & 2)) ggc_allocate_packet_segment();
  if (C.free_list == 0) return nullptr;
  auto* p = reinterpret_cast<ggc_packet*>(C.free_list);
  C.free_list = p->link;
  if (++rsgc_monitor[4] > rsgc_monitor[7]) rsgc_monitor[7] = rsgc_monitor[4];
  return p;
}

void ggc_release_scan_packet(ggc_packet* p) {
  if (!p) return;
  packet_lock l;
  rsgc_monitor[4] -= 1;
  p->link = C.free_list;
  C.free_list = uint64_t(p);
}

// Takes no lock itself, since ggc_allocate_scan_packet calls it with the lock held. A refused size
// is retried at three quarters, so 1024 KB would be followed by 768 and 576, until
// kMinSegmentBytes is undercut and 0 is returned.
uint64_t ggc_allocate_packet_segment(void) {
  for (uint64_t size = kSegmentBytes; size >= kMinSegmentBytes; size = size * 3 / 4) {
    void* m = ggc_virtual_alloc(size);
    if (!m) continue;
    auto* seg = static_cast<uint64_t*>(m);
    seg[1] = size;
    uint64_t n = link_segment_packets(uint64_t(seg));
    if (messages()) zylprintf("Allocated %d bitmark packets at 0x%lx\n", int(n), uint64_t(seg));
    seg[0] = C.segments;
    C.segments = uint64_t(seg);
    return n;
  }
  return 0;
}

// Keeps the oldest segment, the last in the chain, and unmaps the rest. The free list is then
// rebuilt from that segment's full set of packets, so no scan packet may be in use.
void ggc_release_overflow_packets(void) {
  packet_lock l;
  if (C.segments == 0 || reinterpret_cast<uint64_t*>(C.segments)[0] == 0) return;
  uint64_t s = C.segments;
  while (reinterpret_cast<uint64_t*>(s)[0] != 0) {
    uint64_t next = reinterpret_cast<uint64_t*>(s)[0];
    if (messages()) zylprintf("Releasing bitmark packet segment at 0x%lx\n", s);
    ggc_virtual_free(reinterpret_cast<void*>(s), reinterpret_cast<uint64_t*>(s)[1]);
    s = next;
  }
  C.segments = s;
  C.free_list = 0;
  link_segment_packets(s);
}

uint64_t ggc_free_packet_count(void) {
  packet_lock l;
  uint64_t n = 0;
  for (uint64_t p = C.free_list; p; p = reinterpret_cast<ggc_packet*>(p)->link) ++n;
  return n;
}

uint64_t report_ggc_mark_pool_info(void) {
  packet_lock l;
  auto next = [](uint64_t p) { return reinterpret_cast<ggc_packet*>(p)->link; };
  // A loop in the free list is cut where a fast and a slow cursor meet.
  uint64_t slow = C.free_list, fast = C.free_list, n = 0;
  // For a list that runs A, B and back to A, the cursors meet on A after two steps, A's link is
  // cleared, and the count below is 1.
  while (fast != 0 && next(fast) != 0) {
    fast = next(next(fast));
    slow = next(slow);
    ++n;
    if (fast == slow) {
      zylprintf("Knotted packet chain: [%d] = [%d] ... truncated\n", int(n), int(2 * n));
      reinterpret_cast<ggc_packet*>(slow)->link = 0;
      break;
    }
  }
  uint64_t count = 0;
  for (uint64_t p = C.free_list; p; p = next(p)) ++count;
  if (messages()) zylprintf("(%d packets free)...", int(count));
  return count;
}

uint64_t ggc_segment_count(void) {
  packet_lock l;
  uint64_t n = 0;
  for (uint64_t s = C.segments; s; s = reinterpret_cast<uint64_t*>(s)[0]) ++n;
  return n;
}

// The running count rises just for threads that were created, so a later call tries again to make
// up a shortfall.
void start_worker_threads(void) {
  int64_t wanted = clamp_wanted();
  int64_t n = wanted - running().load();
  if (n > 0) {
    if (messages()) zylprintf("Starting %d gc worker threads\n", int(n));
    for (int64_t i = 0; i < n; ++i) {
      if (C.flags & 1) continue;
      int e = create_worker_thread(gc_worker_main);
      if (e != 0) {
        zylprintf("global gc helper thread failed to start. errcode=0x%x\n", e);
        continue;
      }
      running().fetch_add(1);
    }
  } else if (n < 0) {
    if (messages()) zylprintf("Stopping %d gc worker threads\n", int(-n));
    stop_workers(-n, true);
    running().store(wanted);
  }
}

uint64_t rs_stop_gc_threads(void) {
  std::lock_guard<std::mutex> g(ggc_collection_lock);
  int64_t n = running().load();
  if (n == 0) return nilval;
  if (messages()) zylprintf("Stopping %d gc worker threads\n", int(n));
  stop_workers(n, true);
  running().store(0);
  return 0;
}

// Clears the count and queues the kill packets without waiting for the workers to exit.
void stop_gc_helper_threads_hook(void) {
  int64_t n = running().exchange(0);
  stop_workers(n, false);
}

// Pending starts at one, so the done post needs one more finish_worker_task than there were calls
// to add_worker_task, and cannot come while tasks are still being added.
void ggc_begin_tasks(void) {
  clear_tasks_complete();
  pending_ref().store(1);
  start_worker_threads();
}

void ggc_complete_tasks(void) {
  if (running().load() == 0) {
    while (pending_ref().load() > 0) {
      ggc_packet* p = packet_control_try_get(&C);
      if (!p) break;
      switch (p->code) {
        case kTaskScan: ggc_process_scan_packet(p); break;
        case kTaskChunks: ggc_process_chunks_packet(p); break;
        case kTaskMarkArea: ggc_process_mark_from_area_packet(p); break;
        default: zylprintf("Invalid task code: %d\n", int(p->code)); break;
      }
    }
  }
  wait_for_tasks_complete();
}
}
