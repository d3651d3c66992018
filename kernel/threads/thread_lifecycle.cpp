// Lisp threads from allocation to release, immigrant threads, the exit lock.
//
// Invariants:
// - run_state: 11 allocated -> 6 start requested (compare-and-swap, so of
//   two starters one gets -2) -> 0 running -> -1 freed; a failed OS start
//   goes back to 11; only a record in 11 is freed by code 13.
// - The OS thread of a Lisp thread has one base (lisp_thread_init_c_entry).
//   Every way out of its Lisp life comes back there before the thread ends:
//   the start function's return, a kill (check_for_thread_exit jumps to the
//   base), an exception caught by the catch-all guard, zyl_thread_exit.
//   The base runs the exit bookkeeping: heap state foreign, clink 0, record
//   off the active list, binding stack freed. No record of an ended thread
//   stays active, so no collection waits for it.
// - lisp_os_id is the start handshake: nil, t (code 42), fixnum OS id while
//   running, nil again at the exit; it changes under the registry mutex.
// - An immigrant (a foreign OS thread calling into Lisp) is registered once
//   and holds its record until the OS thread ends; then its thread object is
//   marked ended (lisp_os_id nil, run state -1) and the record goes back to
//   the free list, where it may be reused for another thread.
//   immigrant_count counts registrations.
// - The exit lock lets one thread through lisp_exit; later callers block.
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/calls/binding_stack.h"
#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/calls/native_entry.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/os_locks.h"
#include "platform/win32_crt.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "kernel/threads/thread_registry.h"
#include "platform/catch_guard.h"
#include "platform/win32.h"
#include "platform/win32_faults.h"
#include "type_table.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
[[noreturn]] void lisp_exit(int status) __attribute__((weak));
lisp_obj new_direct_sysvector_pvec(uint64_t tb, uint64_t n, lisp_obj old, lisp_obj init) __attribute__((weak));
uint64_t scheduler_started;
void first_lisp_thread_init(void) __attribute__((weak));
HANDLE lisp_exit_lock;
uint64_t exit_locker;
}

using namespace lisp;

namespace {

bool logging() { return std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) != 0; }

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  if (lisp_exit) lisp_exit(status);
  _Exit(status);
}

lisp_obj nil() { return nilval; }
lisp_obj t_symbol() { return nilval - 0x7e; }
std::atomic_ref<int64_t> run_state(threadctl* r) { return std::atomic_ref<int64_t>(r->run_state); }
std::atomic_ref<int64_t> gcstate(threadctl* r) { return std::atomic_ref<int64_t>(r->gcstate); }
// The controller reads clink of any record (atomically); the owner sets it.
void store_clink(threadctl* r, int64_t v) { std::atomic_ref<int64_t>(r->clink).store(v, std::memory_order_relaxed); }
uint64_t rec(threadctl* r) { return reinterpret_cast<uint64_t>(r); }

// The base of a Lisp thread's OS thread, where every way out arrives.
struct thread_base {
  sigjmp_buf resume;
  platform_guard_frame* guard;
  threadctl* record;
};
thread_local thread_base* current_base = nullptr;

// The binding stack: room for 256 entries (the room a thread entering Lisp
// is given) outside the heap, the thread's binding index as its fourth word.
lisp_obj make_binding_stack(threadctl* r) {
  uint64_t index = make_fixnum(r->thread_index + 1);
  if (new_direct_sysvector_pvec) return new_direct_sysvector_pvec(get_tls_thread(), 512, nil(), index);
  // 512 words of entries beyond words 1-3: 512 data words would hold only 254.
  constexpr uint64_t data_words = binding_stack::data_words_for(256);
  auto* w = static_cast<uint64_t*>(zylmalloc_ngc(8 * (1 + data_words)));
  if (!w) return nil();
  std::memset(w, 0, 8 * (1 + data_words));
  w[0] = make_header(TYPE_SYSVECTOR) | ((8 * data_words) << HEADER_COUNT_SHIFT);
  w[1] = make_fixnum(1);
  w[2] = 0;
  w[3] = index;
  return tagged_reference(reinterpret_cast<uint64_t>(w), TAG_OTHER);
}

