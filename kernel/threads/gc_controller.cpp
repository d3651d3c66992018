// The gc controller thread and the stop-the-world protocol.
//
// One controller thread (registry slot 0) runs every collection, image save
// and heap walk of a stopped world. While idle it waits on gcsynch
// (oversee_signal_dispatch). A collection runs in three phases, each on the
// controller only:
//   1. acquire: under the registry mutex, threadctl_initial_gcstate := 4 and
//      every active record is moved lisping -> blocking_gc (and interrupted:
//      it stops at its next poll) or foreign -> beside_gc (it meets the
//      collection only when it returns from native code). The mutex is then
//      released and ready_for_gc is consumed once per interrupted thread; a
//      further post is a protocol breach (abort).
//   2. do: under the registry mutex, the request words of every record that
//      entered Lisp are served in one pass through the hooks of gc_hooks.h
//      (code-1 sizes summed into one scavenge), inside a catch-all guard,
//      then cleared. A stop asked by a Lisp thread to walk the heap itself
//      (zyl_stop_world) hands the stopped world to that thread instead and
//      serves its own requests meanwhile, until zyl_restart_world.
//   3. release: under the registry mutex every record's cons fields are
//      cleared and beside_gc -> foreign; the blocked_by_gc records are listed,
//      those that stopped themselves before the stop began (requesters, a
//      walker) first, the rest from the last record of the list to the
//      first. After the unlock each listed record goes blocked_by_gc ->
//      foreign and its gclockid is set, in that order: the thread that asked
//      runs again first, and a woken thread never waits for the mutex the
//      wake-ups would hold. A listed record cannot go away meanwhile: its
//      thread waits for that very event, and only the controller moves a
//      blocked_by_gc record on.
// Between 1 and 3 no thread runs Lisp code: each one is blocked_by_gc or
// beside_gc, or never entered Lisp (clink 0). A thread created meanwhile
// starts beside_gc and cannot enter Lisp before the release.
//
// smp_scavenge_state: 0 idle, 1 requested or running, 2 stop requested,
// 3 no controller, 4 a requester passing through while there is none.
// While a Lisp thread holds the registry mutex as the ready-queue lock (code
// 27), the controller could not take the mutex: requests made meanwhile are
// answered at once, their words kept, and served by a collection that the
// unlock requests.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "gcthread_registry.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/threads/brief_spin.h"
#include "kernel/threads/gc_hooks.h"
#include "kernel/threads/ready_posts.h"
#include "kernel/threads/os_locks.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"
#include "platform/catch_guard.h"
#include "platform/win32.h"

extern "C" {
int64_t smp_scavenge_state = 3;
HANDLE gcsynch;
HANDLE ready_for_gc;
HANDLE gcnotify;
int32_t gcsynch_alarm_time = 5000;
int64_t gcsynch_alarm_disable = 1;
int32_t milliseconds_to_sleep_before_interrupting_thread;
gcthread_registry_record gcthread_registry[GCTHREAD_REGISTRY_SLOTS];
// The image-save request served while the world is stopped.
uint64_t smp_dumplisp_vmap;
const char* smp_dumplisp_filename;
char* smp_dumplisp_hpiheader;
int64_t smp_dumplisp_hpiheader_offset;
int64_t smp_dumplisp_retval;

extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
[[noreturn]] void lisp_exit(int status) __attribute__((weak));
void gsbpe(void) __attribute__((weak));
[[noreturn]] void gserror(const char* format, int64_t argument, int flag) __attribute__((weak));
void init_global_gc_control_semaphores(void) __attribute__((weak));
void stop_gc_helper_threads_hook(void) __attribute__((weak));
void start_timing_gc(void) __attribute__((weak));
void end_timing_gc(void) __attribute__((weak));
void print_thread_name(FILE* stream, lisp_obj name) __attribute__((weak));
void install_poll_trap_handler(void);
void init_thread_queues(void);
}

