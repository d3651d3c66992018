// The thread registry: every thread control record ever made, by thread index.
//
// Invariants:
// - The table is dense: entries 0 .. thread_count - 1 are filled, and an
//   entry once filled is never cleared while the process runs. A free record
//   keeps its entry with run state -1. The entry is published before
//   thread_count is raised, so a lock-free reader never sees a null entry
//   below the count.
// - Every record is on exactly one list: threadctl_active (live, newest
//   first) or threadctl_available (freed, ascending index, lowest reused
//   first). Both lists together hold thread_count records.
// - Allocation, release and the rebuild run under the registry mutex (the
//   rebuild on the first thread, before any other exists).
// - Records are never returned to the allocator and never move.
// - A record on the available list holds no OS handle; one handed out by
//   allocate_threadctl holds four fresh events.
//
// Rebuild after an image restore (initialize_thread_registry):
// 1. Records of the available list re-enter the table with run state -1.
// 2. Records of the active list re-enter the table with every OS-specific
//    field reset (ids, handles, events, clink, gcstate foreign). Those that
//    had no process and had been started are freed; the others stay, with
//    run state 11, ready to start: they get four fresh events and their code
//    pointers (trampoline entries, signal poll and debug entries) are set for
//    this run, since the kernel's code may have loaded elsewhere.
// 3. The first thread's record is allocated and owns the heap.
#include "kernel/threads/thread_registry.h"
#include "kernel/threads/signals.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "global_table.h"
#include "kernel/calls/binding_stack.h"
#include "kernel/threads/os_locks.h"
#include "platform/win32_crt.h"
#include "type_table.h"

extern "C" {
zyl_thread_control_record zyl_thread_control;
threadctl* threadctl_active;
threadctl* threadctl_available;
int64_t threadctl_initial_gcstate = GCSTATE_FOREIGN;
int32_t thread_registry_initialized_p;
uint32_t tls_key;
int32_t tls_active;
uint64_t dummy_thread;
lisp_obj first_thread;
threadctl* tcp_that_owns_heap;

// Neighbours, present once their subsystems land.
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
void mp_log_init(void);
void* zylmalloc_ngc(size_t size) __attribute__((weak));
uint64_t setup_trampoline(threadctl* record) __attribute__((weak));
void maybe_start_sampling_thread(lisp_obj thread) __attribute__((weak));
void destroy_thread_profile_data(lisp_obj thread) __attribute__((weak));
void process_sig1_dbg_entry(void) __attribute__((weak));
void initialize_exit_lock(void) __attribute__((weak));
void initialize_lispstatic(void) __attribute__((weak));
void smp_init_gc(void) __attribute__((weak));
[[noreturn]] void lisp_exit(int status) __attribute__((weak));
}

using namespace lisp;

namespace {

bool logging() { return std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) != 0; }

[[noreturn]] void end_process(int status) {
  if (lisp_exit) lisp_exit(status);
  fflush(nullptr);
  _Exit(status);
}

lisp_obj nil() { return nilval; }

std::atomic_ref<int32_t> thread_count_ref() {
  return std::atomic_ref<int32_t>(zyl_thread_control.thread_count);
}

void store_run_state(threadctl* r, int64_t s) {
  std::atomic_ref<int64_t>(r->run_state).store(s, std::memory_order_relaxed);
}
void store_os_thread_id(threadctl* r, uint64_t id) {
  std::atomic_ref<uint64_t>(r->os_thread_id).store(id, std::memory_order_relaxed);
}

// A fresh, zeroed thread control block, 16-byte aligned.
thread_control_block* new_control_block() {
  void* mem = zylmalloc_ngc ? zylmalloc_ngc(sizeof(thread_control_block))
                            : std::aligned_alloc(16, sizeof(thread_control_block));
  if (!mem) return nullptr;
  std::memset(mem, 0, sizeof(thread_control_block));
  return static_cast<thread_control_block*>(mem);
}