void ensure_binding_stack(threadctl* r) {
  if (r->bindstack == nil()) {
    r->bindstack = make_binding_stack(r);
  } else if (otherp(r->bindstack)) {
    object_words(r->bindstack)[3] = make_fixnum(r->thread_index + 1);
  }
}

}  // namespace

extern "C" void zyl_ensure_binding_stack(threadctl* r) { ensure_binding_stack(r); }

namespace {

void free_binding_stack(threadctl* r) {
  if (otherp(r->bindstack)) zylfree(object_words(r->bindstack), 0);
  r->bindstack = nil();
}

// Leaves Lisp for good: heap state foreign (or beside_gc), no call chain.
// The chain is dropped while the heap is held, so that a collection beside
// the foreign thread never walks the records of frames already gone; one
// caught while foreign takes the heap back to drop it.
void leave_lisp(threadctl* r) {
  int64_t s = gcstate(r).load();
  bool holding = s == GCSTATE_LISPING || s == GCSTATE_BLOCKING_GC;
  if (!holding && clink_has_lisp_stack(uint64_t(r->clink))) {
    zyl_thread_synch_foreign_to_lisp(rec(r));
    holding = true;
  }
  store_clink(r, 0);
  if (holding) zyl_thread_synch_lisp_to_foreign(rec(r));
  r->c_leaf = nil();
}

// Step 10 of the thread function, for a Lisp thread's record.
void exit_bookkeeping(threadctl* r) {
  grab_registry_mutex();
  if (r->thread_handle) CloseHandle(r->thread_handle);
  r->thread_handle = nullptr;
  r->environment_cleared = 0;
  r->lisp_os_id = nil();
  std::atomic_ref<uint64_t>(r->os_thread_id).store(0);
  run_state(r).store(RUN_STATE_FREE);
  // A thread may end with bindings in force (its own exit from inside
  // them, a start function that returns without undoing them): their value
  // vectors' elements must not outlive its stack and binding stack, where a
  // later thread with the same binding index would read them. Freeing the
  // record would undo them, but only while the binding stack is there. The
  // registry mutex keeps collections out meanwhile.
  clean_bound_symbols(r);
  free_binding_stack(r);
  zyl_thread_control.running_count -= 1;
  free_threadctl_c(r);
  release_registry_mutex();
}

[[noreturn]] void jump_to_base(thread_base* b) {
  while (platform_guard_top() != b->guard) platform_guard_pop(platform_guard_top());
  siglongjmp(b->resume, 1);
}

const char* label(threadctl* r) { return gcstate_label(rec(r)); }

// ---- immigrants ----------------------------------------------------------------------

// Marks the record of an immigrant whose OS thread ends and frees it.
struct immigrant_tenure {
  threadctl* record = nullptr;
  ~immigrant_tenure() {
    threadctl* r = record;
    if (!r) return;
    grab_registry_mutex();
    r->lisp_os_id = nil();
    run_state(r).store(RUN_STATE_FREE);
    std::atomic_ref<uint64_t>(r->os_thread_id).store(0);
    if (r->thread_handle) CloseHandle(r->thread_handle);
    r->thread_handle = nullptr;
    store_clink(r, 0);
    free_threadctl_c(r);
    release_registry_mutex();
  }
};
thread_local immigrant_tenure tenure;

}  // namespace