namespace {

std::atomic_ref<int64_t> scavenge_state() { return std::atomic_ref<int64_t>(smp_scavenge_state); }
std::atomic_ref<int64_t> state_of(threadctl* r) { return std::atomic_ref<int64_t>(r->gcstate); }
// clink is the owner's; the controller reads it of threads it holds stopped
// or that are in native code, where the owner may still be setting it up.
int64_t clink_of(threadctl* r) { return std::atomic_ref<int64_t>(r->clink).load(std::memory_order_relaxed); }

bool swap(std::atomic_ref<int64_t> w, int64_t from, int64_t to) {
  return w.compare_exchange_strong(from, to, std::memory_order_seq_cst);
}

bool logging() { return std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) != 0; }

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  if (lisp_exit) lisp_exit(status);
  _Exit(status);
}

[[noreturn]] void protocol_abort() {
  std::fflush(nullptr);
  std::abort();
}

uint64_t my_os_id() { return GetCurrentThreadId(); }

bool on_controller() {
  return std::atomic_ref<uint64_t>(gcthread_registry[0].os_thread_id).load(std::memory_order_acquire) ==
         my_os_id();
}

HANDLE new_semaphore() { return CreateSemaphoreA(nullptr, 0, 0xffffff, nullptr); }

// True while a controller thread exists (started and not yet ended).
std::atomic<bool> controller_running{false};

// ---- the ready-queue lock and requests made under it ---------------------------
// queue_gate orders "a Lisp thread holds the registry mutex across Lisp code"
// against "a collection is requested": never held across a wait.
std::mutex queue_gate;
uint64_t queue_holder;         // OS thread id, 0 when none (under queue_gate)
bool deferred_request;         // a request was answered during the hold

// ---- the heap walk of a stopped world ------------------------------------------
std::mutex walk_entry;             // one walker at a time
std::atomic<threadctl*> walker{nullptr};
std::atomic<bool> walk_over{false};
std::atomic<bool> walk_granted{false};

// ---- the release's list (controller only) ---------------------------------------
// Marked at the acquire, by thread index: the record was already stopped
// (blocked_by_gc) when the stop began.
uint8_t stopped_before[THREADCTL_MAX_THREADS];
// The records the release wakes, in order.
threadctl* to_release[THREADCTL_MAX_THREADS];
int to_release_count;

bool indexed(threadctl* r) { return r->thread_index >= 0 && r->thread_index < THREADCTL_MAX_THREADS; }

void timing(void (*f)(void)) {
  if (f) f();
}

// Names the threads a stop still waits for: those still blocking_gc.
void report_awaited(int n) {
  std::fprintf(stderr, "Gc blocked by execution in thread%s:", n > 1 ? "s" : "");
  const char* sep = " ";
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    if (state_of(r).load() != GCSTATE_BLOCKING_GC) continue;
    std::fputs(sep, stderr);
    if (print_thread_name) print_thread_name(stderr, r->thread_name);
    else std::fprintf(stderr, "%lld", static_cast<long long>(r->thread_index));
    sep = ", ";
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// The collection proper, with the registry mutex held.
void perform_requests() {
  bool scavenge_needed = false, global_needed = false;
  uint64_t sum = 0;
  threadctl* first_special = nullptr;
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    if (clink_of(r) == 0) continue;
    switch (std::atomic_ref<uint64_t>(r->gc_request_code).load()) {
      case 1: scavenge_needed = true; sum += r->gc_request_args[0]; break;
      case 2: scavenge_needed = true; break;
      case 3: global_needed = true; break;
      case 4: case 5: case 6:
        if (!first_special) first_special = r;
        break;
      default: break;
    }
  }
  const gc_collector_hooks& h = gc_hooks();
  platform_catch_all([&] {
    if (global_needed && !first_special && h.global_gc) h.global_gc(0);
    for (threadctl* r = first_special; r; r = r->registry_link) {
      switch (std::atomic_ref<uint64_t>(r->gc_request_code).load()) {
        case 4:
          if (h.ggc_pack) r->gc_request_args[1] = uint64_t(int64_t(h.ggc_pack(r->gc_request_args[0])));
          break;
        case 5: if (h.ggc_sift) h.ggc_sift(); break;
        case 6: if (h.gc_resize) h.gc_resize(r->gc_request_args[0], r->gc_request_args[1]); break;
        default: break;
      }
    }
    if (scavenge_needed && h.scavenge) {
      h.scavenge(sum);
    } else if (scavenge_needed) {
      // No scavenger hook: the collector installed for the allocators' requests
      // serves them here, on the first requester's stack.
      if (gc_request_collector collect = current_gc_request_collector()) {
        for (threadctl* r = threadctl_active; r; r = r->registry_link) {
          uint64_t code = r->gc_request_code;
          if (clink_of(r) != 0 && (code == 1 || code == 2)) {
            collect(thread_block_of(r));
            break;
          }
        }
      }
    }
  });
  for (threadctl* r = threadctl_active; r; r = r->registry_link)
    std::atomic_ref<uint64_t>(r->gc_request_code).store(0);
}

