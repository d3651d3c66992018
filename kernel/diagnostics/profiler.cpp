// The sampling profiler: cpu-time and real-time profiles sampled by a timer
// thread that suspends each Lisp thread in turn, and space profiles sampled
// by the allocating thread from the allocators' page hook.
//
// Phases of a profile:
//   1. start_profiler: the file is created and the limits set (a second
//      start while one is open is refused);
//   2. start_sampling: every live thread's record is made or reset; the
//      timer is switched on (types 1, 3) or the page hook installed (2);
//      threads made later join, threads that exit flush and leave;
//   3. stop_sampling: the timer is parked (it is woken if it sleeps) or the
//      hook removed, then every thread flushes its partial block;
//   4. stop_profiler: sampling is stopped first if it still runs, then the
//      file is closed. lisp_exit stops a running profile the same way.
// Lock order, outermost first: registry mutex, profiler lock, a thread's
// profile-data lock, the profiler write lock, the file write lock.
// While a target is suspended the timer thread takes only profiler locks,
// allocates nothing and uses no stdio; a fatal report resumes it first.
#include "kernel/diagnostics/profiler.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "global_table.h"
#include "kernel/diagnostics/event_log.h"
#include "kernel/diagnostics/profiler_frames.h"
#include "kernel/diagnostics/profiler_samples.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"
#include "lisp_object.h"
#include "platform/win32_context.h"
#include "platform/win32_cpu_times.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"
#include "threadctl.h"
#include "type_table.h"

#define ZYL_PROFILER_ENTRY extern "C" __attribute__((visibility("default"), used, noinline))
#define ZYL_PROFILER_DATA __attribute__((visibility("default"), used))

using namespace lisp;

ZYL_PROFILER_DATA int32_t running_profiler_type = 0;
ZYL_PROFILER_DATA int32_t profiler_timer_interval_microseconds = 0;
ZYL_PROFILER_DATA uint64_t start_return_addr = 0;
ZYL_PROFILER_DATA int64_t profiler_max_samples = 0;
ZYL_PROFILER_DATA int64_t profiler_samples_collected = 0;
ZYL_PROFILER_DATA profiler_info_record profiler_info = {0, -1};
ZYL_PROFILER_DATA int32_t profiler_initialized = 0;
ZYL_PROFILER_DATA uint64_t profiler_threadid = 0;
ZYL_PROFILER_DATA HANDLE profiler_thread_handle = nullptr;
ZYL_PROFILER_DATA HANDLE profiler_synch = nullptr;
ZYL_PROFILER_DATA int64_t profiler_switch = 0;
ZYL_PROFILER_DATA int64_t profiler_timer_active = 0;
ZYL_PROFILER_DATA uint16_t profiler_next_thread_index = 0;