extern "C" {

// ---- allocation, start, release ----------------------------------------------------

lisp_obj allocate_lisp_thread(void) {
  grab_registry_mutex();
  threadctl* r = allocate_threadctl();
  release_registry_mutex();
  return r ? thread_object_of(r) : nil();
}

lisp_obj allocate_zyl_thread(void) {
  lisp_obj thread = allocate_lisp_thread();
  if (thread == nil()) return thread;
  threadctl* r = threadctl_from_object(thread);
  calls_store_barrier(thread, &r->type_symbol, global_cell(nil(), GC_THREAD_SYMBOL));
  ensure_binding_stack(r);
  return thread;
}

void mark_thread_as_started1(lisp_obj thread) {
  threadctl* r = threadctl_from_object(thread);
  grab_registry_mutex();
  if (r->lisp_os_id != nil()) {
    std::fprintf(stderr, "Unexpected lisp_os_id: %p in thread %p\n",
                 reinterpret_cast<void*>(r->lisp_os_id), static_cast<void*>(r));
    end_process(1);
  }
  r->lisp_os_id = t_symbol();
  release_registry_mutex();
}

int create_os_thread(uint32_t (*start)(void*), void* argument, uint64_t stack_bytes,
                     uint64_t* out_id, HANDLE* out_handle) {
  // Asking for the id makes the creator wait for the new thread to start.
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, SIZE_T(stack_bytes), reinterpret_cast<LPTHREAD_START_ROUTINE>(start),
                          argument, 0, out_id ? &id : nullptr);
  if (!h) {
    int e = int(GetLastError());
    return e ? e : EAGAIN;
  }
  if (out_id) *out_id = id;
  if (out_handle) *out_handle = h;
  else CloseHandle(h);
  return 0;
}

int create_worker_thread(uint32_t (*start)(void*)) {
  return create_os_thread(start, nullptr, 0x40000, nullptr, nullptr);
}

lisp_obj start_zyl_thread(threadctl* r) {
  int64_t expected = RUN_STATE_ALLOCATED;
  if (!run_state(r).compare_exchange_strong(expected, RUN_STATE_START_REQUESTED)) return make_fixnum(-2);
  r->immigrant_p = 0;
  r->kill_requested = 0;
  threadctl_slot(r, 23) = 0;
  r->io_wait_marker = 0;
  r->event_watch_count = 0;
  r->profile_flags = 0;
  uint64_t bytes = fixnump(r->stack_size) ? uint64_t(fixnum_value(r->stack_size)) : 0;
  HANDLE h = nullptr;
  // The new thread's first step takes the registry mutex: holding it until
  // the handle is stored keeps a thread that ends at once from closing the
  // record's handle before it is there.
  grab_registry_mutex();
  // The new thread stores its own id; the creator does not wait for it.
  int e = create_os_thread(&lisp_thread_init_c_entry, reinterpret_cast<void*>(r->thread_index), bytes,
                           nullptr, &h);
  if (e != 0) {
    std::atomic_ref<uint64_t>(r->os_thread_id).store(0);
    run_state(r).store(RUN_STATE_ALLOCATED);
    release_registry_mutex();
    return make_fixnum(e);
  }
  r->thread_handle = h;
  release_registry_mutex();
  return nil();
}

lisp_obj free_zyl_thread(lisp_obj thread) {
  if (thread == nil()) return nil();
  threadctl* r = threadctl_from_object(thread);
  grab_registry_mutex();
  // Only a thread that will not run again: allocated and never (or not
  // successfully) started.
  if (run_state(r).load() != RUN_STATE_ALLOCATED) {
    release_registry_mutex();
    return nil();
  }
  if (otherp(r->bindstack)) {
    clean_bound_symbols(r);
    free_binding_stack(r);
  }
  r->lisp_os_id = nil();
  r->environment_cleared = 0;
  run_state(r).store(RUN_STATE_FREE);
  free_threadctl_c(r);
  release_registry_mutex();
  return nil();
}

void kill_os_thread(lisp_obj thread) {
  threadctl* r = threadctl_from_object(thread);
  std::atomic_ref<uint64_t>(r->kill_requested).store(1);
  if (logging()) mp_log_event(6, uint64_t(r->thread_index));
}