void serve_dump_request() {
  if (!smp_dumplisp_filename) return;
  const gc_collector_hooks& h = gc_hooks();
  int32_t v = -1;
  if (h.dodump)
    v = h.dodump(smp_dumplisp_vmap ? &smp_dumplisp_vmap : nullptr, smp_dumplisp_filename,
                 smp_dumplisp_hpiheader + smp_dumplisp_hpiheader_offset, 0);
  smp_dumplisp_retval = int64_t(v);
  smp_dumplisp_filename = nullptr;
  smp_dumplisp_hpiheader = nullptr;
}

// Lets a walker (stopped as blocked_by_gc) run over the stopped world: it goes
// foreign with its event set and comes back into Lisp itself. Its later
// requests (allocation) are served here, the world staying stopped.
void hand_world_to_walker(threadctl* w) {
  walk_granted.store(true);
  for (;;) {
    if (!swap(state_of(w), GCSTATE_BLOCKED_BY_GC, GCSTATE_FOREIGN)) {
      std::fputs("heap walker not stopped\n", stderr);
      protocol_abort();
    }
    zyl_open_lock(w->gclockid);
    // Wait until the walker stops again: for a request or for the end.
    for (;;) {
      WaitForSingleObject(gcsynch, INFINITE);
      if (state_of(w).load() == GCSTATE_BLOCKED_BY_GC) break;
    }
    // The cons page the walker took meanwhile ends where it stopped, as the
    // stop left every other thread's: before a collection moves its conses,
    // and before the release clears its cons fields.
    grab_registry_mutex();
    smp_fix_consinfo(w);
    if (walk_over.load()) {
      release_registry_mutex();
      return;
    }
    perform_requests();
    release_registry_mutex();
  }
}

}  // namespace