namespace {

constexpr uint64_t kNoProfiling = 8;  // profile_flags raw bit: never sample
constexpr int kTimerStack = 512 * 1024;

std::mutex* profiler_lock = nullptr;
std::mutex* profiler_write_lock = nullptr;
std::once_flag profiler_once;
// Wakes a timer sleeping on the process cpu clock when sampling stops.
std::atomic<bool> timer_wake{false};

// The per-thread profile data record.
struct profile_data {
  uint16_t number;
  uint64_t stack_base;
  uint64_t scratch[32];
  woven_block block;
  stack_cache previous;
  stack_cache current_cache;  // header of the current-stack buffer
  frame_record current[kStackCacheFrames];
  std::atomic<int64_t> busy;
  int64_t last_cpu;
  int64_t sampling_type;
  int64_t allowed;
  std::mutex lock;
  std::atomic<int64_t> can_profile;
};

threadctl* record_of(lisp_obj thread) { return threadctl_from_object(thread); }
profile_data* data_of(threadctl* r) { return reinterpret_cast<profile_data*>(r->profile_data); }

[[noreturn]] void fatal(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
  lisp_exit(1);
}

// ---- sample counts ---------------------------------------------------------------------------

void synch_sample_counts(woven_block* block, void* argument) {
  auto* d = static_cast<profile_data*>(argument);
  std::lock_guard<std::mutex> hold(*profiler_write_lock);
  profiler_samples_collected += int64_t(block->samples);
  block->samples = 0;
  int64_t left = profiler_max_samples - profiler_samples_collected;
  d->allowed = left > 0 ? left : 0;
}

// Under the thread's profile-data lock.
void stop_sampling_profile_data_ul(profile_data* d) {
  if (d->sampling_type == 0) return;
  if (d->sampling_type == running_profiler_type) flush_woven(&d->block);
  d->sampling_type = 0;
}

void stop_sampling_profile_data(profile_data* d) {
  std::lock_guard<std::mutex> hold(d->lock);
  stop_sampling_profile_data_ul(d);
}

// Caller holds the profiler lock.
void start_sampling_thread_ul(threadctl* r) {
  profile_data* d = data_of(r);
  if (d == nullptr) {
    d = static_cast<profile_data*>(std::calloc(1, sizeof(profile_data)));
    if (d == nullptr) fatal("Could not allocate memory for profiler thread data.\n");
    new (d) profile_data();
    d->number = profiler_next_thread_index++;
    d->can_profile.store(0);
    r->profile_data = reinterpret_cast<uint64_t>(d);
  }
  std::lock_guard<std::mutex> hold(d->lock);
  if (!profiler_info.sampling) fatal("start_sampling_profile_data: sampling_p is 0\n");
  d->sampling_type = running_profiler_type;
  reset_woven(&d->block, d->number, profiler_info.fd);
  d->block.flush = synch_sample_counts;
  d->block.argument = d;
  d->allowed = profiler_max_samples;
  d->previous.top = -1;
  d->previous.depth = 0;
  d->previous.kind = -1;
  d->last_cpu = -1;
}

void alloc_counting_off_ul() { std::atomic_ref<page_alloc_hook>(pageallochook).store(nullptr); }

void maybe_stop_sampling(profile_data* d) {
  if (d->allowed != 0 || d->sampling_type == 0) return;
  std::lock_guard<std::mutex> hold(*profiler_lock);
  if (running_profiler_type == 2) alloc_counting_off_ul();
  stop_sampling_profile_data(d);
}

uint64_t cell(unsigned k) { return global_cell(nilval, k); }
uint64_t word_at(uint64_t a) { return *reinterpret_cast<const uint64_t*>(a); }

void sample_stack(profile_data* d, profiled_stack& stack, int kind) {
  take_sample(&d->previous, d->current, stack, &d->block, kind);
}

// ---- the timer thread --------------------------------------------------------------------

int64_t process_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Sleeps until the process has used `ms` more cpu time, or sampling stops.
void virtual_sleep(int64_t ms) {
  int64_t target = process_cpu_ns() + ms * 1000000;
  while (!timer_wake.load()) {
    int64_t left = target - process_cpu_ns();
    if (left <= 0) break;
    // The process cpu clock cannot be slept on by a thread of the process
    // here; sleep on the monotonic clock for at most the time left.
    timespec step{0, left > 1000000 ? 1000000 : long(left)};
    while (nanosleep(&step, &step) != 0 && errno == EINTR && !timer_wake.load()) {
    }
  }
  mp_log_event(80, 0);
}

// Sleeps `ms` of wall-clock time, to an absolute deadline (an interrupted
// sleep goes on for the time left), in slices short enough that a stop
// never waits for a long interval to run out.
void real_sleep(int64_t ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += time_t(ms / 1000);
  until.tv_nsec += long(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  while (!timer_wake.load()) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left = int64_t(until.tv_sec - now.tv_sec) * 1000000000 + (until.tv_nsec - now.tv_nsec);
    if (left <= 0) return;
    timespec slice = left > 10000000 ? timespec{now.tv_sec, now.tv_nsec + 10000000} : until;
    if (slice.tv_nsec >= 1000000000) {
      slice.tv_sec += 1;
      slice.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slice, nullptr) == EINTR && !timer_wake.load()) {
    }
  }
}

// The thread this timer thread holds suspended, for the fatal paths.
thread_local HANDLE suspended_target = nullptr;

