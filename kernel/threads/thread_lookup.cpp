// Finding thread records: the calling thread's (through its index slot, or a
// table search) and any thread's by index, record, block or stack address,
// plus the field accessors built on them.
//
// Invariants:
// - Lookups take no lock: a table entry never returns to null, thread_count
//   is raised only after its entry is published, a record is reused only
//   after its thread has ended, and the index slot belongs to the calling
//   thread.
// - The index slot holds thread index + 1; 0 means no record. A value that
//   names no live record of the calling OS thread is a corrupt slot and ends
//   the process.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "global_table.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32.h"

extern "C" {
uint64_t get_system_stack_size(void) __attribute__((weak));
[[noreturn]] void lisp_exit(int status) __attribute__((weak));
int64_t zylsyserror(const char* format, uint64_t argument, int status, int collector)
    __attribute__((weak));
}

using namespace lisp;

namespace {

// Stack size assumed for the start-up thread until the kernel's entry says.
constexpr uint64_t DEFAULT_SYSTEM_STACK_SIZE = 8ull << 20;

[[noreturn]] void end_process(int status) {
  if (lisp_exit) lisp_exit(status);
  fflush(nullptr);
  _Exit(status);
}

int32_t count() {
  return std::atomic_ref<int32_t>(zyl_thread_control.thread_count).load(std::memory_order_acquire);
}
int64_t run_state(const threadctl* r) {
  return std::atomic_ref<int64_t>(const_cast<int64_t&>(r->run_state)).load(std::memory_order_relaxed);
}
uint64_t os_id(const threadctl* r) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(r->os_thread_id)).load(std::memory_order_relaxed);
}
uint64_t me() { return GetCurrentThreadId(); }

}  // namespace