extern "C" {

// ---- thread side ---------------------------------------------------------------------

void scavenge_smp(lisp_obj thread) {
  int saved = errno;
  threadctl* me = threadctl_from_object(thread);
  if (walker.load() == me) {
    // The walker's own request: the controller holds the world for it.
    ReleaseSemaphore(gcsynch, 1, nullptr);
    errno = saved;
    return;
  }
  std::unique_lock gate(queue_gate);
  bool answer_now = queue_holder != 0;
  if (answer_now) deferred_request = true;
  for (;;) {
    int64_t s = answer_now ? 3 : scavenge_state().load();
    if (s == 0 && swap(scavenge_state(), 0, 1)) {
      ReleaseSemaphore(gcsynch, 1, nullptr);
      break;
    }
    if (s == 1 && swap(scavenge_state(), 1, 1)) break;
    if (s == 2) {
      Sleep(0);
      continue;
    }
    if (s == 3) {
      // No controller (or the queue lock is held): answer at once; the
      // request words stay set for the next collection.
      if (!answer_now && !swap(scavenge_state(), 3, 4)) continue;
      if (!swap(state_of(me), GCSTATE_BLOCKED_BY_GC, GCSTATE_FOREIGN)) {
        std::fprintf(stderr, "[%x] no gc thread and can't release myself\n", unsigned(my_os_id()));
        end_process(1);
      }
      zyl_open_lock(me->gclockid);
      if (!answer_now && !swap(scavenge_state(), 4, 3)) {
        std::fputs("Can't leave SCAVENGE_REALLY_STOPPED\n", stderr);
        end_process(1);
      }
      break;
    }
    if (s == 0 || s == 1 || s == 4) continue;
    std::fprintf(stderr, "Unexpected scavenger thread state: %d\n", int(s));
    end_process(1);
  }
  errno = saved;
}

void lock_queue_for_lisp(threadctl* me) {
  // The caller is foreign (a native call that released the heap). It may hold
  // the mutex across Lisp code only while no collection is pending; else it
  // lets the collection pass first.
  for (;;) {
    grab_registry_mutex();
    {
      std::lock_guard gate(queue_gate);
      if (scavenge_state().load() != 1 && state_of(me).load() == GCSTATE_FOREIGN) {
        queue_holder = my_os_id();
        return;
      }
    }
    release_registry_mutex();
    if (state_of(me).load() == GCSTATE_BESIDE_GC) {
      zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(me));
      zyl_thread_synch_lisp_to_foreign(reinterpret_cast<uint64_t>(me));
    } else {
      Sleep(1);
    }
  }
}

void unlock_queue_for_lisp(void) {
  bool serve;
  {
    std::lock_guard gate(queue_gate);
    if (queue_holder != my_os_id()) {
      release_registry_mutex();
      return;
    }
    queue_holder = 0;
    serve = deferred_request;
    deferred_request = false;
  }
  release_registry_mutex();
  if (serve) {
    // The requesters' words are still set: start the collection that serves
    // them; the caller meets it when it comes back into Lisp.
    for (;;) {
      int64_t s = scavenge_state().load();
      if (s == 0 && swap(scavenge_state(), 0, 1)) {
        ReleaseSemaphore(gcsynch, 1, nullptr);
        break;
      }
      if (s != 0 && s != 4) break;
    }
  }
}

// ---- controller side ------------------------------------------------------------------

void smp_fix_consinfo(threadctl* r) {
  if (r->consinfo_page != 0) {
    uint64_t* page = reinterpret_cast<uint64_t*>(r->consinfo_page);
    page[1] = (r->consinfo_next & ~uint64_t{15}) - 0x10;
    page[0] = 0;
  }
  r->consinfo_page = r->consinfo_next = r->consinfo_limit = 0;
}

int smp_get_thread_gc_permission(threadctl* r) {
  auto s = state_of(r);
  for (;;) {
    switch (s.load()) {
      case GCSTATE_LISPING:
        if (swap(s, GCSTATE_LISPING, GCSTATE_BLOCKING_GC)) return 1;
        break;
      case GCSTATE_FOREIGN:
        if (swap(s, GCSTATE_FOREIGN, GCSTATE_BESIDE_GC)) {
          smp_fix_consinfo(r);
          return 0;
        }
        break;
      case GCSTATE_BLOCKING_GC:
        if (swap(s, GCSTATE_BLOCKING_GC, GCSTATE_BLOCKING_GC)) {
          std::fprintf(stderr, "%d is in state BLOCKING_GC\n", int(r->os_thread_id));
          protocol_abort();
        }
        break;
      case GCSTATE_BLOCKED_BY_GC:
        if (swap(s, GCSTATE_BLOCKED_BY_GC, GCSTATE_BLOCKED_BY_GC)) {
          smp_fix_consinfo(r);
          return 0;
        }
        break;
      case GCSTATE_BESIDE_GC:
        smp_fix_consinfo(r);
        return 0;
      default:
        break;
    }
  }
}

void smp_gcsynch_alarm_report(int n) {
  report_awaited(n);
  if (gserror) gserror("Synchronization failure. GC blocked by %d thread(s)", n, 1);
  std::fprintf(stderr, "Synchronization failure. GC blocked by %d thread(s)\n", n);
  protocol_abort();
}