// Whether a cpu-time profile's thread has run a whole interval since its
// last sample: one that has not would be suspended for nothing (its clock
// is read without stopping it).
bool due_for_cpu_sample(threadctl* r) {
  profile_data* d = data_of(r);
  if (d == nullptr) return true;
  std::lock_guard<std::mutex> hold(d->lock);
  if (d->sampling_type != 1 || d->last_cpu == -1) return true;
  return int64_t(get_lv_thread_runtime(thread_object_of(r))) >= d->last_cpu + profiler_timer_interval_microseconds;
}

void profile_one_thread(threadctl* r) {
  HANDLE h = reinterpret_cast<HANDLE>(r->thread_handle);
  if (!due_for_cpu_sample(r)) {
    reset_thread_can_profile(r);
    return;
  }
  {
    // A thread that could not be suspended is not resumed either: that
    // would undo somebody else's suspension.
    std::lock_guard<std::mutex> hold(*profiler_lock);
    if (h == nullptr || SuspendThread(h) == DWORD(-1)) {
      reset_thread_can_profile(r);
      return;
    }
    suspended_target = h;
  }
  CONTEXT context{};
  context.ContextFlags = 0x10000b;
  if (GetThreadContext(h, &context) && ok_addr_to_profile(&context))
    time_record_stack_c(0, 0, &context, thread_object_of(r));
  if (suspended_target != nullptr) ResumeThread(h);
  suspended_target = nullptr;
  reset_thread_can_profile(r);
}

uint32_t profiler_timer(void*) {
  for (;;) {
    int64_t ms = profiler_timer_interval_microseconds / 1000;
    if (ms <= 0) ms = 1;
    if (running_profiler_type == 3)
      real_sleep(ms);
    else
      virtual_sleep(ms);
    if (std::atomic_ref<int64_t>(profiler_switch).load() == 0) {
      std::atomic_ref<int64_t>(profiler_timer_active).store(0);
      WaitForSingleObject(profiler_synch, INFINITE);
      // The waker marked it active already; a second start's wake-up, taken
      // at this park, did not.
      std::atomic_ref<int64_t>(profiler_timer_active).store(1);
      continue;
    }
    mp_log_event(81, 0);
    grab_registry_mutex();
    int examined = 0;
    for (threadctl* r = threadctl_active; r != nullptr; r = r->registry_link) {
      ++examined;
      if (r->lisp_os_id == nilval || r->lisp_os_id == cell(GC_T)) {
        mp_log_event(86, uint64_t(r->thread_index));
        continue;
      }
      if (thread_can_profile(r)) {
        mp_log_event(82, uint64_t(r->thread_index));
        profile_one_thread(r);
      }
    }
    mp_log_event(85, uint64_t(examined));
    release_registry_mutex();
  }
}

int start_profile_timer() {
  // The timer is active from here until it parks: a stop that follows at
  // once waits for it, instead of taking the word its last park left (or,
  // for a new thread, having a park overwritten) and returning while it runs.
  std::atomic_ref<int64_t>(profiler_timer_active).store(1);
  if (profiler_thread_handle == nullptr) {
    profiler_synch = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    DWORD id = 0;
    profiler_thread_handle = CreateThread(nullptr, kTimerStack, profiler_timer, nullptr, 0, &id);
    if (profiler_thread_handle == nullptr) {
      int e = errno ? errno : EAGAIN;
      std::perror("start_profile_timer");
      std::atomic_ref<int64_t>(profiler_timer_active).store(0);
      return e;
    }
    profiler_threadid = id;
    return 0;
  }
  ReleaseSemaphore(profiler_synch, 1, nullptr);
  return 0;
}

// Parks the timer: wakes it if it sleeps and waits until it waits.
void timer_off() {
  std::atomic_ref<int64_t>(profiler_switch).store(0);
  if (profiler_thread_handle == nullptr) return;
  timer_wake.store(true);
  while (std::atomic_ref<int64_t>(profiler_timer_active).load() != 0) Sleep(1);
  timer_wake.store(false);
}

}  // namespace

// ---- exports ---------------------------------------------------------------------------------

ZYL_PROFILER_ENTRY void ensure_profiler_initialized(void) {
  std::call_once(profiler_once, [] {
    profiler_lock = new std::mutex;
    profiler_write_lock = new std::mutex;
    ensure_woven_initialized();
    profiler_initialized = 1;
  });
}