void check_for_thread_exit(threadctl* r) {
  if (!std::atomic_ref<uint64_t>(r->kill_requested).load()) return;
  clean_bound_symbols(r);
  r->environment_cleared = 0;
  if (logging()) mp_log_event(9, 0);
  lisp_thread_exit();
}

void lisp_thread_exit(void) {
  if (logging()) mp_log_event(10, 0);
  thread_base* b = current_base;
  if (b) {
    leave_lisp(b->record);
    jump_to_base(b);
  }
  ExitThread(0);
}

// ---- the thread function ----------------------------------------------------------------

uint32_t lisp_thread_init_c_entry(void* argument) {
  int64_t index = reinterpret_cast<int64_t>(argument);
  if (logging()) mp_log_event(0, uint64_t(index));
  grab_registry_mutex();
  zyl_thread_control.running_count += 1;
  threadctl* r = zyl_thread_control.table[index];
  store_clink(r, 0);
  if (r->lisp_os_id != t_symbol()) {
    std::fprintf(stderr, "[%x] lisp_thread_init_c_entry: lisp_os_id != t\n", unsigned(GetCurrentThreadId()));
    end_process(1);
  }
  uint64_t id = GetCurrentThreadId();
  r->lisp_os_id = make_fixnum(int64_t(id));
  std::atomic_ref<uint64_t>(r->os_thread_id).store(id);
  release_registry_mutex();
  r->errno_location = _errno();
  set_tls_thread_from_threadctl(r);
  if (tls_active) TlsSetValue(tls_key, reinterpret_cast<void*>(index + 1));
  run_state(r).store(RUN_STATE_RUNNING);
  int64_t s = gcstate(r).load();
  if (s != GCSTATE_FOREIGN && s != GCSTATE_BESIDE_GC) {
    std::fprintf(stderr, "starting thread %d in wrong state: %s", int(id), label(r));
    std::abort();
  }
  thread_base base;
  base.guard = platform_guard_top();
  base.record = r;
  current_base = &base;
  if (sigsetjmp(base.resume, 0) == 0) setupstack_xhandler(index);
  current_base = nullptr;
  leave_lisp(r);
  s = gcstate(r).load();
  if (s != GCSTATE_FOREIGN && s != GCSTATE_BESIDE_GC) {
    std::fprintf(stderr, "exiting thread %d in wrong state: %s", int(id), label(r));
    std::abort();
  }
  exit_bookkeeping(r);
  if (logging()) mp_log_event(10, uint64_t(zyl_thread_control.running_count));
  set_tls_thread_from_threadctl(nullptr);
  return 0;
}

void setupstack_xhandler(int64_t index) {
  // Everything the thread runs in Lisp sits inside the catch-all guard; an
  // exception nobody took ends the Lisp life quietly.
  platform_catch_all([&] {
    if (index >= 0) second_lisp_thread_c_init(index);
    else if (first_lisp_thread_init) first_lisp_thread_init();
  });
}

void second_lisp_thread_c_init(int64_t index) {
  lisp_thread_init_synch(zyl_thread_control.table[index]);
}

lisp_obj lisp_thread_init_synch(threadctl* r) {
  zyl_thread_synch_foreign_to_lisp(rec(r));
  lisp_obj value = lisp_thread_init_rs(thread_object_of(r));
  smp_fix_consinfo(r);
  // Out of Lisp for good: no chain, set while the heap is still held.
  store_clink(r, 0);
  zyl_thread_synch_lisp_to_foreign(rec(r));
  return value;
}