void smp_wait_gcsynch(int k) {
  // A thread interrupted in Lisp code reaches its poll within microseconds.
  // A unit is tried for only once a post was counted beyond those taken
  // (never counted past the posts, whoever else posts).
  static std::atomic<uint64_t> taken{0};
  auto took = [] {
    taken.store(std::min(taken.load(std::memory_order_relaxed) + 1, ready_for_gc_posts.load(std::memory_order_acquire)),
                std::memory_order_relaxed);
  };
  static brief_spin::site stopping{"controller awaits stopping threads"};
  if (brief_spin::until(stopping, [] {
        return ready_for_gc_posts.load(std::memory_order_acquire) > taken.load(std::memory_order_relaxed) &&
               WaitForSingleObject(ready_for_gc, 0) == WAIT_OBJECT_0;
      })) {
    took();
    return;
  }
  bool named = false;
  while (WaitForSingleObject(ready_for_gc, DWORD(gcsynch_alarm_time)) != WAIT_OBJECT_0) {
    if (std::atomic_ref<int64_t>(gcsynch_alarm_disable).load() == 0) smp_gcsynch_alarm_report(k);
    if (!named) {
      // Keep waiting, but say once whom for.
      report_awaited(k);
      named = true;
    }
  }
  took();
}

void smp_acquire_gc_control(void) {
  grab_registry_mutex();
  std::atomic_ref<int64_t>(threadctl_initial_gcstate).store(GCSTATE_BESIDE_GC);
  // The threads this stop meets running may want a processor throughout (to
  // reach their poll, then to spin for the release), and so does this one:
  // counted before any of them stops, which may wait on the verdict. Left
  // out: a requester, already stopped and waiting for this very stop (its
  // wait counts itself), and a thread that never entered Lisp (no share in
  // the hand-overs; if it runs native code, it is load like any other,
  // which the spins' back-off meets).
  int running = 0;
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    int64_t s = state_of(r).load(std::memory_order_relaxed);
    if (s == GCSTATE_BLOCKED_BY_GC || (s == GCSTATE_FOREIGN && clink_of(r) == 0)) continue;
    ++running;
  }
  brief_spin::note_contenders(running + 1);
  int count = 0;
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    if (smp_get_thread_gc_permission(r)) {
      if (logging()) mp_log_event(320, r->os_thread_id);
      smp_interrupt_thread_ul(r, 0);
      std::atomic_ref<uint64_t>(r->interrupted_for_gc).store(1);
      ++count;
    } else if (indexed(r) && state_of(r).load() == GCSTATE_BLOCKED_BY_GC) {
      stopped_before[r->thread_index] = 1;
    }
  }
  release_registry_mutex();
  for (int k = count; k >= 1; --k) smp_wait_gcsynch(k);
  if (WaitForSingleObject(ready_for_gc, 0) == WAIT_OBJECT_0) {
    std::fputs("scavenger: ready_for_gc is not 0.\n", stderr);
    protocol_abort();
  }
  grab_registry_mutex();
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    if (std::atomic_ref<uint64_t>(r->interrupted_for_gc).exchange(0)) smp_fix_consinfo(r);
  }
  release_registry_mutex();
}

void smp_do_gc(void) {
  grab_registry_mutex();
  perform_requests();
  release_registry_mutex();
}

