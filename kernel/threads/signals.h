// Lisp signals: how an asynchronous event reaches the signal queue and, when
// a thread must act on it now, the thread itself (arrival, delivery, the
// urgent entries, the overseer's turns, descriptor readiness).
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "platform/win32.h"
#include "threadctl.h"

// Where a redirected thread goes (index of the urgent entry table).
enum class urgent_kind : uint8_t { none = 0, interrupt = 1, safepoint = 2 };

extern "C" {
// ---- arrival (signal_arrival.cpp) ----
void gotsig(int signal, void* info, CONTEXT* context);
void gotsig_helper(int signal, void* info, CONTEXT* context);
void setsig(int n);
void schedule_post_gc(void);
void threads_note_sigalrm(int n);
void smpgotsig14(int signal, int code, void* context);
void ensure_live_thread_for_interrupt(void);
void urgentwarn(int n);
void setupsigs(void);
int lisp_sigio_setupsig(int sig);  // sig, or -1 when refused
extern threadctl* smp_sigalrm_handler;

// ---- delivery (signal_delivery.cpp) ----
int gotsig_processor(int signal, CONTEXT* context, uint64_t thread_block);
int gotsigkicker(int signal, CONTEXT* context);
int gotsig_agent(int signal, threadctl* record, CONTEXT* context);
void maybe_handle_urgent_interrupt(CONTEXT* context);
threadctl* freeze_for_interrupt(CONTEXT* context);
void release_to_interrupt(CONTEXT* context, threadctl* record);
void signal_lisp(int signal);
// The urgent action a thread owes at its next safepoint, taken (cleared).
urgent_kind take_pending_urgent(threadctl* record);

// ---- the overseer (signal_overseer.cpp) ----
void oversee_signal_dispatch_one_turn(void);
threadctl* ask_some_threads_to_handle_signals(int count, threadctl* start);
threadctl* next_active_threadctl_with_wraparound(threadctl* record);
int active_thread_p(threadctl* record);
// The overseer's clock in microseconds; tests replace it.
extern uint64_t (*overseer_clock_usec)(void);
extern int64_t signal_dispatch_overseer_active;
extern int64_t overseer_estimated_wait_usec;
extern int64_t overseer_current_wait_usec;
extern int64_t overseer_next_turn_at_usec;
extern int64_t overseer_previous_lsignal_count;
extern threadctl* overseer_next_thread;
extern threadctl* last_thread_to_enqueue_a_signal;

// ---- the queue (lsignal_queue.cpp) ----
void lsignal_enqueue(int n);
int lsignal_dequeue(void);
int lsignal_count(void);
int lsignal_get_signal_count(int n);
void lsignal_empty(void);
}