extern "C" {

uint64_t get_system_stack_size_or_default(void) {
  uint64_t s = get_system_stack_size ? get_system_stack_size() : 0;
  return s ? s : DEFAULT_SYSTEM_STACK_SIZE;
}

int thread_subsumes_fp(const threadctl* record, uint64_t address) {
  threadctl* r = const_cast<threadctl*>(record);
  lisp_obj size_slot = std::atomic_ref<lisp_obj>(r->stack_size).load(std::memory_order_relaxed);
  uint64_t size = (fixnump(size_slot) && fixnum_value(size_slot) > 0) ? uint64_t(fixnum_value(size_slot)) : 0;
  if (size == 0) size = get_system_stack_size_or_default();
  uint64_t base = std::atomic_ref<uint64_t>(r->stack_base).load(std::memory_order_relaxed);
  uint64_t low = base > size ? base - size : 0;
  return (low < address && address < base) ? 1 : 0;
}

threadctl* my_pthreadctl_linear(uint64_t frame_pointer) {
  int32_t n = count();
  uint64_t id = me();
  for (int32_t i = 0; i < n; ++i) {
    threadctl* r = zyl_thread_control.table[i];
    if (!r) break;
    if (run_state(r) == RUN_STATE_FREE) continue;
    if (frame_pointer ? thread_subsumes_fp(r, frame_pointer) : os_id(r) == id) return r;
  }
  return nullptr;
}

threadctl* my_pthreadctl(uint64_t frame_pointer) {
  if (!tls_active) return my_pthreadctl_linear(frame_pointer);
  uint64_t v = reinterpret_cast<uint64_t>(TlsGetValue(tls_key));
  if (v == 0) return nullptr;
  int64_t i = int64_t(v - 1);
  if (i >= 0 && i < count()) {
    threadctl* r = zyl_thread_control.table[i];
    if (r && run_state(r) != RUN_STATE_FREE && os_id(r) == me()) {
      if (frame_pointer && !thread_subsumes_fp(r, frame_pointer))
        return my_pthreadctl_linear(frame_pointer);
      return r;
    }
  }
  fprintf(stderr, "inconsistency detected int tls_key\n");
  end_process(1);
}

threadctl* my_thread(uint64_t frame_pointer) { return my_pthreadctl(frame_pointer); }
uint64_t my_threadreg(void) {
  threadctl* r = my_pthreadctl(0);
  return r ? thread_block_of(r) : 0;
}
lisp_obj my_lisp_thread(void) {
  threadctl* r = my_pthreadctl(0);
  return r ? thread_object_of(r) : nilval;
}
lisp_obj my_threadlv(void) {
  threadctl* r = my_pthreadctl(0);
  return r ? thread_object_of(r) : 0;
}

threadctl* get_thread(uint64_t descriptor) {
  if (descriptor == 0) return nullptr;
  int32_t n = count();
  if (descriptor < uint64_t(n)) return zyl_thread_control.table[descriptor];
  for (int32_t i = 0; i < n; ++i) {
    threadctl* r = zyl_thread_control.table[i];
    if (!r) break;
    if (run_state(r) == RUN_STATE_FREE) continue;
    if (descriptor == reinterpret_cast<uint64_t>(r) || descriptor == thread_block_of(r) ||
        thread_subsumes_fp(r, descriptor))
      return r;
  }
  return nullptr;
}

lisp_obj thread_from_index(int32_t index) {
  if (index < 0 || index >= count()) return nilval;
  return thread_object_of(zyl_thread_control.table[index]);
}

uint64_t get_thread_osid(int32_t index) {
  if (index < 0 || index >= count()) return 0;
  return os_id(zyl_thread_control.table[index]);
}

lisp_obj current_thread_bix(void) {
  int64_t i = zyl_thread_control.heap_owner_index;
  if (i < 0 || i >= count()) return make_fixnum(512);
  return zyl_thread_control.table[i]->binding_index;
}

int init_tls(uint32_t* key) {
  DWORD k = TlsAlloc();
  if (k == TLS_OUT_OF_INDEXES) return 0;
  *key = k;
  return 1;
}

void zyl_validate_inline_tls(lisp_obj thread) {
  if (threadctl_active && thread_object_of(threadctl_active) == thread) return;
  if (zylsyserror) zylsyserror("TLS failure; zyl cannot continue", 111, 1, 0);
  fprintf(stderr, "TLS failure; zyl cannot continue\n");
  end_process(1);
}

// ---- field accessors ------------------------------------------------------------
uint64_t thread_stackbase(lisp_obj thread) { return threadctl_from_object(thread)->stack_base; }
int64_t thread_clink(lisp_obj thread) { return threadctl_from_object(thread)->clink; }
int64_t threadctl_gcstate(lisp_obj thread) {
  return std::atomic_ref<int64_t>(threadctl_from_object(thread)->gcstate).load(std::memory_order_acquire);
}
int64_t get_clink(uint64_t frame_pointer) {
  threadctl* r = my_pthreadctl(frame_pointer);
  return r ? r->clink : -1;
}
threadctl* set_clink(int64_t record) {
  threadctl* r = my_pthreadctl(0);
  if (r) r->clink = record;
  return r;
}
lisp_obj get_c_leaf(uint64_t frame_pointer) {
  threadctl* r = my_pthreadctl(frame_pointer);
  return r ? r->c_leaf : 0;
}
void set_c_leaf(lisp_obj value) {
  if (threadctl* r = my_pthreadctl(0)) r->c_leaf = value;
}
uint64_t get_stack_scan_fp(void) {
  threadctl* r = my_pthreadctl(0);
  return r ? r->stack_scan_fp : 0;
}
threadctl* set_stack_scan_fp(uint64_t address) {
  threadctl* r = my_pthreadctl(0);
  if (r) r->stack_scan_fp = address;
  return r;
}
uint64_t get_stackbase(void) {
  threadctl* r = my_pthreadctl(0);
  return r ? r->stack_base : 0;
}
uint64_t* thread_mv_slots(void) {
  threadctl* r = my_pthreadctl(0);
  return r ? r->mv_slots : nullptr;
}
uint64_t getfp_internal(void) {
  threadctl* r = my_pthreadctl(0);
  if (!r || r->clink == 0 || r->clink == -1) return 0;
  return reinterpret_cast<const uint64_t*>(r->clink)[2];
}
void set_thread_watch_pointers(int32_t** count_out, void*** handles_out, lisp_obj thread) {
  threadctl* r = threadctl_from_object(thread);
  *count_out = &r->event_watch_count;
  *handles_out = r->event_watch_list;
}
void set_my_thread_watch_pointers(int32_t** count_out, void*** handles_out) {
  threadctl* r = my_pthreadctl(0);
  *count_out = r ? &r->event_watch_count : nullptr;
  *handles_out = r ? r->event_watch_list : nullptr;
}
uint64_t* lisp_thread_pselecttime(lisp_obj thread) {
  return threadctl_from_object(thread)->signal_poll_address;
}
uint64_t thread_page_conslimit(uint64_t page) {
  const uint64_t* p = reinterpret_cast<const uint64_t*>(page);
  lisp_obj owner = p[0];
  // The owner's next free cons, while it lies in this page: once the owner
  // moved on, or its cons fields were cleared at a collection's end (0),
  // the page's own fill word holds.
  constexpr uint64_t kConsPageBytes = 8192;
  if (otherp(owner)) {
    uint64_t a = (threadctl_from_object(owner)->consinfo_next & ~uint64_t(15)) - 16;
    if (a >= page && a <= page + kConsPageBytes) return a;
  }
  return p[1];
}
uint64_t locative_real_address(lisp_obj locative) { return (locative & ~uint64_t(15)) - 16; }
int using_mswin_threads(void) { return 1; }
int using_posix_threads(void) { return 0; }
void free_thread_resources(void) {}
void smp_init_dlsym(void) {}

}  // extern "C"