void smp_mark_gc_over(threadctl* r) {
  // Cons fields in list order; beside_gc threads go foreign here, stopped
  // ones are listed for the wake-ups after the unlock: those stopped before
  // the stop first, the others from the last record back.
  if (!r) return;
  if (clink_of(r) != 0) r->consinfo_page = r->consinfo_next = r->consinfo_limit = 0;
  bool early = indexed(r) && std::exchange(stopped_before[r->thread_index], 0) != 0;
  auto s = state_of(r);
  bool listed = early && s.load() == GCSTATE_BLOCKED_BY_GC;
  if (listed) to_release[to_release_count++] = r;
  smp_mark_gc_over(r->registry_link);
  for (;;) {
    int64_t v = s.load();
    if (v == GCSTATE_BLOCKED_BY_GC) {
      if (!listed) to_release[to_release_count++] = r;
      return;
    }
    if (v == GCSTATE_BESIDE_GC) {
      if (swap(s, GCSTATE_BESIDE_GC, GCSTATE_FOREIGN)) return;
    } else if (v == GCSTATE_FOREIGN || v == GCSTATE_LISPING) {
      // Only a record that was never stopped (made and started by its own
      // thread after the stop, as a walker hands back) can read so.
      return;
    }
  }
}

void smp_release_gc_control(void) {
  if (!swap(scavenge_state(), 1, 0)) {
    std::fprintf(stderr, "scavenger in wrong state: %d\n", int(scavenge_state().load()));
    protocol_abort();
  }
  grab_registry_mutex();
  std::atomic_ref<int64_t>(threadctl_initial_gcstate).store(GCSTATE_FOREIGN);
  to_release_count = 0;
  smp_mark_gc_over(threadctl_active);
  release_registry_mutex();
  for (int i = 0; i < to_release_count; ++i) {
    threadctl* r = to_release[i];
    if (!swap(state_of(r), GCSTATE_BLOCKED_BY_GC, GCSTATE_FOREIGN)) {
      std::fputs("released thread not stopped\n", stderr);
      protocol_abort();
    }
    if (logging()) mp_log_event(19, reinterpret_cast<uint64_t>(r));
    SetEvent(r->gclockid);
  }
}

void stop_gc_helper_threads(void) {
  if (stop_gc_helper_threads_hook) stop_gc_helper_threads_hook();
}

void leave_gcthread_registry(void) {
  uint64_t me = my_os_id();
  for (int i = 1; i < GCTHREAD_REGISTRY_SLOTS; ++i) {
    std::atomic_ref<int64_t> st(gcthread_registry[i].state);
    int64_t v = st.load();
    if (v >= GCTHREAD_STARTING && v <= GCTHREAD_IN_USE && gcthread_registry[i].os_thread_id == me) {
      st.store(GCTHREAD_CREATED);
      return;
    }
  }
}

uint32_t smp_scavenge_controller(void*) {
  platform_thread_attach();
  for (;;) {
    oversee_signal_dispatch();
    if (swap(scavenge_state(), 2, 3)) {
      stop_gc_helper_threads();
      controller_running.store(false);
      return 0;
    }
    timing(start_timing_gc);
    smp_acquire_gc_control();
    timing(end_timing_gc);
    ReleaseSemaphore(gcnotify, 1, nullptr);
    threadctl* w = walker.load();
    if (w) {
      hand_world_to_walker(w);
    } else {
      timing(start_timing_gc);
      smp_do_gc();
      timing(end_timing_gc);
    }
    WaitForSingleObject(gcnotify, INFINITE);
    serve_dump_request();
    timing(start_timing_gc);
    smp_release_gc_control();
    timing(end_timing_gc);
  }
}

void smp_init_gc(void) {
  static std::once_flag first;
  std::call_once(first, [] {
    if (init_signal_dispatch_overseer) init_signal_dispatch_overseer();
    gcsynch = new_semaphore();
    ready_for_gc = new_semaphore();
    gcnotify = new_semaphore();
    if (init_global_gc_control_semaphores) init_global_gc_control_semaphores();
    install_poll_trap_handler();
    init_thread_queues();
    swap(scavenge_state(), 3, 0);
  });
  // One controller at a time: a registry rebuilt in the same process keeps
  // the one that runs.
  if (controller_running.exchange(true)) return;
  for (int i = 0; i < GCTHREAD_REGISTRY_SLOTS; ++i) gcthread_registry[i] = {i, 0, {}, 0, 0, {}, {}, {}, 0, 0, 0};
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0x200000,
                          reinterpret_cast<LPTHREAD_START_ROUTINE>(&smp_scavenge_controller), nullptr,
                          0, &id);
  if (!h) {
    controller_running.store(false);
    std::fputs("gc thread failed to start\n", stderr);
    end_process(1);
  }
  gcthread_registry[0].thread_handle = h;
  std::atomic_ref<uint64_t>(gcthread_registry[0].os_thread_id).store(id, std::memory_order_release);
  gcthread_registry[0].state = GCTHREAD_CONTROLLER;
}