lisp_obj lisp_thread_init_rs(lisp_obj thread) {
  threadctl* r = threadctl_from_object(thread);
  r->environment_cleared = 0;
  r->bindstack_top = 0;
  r->bindstack_room = make_fixnum(256);
  r->raw_200[0] = r->raw_200[1] = 0;
  r->catch_chain = 0;
  r->c_leaf = nil();
  store_clink(r, -1);
  ensure_binding_stack(r);
  // The bottom of the thread's call-record chain: the heap released, the
  // start function entered through the native-callable entry.
  c_call_record bottom{kCallRecordChainEnd, 0, 0, nil(), nil(), nil()};
  r->stack_base = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  store_clink(r, int64_t(reinterpret_cast<uint64_t>(&bottom)));
  zyl_thread_synch_lisp_to_foreign(rec(r));
  lisp_obj value = initiate_sg(thread);
  zyl_thread_synch_foreign_to_lisp(rec(r));
  store_clink(r, -1);
  return value;
}

lisp_obj initiate_sg(lisp_obj thread) {
  lisp_obj start = global_cell(nil(), GC_THREAD_START_SYMBOL);
  lisp_obj args[2] = {thread, make_fixnum(2)};
  return zyl_call_lisp(start, 2, args, nullptr);
}

// ---- ending threads for the launcher, the exit lock ------------------------------

void zyl_thread_exit(int status, int* done, uint32_t notify) {
  Sleep(500);
  threadctl* r = nullptr;
  if (thread_registry_initialized_p) {
    uint64_t block = get_tls_thread();
    if (block) r = threadctl_from_block(block);
  }
  thread_base* b = current_base;
  if (r && b && b->record == r) {
    // A thread started by the kernel: its base does the bookkeeping.
    if (done) *done = 1;
    if (notify) PostThreadMessageA(notify, 0x12, WPARAM(status), 0x999);
    leave_lisp(r);
    jump_to_base(b);
  }
  if (r) {
    grab_registry_mutex();
    bool active = false;
    for (threadctl* a = threadctl_active; a; a = a->registry_link) active |= a == r;
    if (active) {
      leave_lisp(r);
      if (r->thread_handle) CloseHandle(r->thread_handle);
      r->thread_handle = nullptr;
      r->lisp_os_id = nil();
      run_state(r).store(RUN_STATE_FREE);
      std::atomic_ref<uint64_t>(r->os_thread_id).store(0);
      free_threadctl_c(r);
      if (tenure.record == r) tenure.record = nullptr;
    }
    release_registry_mutex();
    set_tls_thread_from_threadctl(nullptr);
  }
  if (done) *done = 1;
  if (notify) PostThreadMessageA(notify, 0x12, WPARAM(status), 0x999);
  ExitThread(DWORD(status));
}

void initialize_exit_lock(void) {
  lisp_exit_lock = fastmutex_allocate_semaphore();
  ReleaseSemaphore(lisp_exit_lock, 1, nullptr);
}

void lock_lisp_exit(void) {
  // Before the registry made the lock, one way through all the same: a
  // second caller of lisp_exit must never run the exit twice.
  static std::atomic<bool> taken{false};
  if (!lisp_exit_lock) {
    if (taken.exchange(true))
      for (;;) Sleep(INFINITE);
    return;
  }
  WaitForSingleObject(lisp_exit_lock, INFINITE);
  exit_locker = GetCurrentThreadId();
}