ZYL_PROFILER_ENTRY int64_t start_profiler(int32_t type, int64_t max_samples, int32_t interval_ms, uint64_t base,
                                          const char* sample_file, const char*, int64_t) {
  auto refused = [] { return int64_t(uint32_t(-1)); };
  profiler_timer_interval_microseconds = interval_ms * 1000;
  start_return_addr = base + 30;
  if (type < 1 || type > 3) return refused();
  ensure_profiler_initialized();
  std::lock_guard<std::mutex> hold(*profiler_lock);
  // A profile already open keeps its file: a second start would leak it.
  if (running_profiler_type != 0) return refused();
  profiler_note_refused_pcs();
  int fd = ::open(sample_file, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror(sample_file);
    return refused();
  }
  profiler_info.fd = fd;
  profiler_samples_collected = 0;
  profiler_max_samples = max_samples;
  running_profiler_type = type;
  return interval_ms;
}

ZYL_PROFILER_ENTRY int64_t start_sampling(void) {
  ensure_profiler_initialized();
  grab_registry_mutex();
  int64_t result = 0;
  {
    std::lock_guard<std::mutex> hold(*profiler_lock);
    if (running_profiler_type == 0) {
      release_registry_mutex();
      return 0;
    }
    profiler_info.sampling = 1;
    for (threadctl* r = threadctl_active; r != nullptr; r = r->registry_link) start_sampling_thread_ul(r);
    switch (running_profiler_type) {
      case 1:
      case 3:
        std::atomic_ref<int64_t>(profiler_switch).store(1);
        result = start_profile_timer();
        break;
      case 2:
        alloc_counting_on();
        break;
      default:
        fatal("no profiler type selected\n");
    }
  }
  release_registry_mutex();
  return result;
}

ZYL_PROFILER_ENTRY int64_t stop_sampling(void) {
  if (!profiler_initialized) return 0;
  if (running_profiler_type == 2)
    alloc_counting_off();
  else
    timer_off();
  grab_registry_mutex();
  {
    std::lock_guard<std::mutex> hold(*profiler_lock);
    if (profiler_info.sampling) {
      profiler_info.sampling = 0;
      for (threadctl* r = threadctl_active; r != nullptr; r = r->registry_link)
        if (profile_data* d = data_of(r)) stop_sampling_profile_data(d);
    }
  }
  release_registry_mutex();
  return 0;
}

ZYL_PROFILER_ENTRY int64_t stop_profiler(void) {
  if (!profiler_initialized) return profiler_samples_collected;
  // Samples still being taken would flush into a closed descriptor.
  if (profiler_info.sampling) stop_sampling();
  std::lock_guard<std::mutex> hold(*profiler_lock);
  running_profiler_type = 0;
  if (profiler_info.fd >= 0) ::close(profiler_info.fd);
  profiler_info.fd = -1;
  return profiler_samples_collected;
}

ZYL_PROFILER_ENTRY void maybe_start_sampling_thread(lisp_obj thread) {
  if (!profiler_initialized || !profiler_info.sampling) return;
  std::lock_guard<std::mutex> hold(*profiler_lock);
  if (profiler_info.sampling) start_sampling_thread_ul(record_of(thread));
}

// Under the registry mutex, from the thread record's release.
ZYL_PROFILER_ENTRY void destroy_thread_profile_data(lisp_obj thread) {
  threadctl* r = record_of(thread);
  profile_data* d = data_of(r);
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(*profiler_lock);
    stop_sampling_profile_data(d);
    r->profile_data = 0;
  }
  d->~profile_data();
  std::free(d);
}

ZYL_PROFILER_ENTRY uint64_t thread_profile_data(lisp_obj thread) { return record_of(thread)->profile_data; }
ZYL_PROFILER_ENTRY lisp_obj set_thread_profile_data(lisp_obj thread, uint64_t data) {
  record_of(thread)->profile_data = data;
  return thread;
}

ZYL_PROFILER_ENTRY int profile_thread_p(lisp_obj thread) {
  if (thread == 0 || thread == nilval) return 0;
  lisp_obj flags = record_of(thread)->profile_flags;
  return flags != nilval && (flags & kNoProfiling) ? 0 : 1;
}

