// The thread registry: the 8000-slot table of thread control records, the
// active and available lists, the recursive registry mutex and the lookups of
// the calling thread's record. Record layout: include/threadctl.h.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "threadctl.h"

// A recursive lock of five words. The contender count changes only by
// compare-and-swap; the other words only while the lock is held.
struct fast_mutex {
  int64_t contenders;    // threads holding or waiting
  uint64_t owner;        // OS thread id of the holder, 0 when free
  int64_t depth;         // recursion depth
  void* semaphore;       // contenders sleep here (count 0, maximum 0xffffff)
  uint64_t acquisitions; // statistics
};

// The registry record. Zero at load.
struct zyl_thread_control_record {
  int64_t heap_owner_index;     // thread index of the first thread
  int64_t environment_index;    // -1 when neutral
  int32_t freeze_depth;
  int32_t pad0;
  int64_t pending_thaw;
  fast_mutex registry_mutex;
  int32_t running_count;
  int32_t immigrant_count;      // never decremented
  uint64_t event_log_address;   // set by mp_log_init
  int32_t event_log_word;
  int32_t unread_word;          // set to 1, not read
  void* os_mutex;               // held by the initialising thread for life
  void* commit_mutex;           // serialises heap commits
  int32_t thread_count;         // records in the table; next index
  int32_t pad1;
  threadctl* table[THREADCTL_MAX_THREADS];
};
static_assert(offsetof(zyl_thread_control_record, heap_owner_index) == 0);

extern "C" {
extern zyl_thread_control_record zyl_thread_control;
extern threadctl* threadctl_active;     // live records, newest first
extern threadctl* threadctl_available;  // freed records, ascending index
extern int64_t threadctl_initial_gcstate;
extern int32_t thread_registry_initialized_p;
extern uint32_t tls_key;                // index slot: thread index + 1
extern int32_t tls_active;
extern uint64_t dummy_thread;           // thread block of the dummy record
extern lisp_obj first_thread;           // thread object of the first thread
extern threadctl* tcp_that_owns_heap;

// ---- fast_mutex and the registry mutex ----------------------------------------
void initialize_fast_mutex(fast_mutex* m);
void grab_fast_mutex(fast_mutex* m);
void release_fast_mutex(fast_mutex* m);  // ignored unless the caller owns it
void grab_registry_mutex(void);
void release_registry_mutex(void);
void grab_registry_lock(void);
void release_registry_lock(void);
void lock_lisp_ready_queue(void);
void unlock_lisp_ready_queue(void);

// ---- records ------------------------------------------------------------------
// Caller holds the registry mutex.
threadctl* allocate_threadctl(void);
void free_threadctl_c(threadctl* record);
void free_threadctl(lisp_obj thread);
void setup_dummy_threadctl(uint64_t* c_call_record);
void clean_bound_symbols(threadctl* record);
void initialize_thread_registry(void);
void for_each_thread(void (*function)(lisp_obj thread));
void notelock(void* handle, const char* name, void* owner);
// Appends a handle to a record's socket event list or event watch list; 0
// (nothing written) when the list is full.
int threadctl_append_socket_event(threadctl* record, void* handle);
int threadctl_append_watch_event(threadctl* record, void* handle);
void threadctl_clear_socket_events(threadctl* record);

// Image data: passes threadctl_available, threadctl_active and dummy_thread,
// 8 bytes each, through marsh(stream, address, 8).
void threads_v_marsh(void* stream);

// ---- the calling thread ----------------------------------------------------------
threadctl* my_pthreadctl(uint64_t frame_pointer);
threadctl* my_pthreadctl_linear(uint64_t frame_pointer);
threadctl* my_thread(uint64_t frame_pointer);
uint64_t my_threadreg(void);
lisp_obj my_lisp_thread(void);
lisp_obj my_threadlv(void);
threadctl* get_thread(uint64_t descriptor);
lisp_obj thread_from_index(int32_t index);
uint64_t get_thread_osid(int32_t index);
lisp_obj current_thread_bix(void);
int thread_subsumes_fp(const threadctl* record, uint64_t address);
int init_tls(uint32_t* key);
void zyl_validate_inline_tls(lisp_obj thread);

// The initial-exec thread-block pointer (block slot) and its fs-relative
// offset, which the global cell nil - 0x19 holds.
int64_t thread_block_tls_offset(void);
uint64_t get_tls_thread(void);  // assembly: the block, or 0 (also before the table exists)
void set_tls_thread(int64_t offset, uint64_t value);
void rs_set_tls_thread(int64_t offset, uint64_t value);
void set_tls_thread_from_threadctl(threadctl* record);

// ---- field accessors ---------------------------------------------------------------
uint64_t thread_stackbase(lisp_obj thread);
int64_t thread_clink(lisp_obj thread);
int64_t threadctl_gcstate(lisp_obj thread);
int64_t get_clink(uint64_t frame_pointer);
threadctl* set_clink(int64_t record);
lisp_obj get_c_leaf(uint64_t frame_pointer);
void set_c_leaf(lisp_obj value);
uint64_t get_stack_scan_fp(void);
threadctl* set_stack_scan_fp(uint64_t address);
uint64_t get_stackbase(void);
uint64_t* thread_mv_slots(void);
uint64_t getfp_internal(void);
void set_thread_watch_pointers(int32_t** count, void*** handles, lisp_obj thread);
void set_my_thread_watch_pointers(int32_t** count, void*** handles);
uint64_t* lisp_thread_pselecttime(lisp_obj thread);
uint64_t thread_page_conslimit(uint64_t page);
uint64_t locative_real_address(lisp_obj locative);
int using_mswin_threads(void);
int using_posix_threads(void);
void free_thread_resources(void);
void smp_init_dlsym(void);
uint64_t get_system_stack_size_or_default(void);

// ---- checking ------------------------------------------------------------------------
// Returns -1 when both lists agree with the table, else the error number
// (0 bad index, 1 table mismatch, 2 record seen twice, 4 count mismatch);
// the debugger entry dbh_check_threadctl_chains reports and stops. The
// caller holds the registry mutex, or no other thread runs (a debugger's
// stopped process): a thread ending meanwhile moves its record between the
// lists.
int threadctl_chains_error(void* argument);
void dbh_check_threadctl_chains(void* argument);
}