void make_events(threadctl* r) {
  r->interrupt_lockid = allocate_os_lock(0);
  notelock(r->interrupt_lockid, "tcp.interrupt_lockid", r);
  r->interrupts_lockid = allocate_os_lock(0);
  notelock(r->interrupts_lockid, "tcp.interrupts_lockid", r);
  r->lockid = allocate_os_lock(1);
  notelock(r->lockid, "tcp.lockid", r);
  r->gclockid = allocate_os_lock(1);
  notelock(r->gclockid, "tcp.gclockid", r);
}

// The words that point at kernel code or into the record itself.
void set_code_pointers(threadctl* r) {
  r->signal_poll_address = &r->signal_poll_word;
  r->signal_debug_entry = reinterpret_cast<uint64_t>(&process_sig1_dbg_entry);
}

void clear_handles(threadctl* r) {
  r->lockid = r->gclockid = nullptr;
  r->interrupt_lockid = r->interrupts_lockid = nullptr;
  r->thread_handle = nullptr;
}

void insert_available(threadctl* r) {
  threadctl** link = &threadctl_available;
  while (*link && (*link)->thread_index <= r->thread_index) link = &(*link)->registry_link;
  r->registry_link = *link;
  *link = r;
}

void publish_in_table(threadctl* r) {
  int32_t n = thread_count_ref().load(std::memory_order_relaxed);
  zyl_thread_control.table[r->thread_index] = r;
  thread_count_ref().store(n + 1, std::memory_order_release);
}

// Word k of a heap object named by an "other" reference, or null.
uint64_t* other_words(lisp_obj p, uint8_t type) {
  if (!otherp(p)) return nullptr;
  uint64_t* w = object_words(p);
  return header_type(w[0]) == type ? w : nullptr;
}

// Debug list of OS locks: blocks of 64 entries, newest block first.
struct noted_lock {
  void* handle;
  const char* name;
  void* owner;
};
struct noted_lock_block {
  noted_lock_block* next;
  noted_lock entries[64];
  int64_t count;
};
noted_lock_block* noted_locks;
HANDLE notelock_lock;
std::once_flag notelock_once;

}  // namespace