// The first live Lisp process thread's handle, duplicated for the caller.
HANDLE find_lisp_thread_handle(uint32_t* out_id) {
  HANDLE result = nullptr;
  grab_registry_mutex();
  for (int i = 0; i < zyl_thread_control.thread_count; ++i) {
    threadctl* r = zyl_thread_control.table[i];
    if (!r) break;
    int64_t s = run_state(r).load();
    if (s == RUN_STATE_FREE || s == RUN_STATE_IMMIGRANT_REGISTERED || s == RUN_STATE_IMMIGRANT_OUTSIDE ||
        s == RUN_STATE_ALLOCATED || r->process == nil())
      continue;
    if (out_id) *out_id = uint32_t(r->os_thread_id);
    HANDLE dup = nullptr;
    if (!r->thread_handle ||
        !DuplicateHandle(GetCurrentProcess(), r->thread_handle, GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      result = reinterpret_cast<HANDLE>(-1);
    else
      result = dup;
    break;
  }
  release_registry_mutex();
  return result;
}

// ---- immigrants --------------------------------------------------------------------------

int zyl_register_thread(void) {
  threadctl* r = allocate_threadctl();
  if (!r) return -1;
  std::atomic_ref<uint64_t>(r->os_thread_id).store(GetCurrentThreadId());
  run_state(r).store(RUN_STATE_RUNNING);
  r->immigrant_p = 0;
  r->io_wait_marker = 0;
  r->kill_requested = 0;
  r->raw_568 = 0;
  r->event_watch_count = 0;
  r->profile_flags = 0;
  HANDLE h = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0x1fffff, FALSE, 0);
  r->thread_handle = h;
  r->errno_location = _errno();
  if (tls_active) TlsSetValue(tls_key, reinterpret_cast<void*>(r->thread_index + 1));
  return int(r->thread_index);
}

threadctl* register_immigrant_thread(void) {
  while (std::atomic_ref<uint64_t>(scheduler_started).load() == 0) Sleep(500);
  platform_thread_attach();
  grab_registry_mutex();
  int index = zyl_register_thread();
  threadctl* r = nullptr;
  if (index >= 0) {
    r = zyl_thread_control.table[index];
    r->type_symbol = global_cell(nil(), GC_THREAD_SYMBOL);
    threadctl_slot(r, 27) = make_fixnum(1);
    run_state(r).store(RUN_STATE_IMMIGRANT_REGISTERED);
    r->immigrant_p = 1;
    threadctl_slot(r, 21) = threadctl_slot(r, 22) = threadctl_slot(r, 23) = 0;
    threadctl_slot(r, 24) = make_fixnum(1);
    r->stack_size = 0;
    r->priority = 0;
    r->lisp_os_id = make_fixnum(int64_t(r->os_thread_id));
    zyl_thread_control.immigrant_count += 1;
    set_tls_thread_from_threadctl(r);
    tenure.record = r;
  }
  release_registry_mutex();
  return r;
}

lisp_obj smp_immigrant_callback(threadctl* r, uint64_t block, int64_t index) {
  alignas(16) uint8_t area[512];
  // The foreign thread's floating-point state (MXCSR, x87 control word and
  // the rest) is its own: saved before, restored after.
  __builtin_ia32_fxsave64(area);
  std::memcpy(r->fpu_save_area + ((16 - (reinterpret_cast<uint64_t>(r->fpu_save_area) & 15)) & 15), area,
              512);
  if (logging()) mp_log_event(11, rec(r));
  set_tls_thread_from_threadctl(r);
  run_state(r).store(RUN_STATE_IMMIGRANT_OUTSIDE);
  run_state(r).store(RUN_STATE_RUNNING);
  r->callback_block = block;
  r->callback_index = index;
  lisp_obj value = 0;
  bool ok = platform_catch_all([&] { value = lisp_thread_init_synch(r); });
  if (!ok) {
    leave_lisp(r);
    value = 0;
  }
  run_state(r).store(RUN_STATE_IMMIGRANT_OUTSIDE);
  __builtin_ia32_fxrstor64(area);
  return value;
}

lisp_obj smp_immigrant_callback_x(lisp_obj thread, uint64_t block, int64_t index) {
  return smp_immigrant_callback(threadctl_from_object(thread), block, index);
}

int64_t zyl_thread_registered_p(void*) {
  uint64_t block = get_tls_thread();
  if (!block) return -1;
  threadctl* r = threadctl_from_block(block);
  grab_registry_mutex();
  int64_t index = -1;
  for (threadctl* a = threadctl_active; a; a = a->registry_link)
    if (a == r) index = r->thread_index;
  release_registry_mutex();
  return index;
}

}  // extern "C"
