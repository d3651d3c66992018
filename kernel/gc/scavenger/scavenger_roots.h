// The roots of a scavenge: every Lisp thread's stack (by the precise stack
// scan), the global root cells, the thread records and binding stacks, the
// static function vector and the slot of a pending image write.
//
// Invariants:
// - Each root slot is visited once per pass: the image-write slot once, as
//   the slot itself; the 281 global root cells in increasing address order;
//   then every active thread record's 46 Lisp slots and binding stack,
//   then the first slot of the ready and waiting queue headers.
// - A thread is scanned only when its call-record chain head is neither 0
//   nor -1; the requesting thread is scanned even before it is registered.
// Calling context: world stopped, collecting thread.
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
using gs_slot_fn = void (*)(uint64_t* slot);

// Pre-links every scanned thread's frames; 0 or the first bad frame.
uint64_t prelink_native_stacks(void);
void prelink_stacks(void);
void scan_stacks(gs_slot_fn slot, gs_slot_fn retaddr, int ignored, int verify);
// The late scan of one thread stopped in native code: the precise scan's
// walk with every conservative word given unverified to the slot procedure.
uint64_t rs_ggc_latescan_stackspace(uint64_t thread_block, gs_slot_fn slot, gs_slot_fn retaddr);
// The ready and waiting queue headers (the thread queues).
extern uint64_t ready_thread_header_aligned, waiting_thread_header_aligned;
uint64_t scan_global_slots(gs_slot_fn slot, gs_slot_fn retaddr, uint64_t data);
uint64_t gc_scan_thread_registry(gs_slot_fn slot);
void gc_scan_bindvec(lisp_obj vector, gs_slot_fn slot, uint64_t top);
uint64_t scavenge_globals(void);
void scavenge_per_thread_setup(void);
// Calls fn(thread_block) for every thread whose stack and record are roots:
// the registry's active threads, the requesting thread, and those a host
// without the registry lists through the enumerator below.
void gs_for_each_thread(void (*fn)(uint64_t thread_block, void* cx), void* cx);
using gs_thread_enumerator = void (*)(void (*fn)(uint64_t thread_block, void* cx), void* cx);
void gs_set_thread_enumerator(gs_thread_enumerator e);
// The start-up symbol table's first data word (defined with getstorage).
extern uint64_t* oblist;
}
