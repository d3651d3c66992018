// The dormant single heap-owner operations (heap_owner_ops.h).
//
// Invariants:
// - The freeze count and the pending-thaw word change only under the
//   registry mutex.
// - thread_to_profile never picks the calling thread (it could not resume
//   itself), a thread starting (lisp_os_id t) or gone (nil), or one whose
//   don't-profile bit is set; it logs event 14 for the heap owner and 15 for
//   another thread, and event 14 with -1 when none qualifies or -2 when the
//   chosen thread could not be suspended.
// - The round robin remembers the last index chosen and, per thread index,
//   the cpu time charged to its last choice.
#include "kernel/diagnostics/heap_owner_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "global_table.h"
#include "kernel/diagnostics/event_log.h"
#include "kernel/diagnostics/profiler.h"
#include "kernel/threads/os_locks.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_threads.h"

#define ZYL_OWNER_ENTRY extern "C" __attribute__((visibility("default"), used, noinline))

namespace {

constexpr int64_t kEventHeapOwner = 14, kEventBusyBee = 15;

int64_t last_chosen = -1;
int64_t charged_us[THREADCTL_MAX_THREADS];  // cpu time at each index's last choice

void log(int64_t code, int64_t argument) {
  if (mp_logging) mp_log_event(code, uint64_t(argument));
}

bool may_profile(threadctl* r, threadctl* me) {
  lisp_obj nil = nilval;
  return r != me && r->lisp_os_id != nil && r->lisp_os_id != nil - 0x7e && r->thread_handle != nullptr &&
         profile_thread_p(thread_object_of(r)) == 1;
}

threadctl* owner() {
  int64_t i = zyl_thread_control.heap_owner_index;
  return i >= 0 && i < THREADCTL_MAX_THREADS ? zyl_thread_control.table[i] : nullptr;
}

// The next active thread after the last one chosen, by index, that
// qualifies: for type 3 any, else one whose cpu time grew by the step.
threadctl* next_busy(int32_t type, int64_t step, threadctl* me) {
  threadctl* best = nullptr;
  threadctl* first = nullptr;
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    if (!may_profile(r, me)) continue;
    if (type != 3) {
      int64_t now = int64_t(get_lv_thread_runtime(thread_object_of(r)));
      if (now - charged_us[r->thread_index] < step) continue;
    }
    if (r->thread_index > last_chosen && (!best || r->thread_index < best->thread_index)) best = r;
    if (!first || r->thread_index < first->thread_index) first = r;
  }
  return best ? best : first;
}

}  // namespace

ZYL_OWNER_ENTRY threadctl* thread_to_profile(int32_t type, int64_t cpu_step_us) {
  threadctl* me = thread_registry_initialized_p ? my_pthreadctl(0) : nullptr;
  grab_registry_mutex();
  threadctl* r = owner();
  int64_t code = kEventHeapOwner;
  if (!r || !may_profile(r, me)) {
    r = next_busy(type, cpu_step_us, me);
    code = kEventBusyBee;
  }
  if (!r) {
    release_registry_mutex();
    log(kEventHeapOwner, -1);
    return nullptr;
  }
  if (SuspendThread(r->thread_handle) == DWORD(-1)) {
    release_registry_mutex();
    log(kEventHeapOwner, -2);
    return nullptr;
  }
  log(code, r->thread_index);
  last_chosen = r->thread_index;
  charged_us[r->thread_index] = int64_t(get_lv_thread_runtime(thread_object_of(r)));
  zyl_thread_control.freeze_depth += 1;
  release_registry_mutex();
  return r;
}

ZYL_OWNER_ENTRY void finish_thread_to_profile(threadctl* record) {
  thaw_zyl_heap();
  if (record && record->thread_handle) ResumeThread(record->thread_handle);
}

ZYL_OWNER_ENTRY int32_t freeze_zyl_heap(void) {
  grab_registry_mutex();
  int32_t depth = ++zyl_thread_control.freeze_depth;
  release_registry_mutex();
  return depth;
}

ZYL_OWNER_ENTRY int32_t thaw_zyl_heap(void) {
  grab_registry_mutex();
  if (zyl_thread_control.freeze_depth > 0) zyl_thread_control.freeze_depth -= 1;
  int32_t depth = zyl_thread_control.freeze_depth;
  if (depth == 0 && zyl_thread_control.pending_thaw != 0) {
    zyl_open_lock(reinterpret_cast<HANDLE>(zyl_thread_control.pending_thaw));
    zyl_thread_control.pending_thaw = 0;
  }
  release_registry_mutex();
  return depth;
}

ZYL_OWNER_ENTRY void* heap_owner_handle(void) {
  threadctl* r = owner();
  return r ? r->thread_handle : nullptr;
}

ZYL_OWNER_ENTRY int zyl_heap_grabbed(void) { return 0; }

ZYL_OWNER_ENTRY void set_thread_int_register(void) {}

ZYL_OWNER_ENTRY int symerror(const char* file, const char* message) {
  std::fprintf(stderr, "Warning: while extracting symbols from %s: %s\n", file ? file : "", message ? message : "");
  return -1;
}

ZYL_OWNER_ENTRY int perror1(const char* prefix) {
  std::perror(prefix);
  return -1;
}
