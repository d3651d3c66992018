// The stop-the-world controller and the interrupt word, as the rest of the
// kernel calls them (gc_controller.cpp, interrupts.cpp).
//
// Calling contexts: "controller" = the gc controller thread only; "registry
// mutex" = the caller holds it; "owner" = the thread of the record.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "platform/win32_base.h"
#include "threadctl.h"

extern "C" {
extern int64_t smp_scavenge_state;
extern HANDLE gcsynch;
extern HANDLE gcnotify;
extern int32_t gcsynch_alarm_time;
extern int64_t gcsynch_alarm_disable;
extern int32_t milliseconds_to_sleep_before_interrupting_thread;

// The thread's own gc-state moves (gc_state.cpp; the enum of threadctl.h).
void zyl_thread_synch_lisp_to_foreign(uint64_t threadctl);
void zyl_thread_synch_foreign_to_lisp(uint64_t threadctl);
void smp_release_blocked_gc_2(void);
void smp_await_gc_release_2(uint64_t thread_block);
void smp_allow_gc(void);
const char* gcstate_label(uint64_t threadctl);

// Thread side. scavenge_smp: the caller is blocked_by_gc; keeps errno.
void scavenge_smp(lisp_obj thread);
// Code 27: the caller holds the registry mutex across Lisp code, never while
// a collection is pending (owner, foreign on entry and exit).
void lock_queue_for_lisp(threadctl* me);
void unlock_queue_for_lisp(void);
// A stop asked by a Lisp thread (lisping) that then walks the heap and may
// allocate; 1 when the world is stopped, 0 when no controller runs. The
// others stay stopped until zyl_restart_world.
int zyl_stop_world(threadctl* me);
void zyl_restart_world(threadctl* me);

// Controller.
void smp_init_gc(void);
void disable_gc(void);
void enable_gc(void);
void validate_gc_thread(void);
uint32_t smp_scavenge_controller(void* argument);
void smp_acquire_gc_control(void);
void smp_do_gc(void);
void smp_release_gc_control(void);
int smp_get_thread_gc_permission(threadctl* record);  // registry mutex
void smp_wait_gcsynch(int outstanding);
void smp_mark_gc_over(threadctl* record);              // registry mutex, controller
void smp_fix_consinfo(threadctl* record);
void smp_gcsynch_alarm_report(int n);
void oversee_signal_dispatch(void);
void stop_gc_helper_threads(void);
void leave_gcthread_registry(void);
// Installs the signal queue's callbacks (lsignal_queue.cpp).
void init_signal_dispatch_overseer(void) __attribute__((weak));

// Interrupt word (thread block + 0x268).
void smp_interrupt_thread_ul(threadctl* record, int flag);  // registry mutex
void smp_interrupt_thread(lisp_obj thread, int flag);
int get_thread_interrupts_lock(lisp_obj thread);
void release_thread_interrupts_lock(lisp_obj thread);
void get_thread_interrupt_state_lock(lisp_obj thread);
void release_thread_interrupt_state_lock(lisp_obj thread);
void maybe_clear_interrupt_flags(void);                 // owner
uint64_t interrupt_pending_p(void);
}

inline constexpr uint64_t INTERRUPT_DEFERRED = 0xFFFFFFFFFFFFFF00ull;