ZYL_PROFILER_ENTRY int thread_can_profile(threadctl* r) {
  profile_data* d = data_of(r);
  int64_t expected = 0;
  if (d != nullptr && d->can_profile.compare_exchange_strong(expected, 1)) return 1;
  mp_log_event(87, r->os_thread_id);
  return 0;
}

ZYL_PROFILER_ENTRY void reset_thread_can_profile(threadctl* r) {
  if (profile_data* d = data_of(r)) d->can_profile.store(0);
}

// A pc in the kernel's own signal handling, the signal return or the vDSO
// is never sampled: the stack there is no Lisp stack.
ZYL_PROFILER_ENTRY int ok_addr_to_profile(const CONTEXT* context) {
  return profiler_pc_refused(context->Rip) ? 0 : 1;
}

// The thread's cpu time from the kernel's per-thread cpu clock, which any
// thread of the process may read by the thread's id (no lock, no memory).
ZYL_PROFILER_ENTRY uint64_t get_lv_thread_runtime(lisp_obj thread) {
  threadctl* r = record_of(thread);
  uint64_t tid = r->os_thread_id;
  if (tid == 0) return 0;
  clockid_t clock = clockid_t((~uint64_t(tid) << 3) | 6);  // per-thread, scheduler time
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000;
}

ZYL_PROFILER_ENTRY void get_mem_info(uint64_t, uint64_t* working_set, uint64_t* page_file) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  *working_set = uint64_t(u.ru_maxrss) * 1024;
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) == 2) *working_set = uint64_t(resident) * 4096;
    std::fclose(f);
  }
  *page_file = uint64_t(pages) * 4096;
}

ZYL_PROFILER_ENTRY void alloc_counting_on(void) {
  std::atomic_ref<page_alloc_hook>(pageallochook).store(&space_record_stack);
  start_malloc_space_profile(8176);
}

ZYL_PROFILER_ENTRY void alloc_counting_off(void) { alloc_counting_off_ul(); }

ZYL_PROFILER_ENTRY void close_profiler_gate(void) {
  threadctl* r = zyl_thread_control.table[0];
  if (r != nullptr && zyl_thread_control.heap_owner_index == 0) r->profile_flags |= kNoProfiling;
}

ZYL_PROFILER_ENTRY void open_profiler_gate(void) {
  threadctl* r = zyl_thread_control.table[0];
  if (r != nullptr && zyl_thread_control.heap_owner_index == 0) r->profile_flags &= ~kNoProfiling;
}

extern "C" void profiler_resume_suspended_target(void) {
  if (suspended_target == nullptr) return;
  ResumeThread(suspended_target);
  suspended_target = nullptr;
}

// At the process's exit a running profile flushes its partial blocks and
// closes its file, once, unless the exit comes from the profiler's own
// failure or its timer thread.
ZYL_PROFILER_ENTRY void profiler_at_exit(void) {
  static std::atomic<bool> done{false};
  if (done.exchange(true) || running_profiler_type == 0 || profiler_write_failed()) return;
  if (profiler_thread_handle != nullptr && GetCurrentThreadId() == profiler_threadid) return;
  stop_profiler();
}

// A place for a debugger's breakpoint: a frame whose return address is 0.
ZYL_PROFILER_ENTRY void drbreak(void) { asm volatile(""); }