extern "C" {

void notelock(void* handle, const char* name, void* owner) {
  std::call_once(notelock_once, [] { notelock_lock = allocate_os_lock(0); });
  WaitForSingleObject(notelock_lock, INFINITE);
  if (!noted_locks || noted_locks->count == 64) {
    auto* b = static_cast<noted_lock_block*>(std::calloc(1, sizeof(noted_lock_block)));
    if (b) {
      b->next = noted_locks;
      noted_locks = b;
    }
  }
  if (noted_locks && noted_locks->count < 64)
    noted_locks->entries[noted_locks->count++] = {handle, name, owner};
  SetEvent(notelock_lock);
}

threadctl* allocate_threadctl(void) {
  threadctl* r;
  if (threadctl_available) {
    r = threadctl_available;
    threadctl_available = r->registry_link;
  } else {
    int32_t n = thread_count_ref().load(std::memory_order_relaxed);
    if (n >= THREADCTL_MAX_THREADS) return nullptr;
    thread_control_block* b = new_control_block();
    if (!b) return nullptr;
    r = &b->record;
    if (setup_trampoline) setup_trampoline(r);
    r->profile_data = 0;
    r->header = THREADCTL_HEADER_VALUE;
    r->thread_index = n;
    publish_in_table(r);
  }
  if (logging()) mp_log_event(23, reinterpret_cast<uint64_t>(r));
  // Slots, stack base and run state are read by lock-free lookups of other
  // threads (the stack-membership test), so they are stored atomically.
  for (unsigned k = 0; k < THREADCTL_LISP_SLOTS; ++k)
    std::atomic_ref<lisp_obj>(threadctl_slot(r, k)).store(nil(), std::memory_order_relaxed);
  store_os_thread_id(r, 0);
  r->environment_cleared = 0;
  r->stack_limit = 0;
  r->bindstack_top = 0;
  std::atomic_ref<uint64_t>(r->stack_base).store(0, std::memory_order_relaxed);
  r->raw_178[0] = r->raw_178[1] = r->raw_178[2] = 0;
  r->binding_index = make_fixnum(r->thread_index + 1);
  make_events(r);
  r->raw_1a0 = 0;
  std::atomic_ref<uint64_t>(r->interrupt_word).store(0, std::memory_order_relaxed);
  take_pending_urgent(r);  // an urgent error owed by the record's last thread
  r->raw_268 = 0;
  // Request words a thread ended with (answered while no controller ran or
  // the ready queue was locked, kept for the next collection) were its own:
  // the record's next thread has asked for nothing.
  std::atomic_ref<uint64_t>(r->gc_request_code).store(0, std::memory_order_relaxed);
  r->gc_request_args[0] = r->gc_request_args[1] = 0;
  store_run_state(r, RUN_STATE_ALLOCATED);
  std::atomic_ref<int64_t>(r->gcstate).store(threadctl_initial_gcstate, std::memory_order_relaxed);
  r->clink = 0;
  set_code_pointers(r);
  r->consinfo_page = r->consinfo_next = r->consinfo_limit = 0;
  r->small_other_base = nil();
  r->small_other_next = nil();
  r->allocation_regions = 0;
  if (maybe_start_sampling_thread) maybe_start_sampling_thread(thread_object_of(r));
  r->registry_link = threadctl_active;
  threadctl_active = r;
  return r;
}

void free_threadctl_c(threadctl* record) {
  if (logging()) mp_log_event(24, reinterpret_cast<uint64_t>(record));
  threadctl** link = &threadctl_active;
  while (*link && *link != record) link = &(*link)->registry_link;
  if (!*link) {
    fprintf(stderr, "Attempt to free unknown threadctl at %p\n", static_cast<void*>(record));
    end_process(1);
  }
  *link = record->registry_link;
  if (record->lockid) {
    free_os_lock(record->lockid);
    record->lockid = nullptr;
  }
  if (record->gclockid) {
    free_os_lock(record->gclockid);
    record->gclockid = nullptr;
    free_os_lock(record->interrupt_lockid);
    free_os_lock(record->interrupts_lockid);
    record->interrupt_lockid = record->interrupts_lockid = nullptr;
  }
  if (destroy_thread_profile_data) destroy_thread_profile_data(thread_object_of(record));
  insert_available(record);
  clean_bound_symbols(record);
}

void free_threadctl(lisp_obj thread) {
  grab_registry_mutex();
  free_threadctl_c(threadctl_from_object(thread));
  release_registry_mutex();
}

void clean_bound_symbols(threadctl* record) {
  uint64_t* stack = other_words(record->bindstack, TYPE_SYSVECTOR);
  if (!stack) return;
  if (stack[1] != make_fixnum(1) || stack[3] == 0) return;
  uint64_t index = stack[3] >> 3;  // the binding index is a byte offset in the data
  // Entries start at word 4 and never run past the stack's own words.
  uint64_t words = (header_count(stack[0]) + 8) / 8;
  uint64_t top = record->bindstack_top;
  for (uint64_t off = 0; off + 16 <= top && 4 + off / 8 + 1 < words; off += 16) {
    lisp_obj symbol = stack[4 + off / 8];
    if (tag_of(symbol) != TAG_SYMBOL) continue;
    uint64_t* sym = object_words(symbol);
    if (header_type(sym[0]) != TYPE_SYMBOL) continue;
    uint64_t* vector = other_words(sym[6], TYPE_SYMBOL_VALUE_VECTOR);
    if (!vector) continue;
    if (index < (vector[1] >> 3)) {
      lisp_obj hidden = vector[2 + index];
      vector[2 + index] = symbol;
      binding_stack::clear_hidden_chain(hidden, index);
    }
  }
  record->bindstack_top = 0;
}

void setup_dummy_threadctl(uint64_t* c_call_record) {
  thread_control_block* b = new_control_block();
  if (!b) {
    fprintf(stderr, "There is insufficient swap space to run this program\n");
    end_process(1);
  }
  threadctl* r = &b->record;
  r->header = THREADCTL_HEADER_VALUE;
  r->binding_index = make_fixnum(512);
  if (c_call_record) {
    r->clink = int64_t(reinterpret_cast<uint64_t>(c_call_record));
    c_call_record[0] = uint64_t(-1);
    c_call_record[1] = 0;
    c_call_record[2] = 0;
    c_call_record[3] = nil();
    set_tls_thread_from_threadctl(r);
  } else {
    dummy_thread = thread_block_of(r);
  }
}

void for_each_thread(void (*function)(lisp_obj thread)) {
  for (threadctl* r = threadctl_active; r; r = r->registry_link) function(thread_object_of(r));
}

int threadctl_append_socket_event(threadctl* record, void* handle) {
  int32_t n = record->socket_event_count;
  if (n < 0 || n >= THREADCTL_SOCKET_EVENT_MAX) return 0;
  record->socket_event_list[n] = handle;
  record->socket_event_count = n + 1;
  return 1;
}

int threadctl_append_watch_event(threadctl* record, void* handle) {
  int32_t n = record->event_watch_count;
  if (n < 0 || n >= THREADCTL_EVENT_WATCH_MAX) return 0;
  record->event_watch_list[n] = handle;
  record->event_watch_count = n + 1;
  return 1;
}

void threadctl_clear_socket_events(threadctl* record) {
  record->socket_event_aux = 0;
  record->socket_event_count = 0;
}

void initialize_thread_registry(void) {
  if (nil()) global_cell(nil(), GC_TLS_OFFSET) = uint64_t(thread_block_tls_offset());
  mp_log_init();
  initialize_fast_mutex(&zyl_thread_control.registry_mutex);
  if (initialize_exit_lock) initialize_exit_lock();
  if (initialize_lispstatic) initialize_lispstatic();
  zyl_thread_control.running_count = 1;
  zyl_thread_control.freeze_depth = 0;
  zyl_thread_control.pending_thaw = 0;
  zyl_thread_control.immigrant_count = 0;
  zyl_thread_control.unread_word = 1;
  zyl_thread_control.os_mutex = create_os_mutex();
  WaitForSingleObject(zyl_thread_control.os_mutex, INFINITE);
  grab_registry_mutex();
  std::memset(zyl_thread_control.table, 0, sizeof zyl_thread_control.table);
  thread_count_ref().store(0, std::memory_order_release);

  // Freed records of the saved image: back in the table, free, no handles.
  for (threadctl* r = threadctl_available; r; r = r->registry_link) {
    if (r->thread_index < 0 || r->thread_index >= THREADCTL_MAX_THREADS) continue;
    zyl_thread_control.table[r->thread_index] = r;
    thread_count_ref().fetch_add(1, std::memory_order_release);
    store_run_state(r, RUN_STATE_FREE);
    r->profile_data = 0;
    clear_handles(r);
    r->clink = 0;
    store_os_thread_id(r, 0);
    if (setup_trampoline) setup_trampoline(r);
  }
  // Threads alive when the image was saved.
  for (threadctl* r = threadctl_active, *next; r; r = next) {
    next = r->registry_link;
    if (r->thread_index < 0 || r->thread_index >= THREADCTL_MAX_THREADS) continue;
    zyl_thread_control.table[r->thread_index] = r;
    thread_count_ref().fetch_add(1, std::memory_order_release);
    r->lisp_os_id = nil();
    r->environment_cleared = 0;
    store_os_thread_id(r, 0);
    r->queue_next = r->queue_prev = nil();
    clear_handles(r);
    r->clink = 0;
    std::atomic_ref<int64_t>(r->gcstate).store(GCSTATE_FOREIGN, std::memory_order_relaxed);
    r->profile_data = 0;
    r->errno_location = nullptr;
    clean_bound_symbols(r);
    if (setup_trampoline) setup_trampoline(r);
    if (r->process == nil() && r->run_state != RUN_STATE_ALLOCATED) {
      store_run_state(r, RUN_STATE_FREE);
      free_threadctl_c(r);
    } else {
      r->process = nil();
      store_run_state(r, RUN_STATE_ALLOCATED);
      make_events(r);
      set_code_pointers(r);
    }
    if (r->restore_cleared != nil()) {
      if (otherp(r->restore_cleared)) {
        uint64_t* w = object_words(r->restore_cleared);
        if (object_size_units_at(w) * 2 > 9) w[9] = 0;
      }
    }
  }

  tls_active = init_tls(&tls_key);
  threadctl* r = allocate_threadctl();
  if (!r) {
    fprintf(stderr, "There is insufficient swap space to run this program\n");
    end_process(1);
  }
  set_tls_thread_from_threadctl(r);
  zyl_thread_control.environment_index = zyl_thread_control.heap_owner_index = r->thread_index;
  tcp_that_owns_heap = r;
  r->stack_size = make_fixnum(int64_t(get_system_stack_size_or_default()));
  store_os_thread_id(r, GetCurrentThreadId());
  store_run_state(r, RUN_STATE_RUNNING);
  std::atomic_ref<int64_t>(r->gcstate).store(GCSTATE_LISPING, std::memory_order_relaxed);
  r->immigrant_p = 0;
  r->io_wait_marker = 0;
  r->kill_requested = 0;
  r->raw_568 = 0;
  r->environment_cleared = 0;
  r->event_watch_count = 0;
  r->profile_flags = make_fixnum(0);
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  r->thread_handle = self;
  first_thread = thread_object_of(r);
  r->errno_location = _errno();
  if (tls_active) TlsSetValue(tls_key, reinterpret_cast<void*>(uint64_t(r->thread_index) + 1));
  release_registry_mutex();
  if (smp_init_gc) smp_init_gc();
  std::atomic_ref<int32_t>(thread_registry_initialized_p).store(1, std::memory_order_release);
}

int threadctl_chains_error(void* argument) {
  static uint8_t marks[THREADCTL_MAX_THREADS];
  std::memset(marks, 0, sizeof marks);
  int32_t lengths = 0;
  auto walk = [&](threadctl* head, uint8_t mark) -> int {
    for (threadctl* r = head; r; r = r->registry_link) {
      int64_t i = r->thread_index;
      if (i < 0 || i >= THREADCTL_MAX_THREADS) return 0;
      if (zyl_thread_control.table[i] != r) return 1;
      if (marks[i]) return 2;
      marks[i] = mark;
      ++lengths;
    }
    return -1;
  };
  int e = walk(threadctl_active, argument ? 1 : 2);
  if (e >= 0) return e;
  e = walk(threadctl_available, 2);
  if (e >= 0) return e;
  return lengths == zyl_thread_control.thread_count ? -1 : 4;
}

[[gnu::noinline]] void dbh_threadctl_bp(void) {
  for (;;) asm volatile("" ::: "memory");
}

void dbh_threadctl_error(int n) {
  printf("threadctl error %d\n", n);
  fflush(stdout);
  dbh_threadctl_bp();
}

void dbh_check_threadctl_chains(void* argument) {
  int e = threadctl_chains_error(argument);
  if (e >= 0) dbh_threadctl_error(e);
}

void lisp_threadinfo(void) {
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    char name[256] = "";
    if (otherp(r->thread_name)) {
      const uint64_t* w = object_words(r->thread_name);
      uint8_t t = header_type(w[0]);
      const uint16_t* chars = nullptr;
      uint64_t n = 0;
      if (t == TYPE_SHORT_STRING) chars = reinterpret_cast<const uint16_t*>(w + 1), n = w[0] >> 8;
      if (t == TYPE_LONG_STRING) chars = reinterpret_cast<const uint16_t*>(w + 2), n = w[1] >> 3;
      if (n > sizeof name - 1) n = sizeof name - 1;
      for (uint64_t i = 0; chars && i < n; ++i) name[i] = char(chars[i]);
      name[n] = 0;
    }
    printf("[%d] 0x%lx id=0x%lx %s\n", int(r->thread_index), reinterpret_cast<unsigned long>(r),
           static_cast<unsigned long>(r->os_thread_id), name);
  }
  fflush(stdout);
}

void debug_note(int signal, uint64_t thread) {
  printf("signal %d, thread=0x%llx\n", signal, static_cast<unsigned long long>(thread));
}

int check_asm_offset(int a, int b) {
  if (b == a + 0x40) return 0;
  printf("xasm offset assumed to be %d(0x%x) should be %d(0x%x)\n", b, b, a + 0x40, a + 0x40);
  return 1;
}

void dbh_stack_bp(void) {}

}  // extern "C"