void disable_gc(void) {
  if (on_controller()) return;
  for (;;) {
    int64_t s = scavenge_state().load();
    switch (s) {
      case 0:
        if (swap(scavenge_state(), 0, 2)) {
          ReleaseSemaphore(gcsynch, 1, nullptr);
          return;
        }
        break;
      case 1: case 4: Sleep(0); break;
      case 2: case 3:
        if (swap(scavenge_state(), s, s)) return;
        break;
      default:
        std::fprintf(stderr, "Unexpected scavenger thread state: %d\n", int(s));
        end_process(1);
    }
  }
}

void enable_gc(void) {
  for (;;) {
    int64_t s = scavenge_state().load();
    switch (s) {
      case 0: case 1:
        if (swap(scavenge_state(), s, s)) return;
        break;
      case 2: case 4: Sleep(0); break;
      case 3:
        if (swap(scavenge_state(), 3, 0)) {
          // The old controller may still be on its way out.
          while (controller_running.load()) Sleep(1);
          smp_init_gc();
          return;
        }
        break;
      default:
        std::fprintf(stderr, "Unexpected scavenger thread state: %d\n", int(s));
        end_process(1);
    }
  }
}

void validate_gc_thread(void) {
  if (on_controller()) return;
  std::fputs("scavenger called from active thread. This is fatal\n", stdout);
  std::fflush(stdout);
  if (gsbpe) gsbpe();
  end_process(1);
}

// ---- a stop asked by a Lisp thread that then walks the heap itself ------------

int zyl_stop_world(threadctl* me) {
  if (scavenge_state().load() == 3) return 0;
  walk_entry.lock();
  walk_over.store(false);
  walk_granted.store(false);
  walker.store(me);
  auto s = state_of(me);
  // A request like any other, except that the controller hands the world
  // to this thread (blocked_by_gc -> foreign) instead of collecting. A
  // collection already under way releases it like any thread: ask again.
  while (!walk_granted.load()) {
    for (;;) {
      if (swap(s, GCSTATE_LISPING, GCSTATE_BLOCKED_BY_GC)) break;
      if (swap(s, GCSTATE_BLOCKING_GC, GCSTATE_BLOCKED_BY_GC)) {
        smp_release_blocked_gc_2();
        break;
      }
    }
    for (;;) {
      int64_t v = scavenge_state().load();
      if (v == 0 && swap(scavenge_state(), 0, 1)) {
        ReleaseSemaphore(gcsynch, 1, nullptr);
        break;
      }
      if (v == 1) break;
      if (v == 3) {
        swap(s, GCSTATE_BLOCKED_BY_GC, GCSTATE_LISPING);
        walker.store(nullptr);
        walk_entry.unlock();
        return 0;
      }
      Sleep(0);
    }
    // The answer sets the event exactly once; consume it before leaving.
    smp_await_gc_release_2(thread_block_of(me));
    zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(me));
  }
  return 1;
}

void zyl_restart_world(threadctl* me) {
  if (walker.load() != me) return;
  walk_over.store(true);
  auto s = state_of(me);
  while (!swap(s, GCSTATE_LISPING, GCSTATE_BLOCKED_BY_GC)) {
  }
  // No walker from here on: once released, this thread may be moving on
  // while the controller already stops the world for the next request,
  // which must not be handed to it.
  walker.store(nullptr);
  ReleaseSemaphore(gcsynch, 1, nullptr);
  smp_await_gc_release_2(thread_block_of(me));
  walk_entry.unlock();
  zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(me));
}

}  // extern "C"