ZYL_PROFILER_ENTRY void space_record_stack(uint64_t kind, uint64_t bytes) {
  int saved = errno;
  uint64_t tb = get_tls_thread();
  if (tb == 0) return;
  threadctl* r = threadctl_from_block(tb);
  profile_data* d = data_of(r);
  // The frames must be linked (compiled frames keep their caller only once
  // pre-linked) before the walk can follow them.
  if (!profile_thread_p(thread_object_of(r)) || d == nullptr || d->busy.load() != 0 ||
      prelink_thread_stack(tb, nilval) != 0) {
    errno = saved;
    return;
  }
  if (kind != 0 && kind != 1 && kind != 3) {
    std::fprintf(stderr, "Unexpected alloc type: %d\n", int(kind));
    lisp_exit(1);
  }
  {
    std::lock_guard<std::mutex> hold(d->lock);
    if (d->sampling_type == 2 && d->allowed != 0) {
      d->busy.store(1);
      int64_t clink = r->clink;
      uint64_t frame = (clink != 0 && clink != -1) ? word_at(uint64_t(clink) + 0x10) : 0;
      if (frame != 0) {
        profiled_stack stack;
        stack.thread_block = tb;
        stack.start_frame = frame;
        stack.start_pc = word_at(frame - 8);
        stack.raw_sp = frame;
        stack.stack_base = r->stack_base;
        sample_stack(d, stack, int(kind));
        if (kind == 3) {
          // One more sample for every further 8 KB (or part) of the object.
          uint32_t written = d->previous.kind < 0 ? 0xff : 3;
          for (uint64_t more = (bytes + 16 + 8191) / 8192; more > 1; --more) {
            write_end_frame(&d->block);
            end_of_one_sample(&d->block, uint32_t(d->previous.depth), written);
          }
        }
      }
      d->busy.store(0);
    }
  }
  maybe_stop_sampling(d);
  errno = saved;
}

ZYL_PROFILER_ENTRY void time_record_stack_c(int32_t kind, uint64_t, const CONTEXT* context, lisp_obj thread) {
  int saved = errno;
  auto drop = [&](uint64_t why) {
    mp_log_event(84, why);
    errno = saved;
  };
  if (thread == 0 || thread == nilval) return drop(0);
  if (!profile_thread_p(thread) || running_profiler_type == 0 || running_profiler_type == 2) return drop(2);
  threadctl* r = record_of(thread);
  profile_data* d = data_of(r);
  if (d == nullptr) return drop(3);
  d->stack_base = r->stack_base;
  if (d->stack_base == 0) return drop(4);
  int64_t entry = zyl_thread_synch_profiler_entry(thread);
  if (entry < 0) return drop(5);
  if (InScavenge || GsInGlobalGc) {
    profiler_resume_suspended_target();
    std::fputs("time_record_stack_c: profiling while in gc\n", stderr);
    std::exit(1);
  }
  {
    std::lock_guard<std::mutex> hold(d->lock);
    bool take = false;
    if (d->sampling_type == 3) {
      take = true;
    } else if (d->sampling_type == 1) {
      int64_t now = int64_t(get_lv_thread_runtime(thread));
      if (d->last_cpu == -1) {
        take = true;
        d->last_cpu = now;
      } else if (now >= d->last_cpu + profiler_timer_interval_microseconds) {
        take = true;
        d->last_cpu += profiler_timer_interval_microseconds;
      }
    }
    if (take && d->allowed != 0) {
      mp_log_event(83, 0);
      profiled_stack stack;
      if (get_current_frame_ptr(thread_block_of(r), d->stack_base, &d->scratch[16], context, &stack))
        sample_stack(d, stack, kind);
    }
  }
  zyl_thread_synch_profiler_exit(thread, entry);
  maybe_stop_sampling(d);
  errno = saved;
}

// A time sample of the calling thread itself, at the given context.
ZYL_PROFILER_ENTRY void time_record_stack(int32_t kind, uint64_t ignored, const CONTEXT* context) {
  uint64_t tb = get_tls_thread();
  time_record_stack_c(kind, ignored, context, tb == 0 ? 0 : thread_object_of(threadctl_from_block(tb)));
}

// Asks every other live, profiled Lisp thread to run its interrupts, where
// the Lisp side installs the trampoline kind a profile wants.
ZYL_PROFILER_ENTRY void request_set_tramp_in_profiled_threads(void) {
  uint64_t me = get_tls_thread();
  grab_registry_mutex();
  for (threadctl* r = threadctl_active; r != nullptr; r = r->registry_link) {
    if (me != 0 && thread_block_of(r) == me) continue;
    if (r->lisp_os_id == nilval || r->lisp_os_id == cell(GC_T)) continue;
    if (profile_thread_p(thread_object_of(r))) smp_interrupt_thread_ul(r, 0);
  }
  release_registry_mutex();
}
