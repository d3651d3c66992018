// The thread control record (`threadctl`): at once the kernel's native record
// of a Lisp thread, the base of the thread block that compiled code holds in
// rbx, and the Lisp thread object (a structure of 46 slots). Offsets are fixed
// by compiled code and saved images; every one is asserted below against
// include/threadctl_offsets.h, which the .S files read.
//
// Invariants:
// - One allocation of 0x10f0 bytes from the kernel allocator, never moved:
//   three call-entry words and the trampoline copy, then the record at
//   allocation + 0x80. thread block = record - 0x40; thread object =
//   record + 0x12; the header word is 0x2e8f.
// - Lisp slots (record + 8 .. + 0x178) hold Lisp values only: the collectors
//   scan all 46. Raw words after them are never scanned.
// - The fasl operand stack and its free conses live in slots 5 and 6; the
//   flags word read by the profiler and the stack scanner is slot 35
//   (`profile_flags`: raw bit value 8 = no profiling, 0x10 = scan without
//   stack maps); `allocation_regions` (raw, + 0x1b8) is non-zero while the
//   thread owns a cons page or small-object region. Other unnamed slots
//   belong to the Lisp world and stay at their offsets.
// - Writers, by group: owner thread only (binding stack, consinfo, c_leaf,
//   stack_scan_fp, mv_slots, call_scratch, errno); any thread, atomically
//   (gcstate, interrupt word, gc request words, signal poll word,
//   interrupted_for_gc); under the registry mutex (registry_link, run_state
//   transitions of allocation and release, events, thread_index).
// - The event watch list holds at most 10 handles and the socket event list at
//   most 200; appending to a full list is refused, never written past its end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "lisp_object.h"
#include "threadctl_offsets.h"

struct threadctl {
  // ---- Lisp slots (scanned) ------------------------------------------------------
  uint64_t header;                // 0x2e8f
  lisp_obj type_symbol;           // slot 0: the symbol `thread`
  lisp_obj queue_next;            // slot 1
  lisp_obj queue_prev;            // slot 2
  lisp_obj thread_name;           // slot 3
  lisp_obj process;               // slot 4
  lisp_obj fasl_operand_stack;    // slot 5: list, top first
  lisp_obj fasl_free_conses;      // slot 6
  lisp_obj slot7, slot8;
  lisp_obj interrupt_queue;       // slot 9
  lisp_obj stack_limit;           // slot 10: lowest rsp compiled code may reach
  lisp_obj arrest_reasons;        // slot 11
  lisp_obj run_reasons;           // slot 12
  lisp_obj wait_function;         // slot 13
  lisp_obj wait_arguments;        // slot 14
  lisp_obj slot15, slot16, slot17, slot18, slot19;
  lisp_obj suspend_argument;      // slot 20
  lisp_obj slot21, slot22, slot23, slot24;
  lisp_obj stack_size;            // slot 25: fixnum bytes, 0 = platform default
  lisp_obj priority;              // slot 26
  lisp_obj immigrant_slot;        // slot 27: fixnum 1 for an immigrant thread
  lisp_obj binding_index;         // slot 28: fixnum (thread index + 1)
  lisp_obj lisp_os_id;            // slot 29: nil, t, or fixnum OS thread id
  lisp_obj restore_cleared;       // slot 30: word 9 of this object cleared at restore
  lisp_obj bindstack;             // slot 31
  lisp_obj slot32, slot33;
  lisp_obj watch_objects;         // slot 34
  lisp_obj profile_flags;         // slot 35
  lisp_obj mv_vector;             // slot 36
  lisp_obj waiting_for_structure; // slot 37
  lisp_obj annotating_consing;    // slot 38
  lisp_obj slot39, slot40;
  lisp_obj frame_descriptor_list; // slot 41
  lisp_obj slot42;
  lisp_obj urgent_interrupt_queue;// slot 43
  lisp_obj slot44;
  lisp_obj bignum_scratch;        // slot 45

  // ---- raw words -------------------------------------------------------------------
  uint64_t raw_178[3];            // zeroed at allocation
  int64_t clink;                  // newest c_call_record; 0 never entered, -1 chain end
  uint64_t catch_chain;           // newest catch frame, 0 none
  uint64_t raw_1a0;
  lisp_obj bindstack_room;        // fixnum count of free binding entries
  uint64_t environment_cleared;
  uint64_t allocation_regions;
  uint64_t stack_base;
  uint64_t os_thread_id;
  int64_t thread_index;
  int64_t wait_kind;
  int64_t run_state;
  uint64_t wait_object;
  uint64_t bindstack_top;         // bytes
  threadctl* registry_link;       // next on threadctl_active or threadctl_available
  uint64_t raw_200[2];
  lisp_obj c_leaf;
  uint64_t c_leaf_sp;
  uint64_t raw_220;
  uint64_t interrupt_word;        // polled at safepoints (atomic)
  void* interrupt_lockid;         // auto-reset event, created signalled
  void* interrupts_lockid;        // auto-reset event, created signalled
  uint64_t consinfo_page;
  uint64_t consinfo_next;
  uint64_t consinfo_limit;
  uint64_t small_other_next;
  lisp_obj small_other_base;
  uint64_t raw_268;
  uint64_t lock_link;
  uint64_t raw_278;
  uint64_t gc_request_args[2];
  uint64_t gc_request_code;
  int64_t gcstate;                // changed by compare-and-swap only
  uint64_t call_scratch;
  uint64_t trap_context[7];
  int* errno_location;
  uint64_t mv_slots[5];
  uint64_t* signal_poll_address;
  uint64_t signal_debug_entry;
  uint64_t stack_scan_fp;
  uint64_t raw_328;
  uint64_t walk_error[3];         // error, function, number
  uint8_t fpu_save_area[528];
  uint64_t immigrant_p;
  uint64_t kill_requested;
  uint64_t raw_568;
  uint64_t test_result;
  int32_t event_watch_count;
  int32_t raw_57c;
  void* event_watch_list[THREADCTL_EVENT_WATCH_MAX];
  uint8_t raw_5d0[0x9e0 - 0x5d0];
  int32_t socket_event_aux;       // cleared with the socket event list
  int32_t socket_event_count;
  void* socket_event_list[THREADCTL_SOCKET_EVENT_MAX];
  void* thread_handle;
  uint64_t interrupted_for_gc;
  void* lockid;                   // auto-reset event, created not signalled
  void* gclockid;                 // auto-reset event, created not signalled
  uint64_t io_wait_marker;
  uint64_t callback_block;
  int64_t callback_index;
  uint64_t signal_poll_word;
  uint64_t profile_data;
};

// The whole allocation, of which the record is the tail.
struct thread_control_block {
  uint64_t entry_function;        // block - 0x40: call a function in r14
  uint64_t entry_symbol;          // block - 0x38: call a symbol in rbp
  uint64_t entry_two_args;        // block - 0x30: call a symbol with two arguments
  uint8_t unused_18[14];
  uint8_t trampoline_copy[THREAD_BLOCK_TRAMPOLINE_COPY_SIZE];  // block - 0x1a .. block + 0x40
  threadctl record;
};

static_assert(std::is_standard_layout_v<threadctl>);
static_assert(std::is_standard_layout_v<thread_control_block>);
static_assert(sizeof(threadctl) == THREADCTL_END_OFFSET);
static_assert(sizeof(thread_control_block) == THREADCTL_BLOCK_SIZE);
static_assert(offsetof(thread_control_block, record) == THREADCTL_RECORD_IN_ALLOCATION);
static_assert(offsetof(thread_control_block, entry_function) ==
              THREADCTL_RECORD_IN_ALLOCATION + THREAD_BLOCK_FROM_RECORD + THREAD_BLOCK_ENTRY_FUNCTION_OFFSET);
static_assert(offsetof(thread_control_block, entry_symbol) ==
              THREADCTL_RECORD_IN_ALLOCATION + THREAD_BLOCK_FROM_RECORD + THREAD_BLOCK_ENTRY_SYMBOL_OFFSET);
static_assert(offsetof(thread_control_block, entry_two_args) ==
              THREADCTL_RECORD_IN_ALLOCATION + THREAD_BLOCK_FROM_RECORD + THREAD_BLOCK_ENTRY_TWO_ARGS_OFFSET);
static_assert(offsetof(thread_control_block, trampoline_copy) ==
              THREADCTL_RECORD_IN_ALLOCATION + THREAD_BLOCK_FROM_RECORD + THREAD_BLOCK_TRAMPOLINE_COPY_OFFSET);
static_assert(THREADCTL_SLOTS_END_OFFSET == THREADCTL_SLOT_OFFSET(THREADCTL_LISP_SLOTS));
static_assert(THREADCTL_HEADER_VALUE == ((THREADCTL_LISP_SLOTS << 8) | 0x8f));

#define ZYL_THREADCTL_FIELD(field, NAME)                                   \
  static_assert(offsetof(threadctl, field) == THREADCTL_##NAME##_OFFSET);  \
  static_assert(THREAD_BLOCK_##NAME##_OFFSET == THREADCTL_##NAME##_OFFSET + 0x40);
ZYL_THREADCTL_FIELD(header, HEADER)
ZYL_THREADCTL_FIELD(type_symbol, TYPE_SYMBOL)
ZYL_THREADCTL_FIELD(queue_next, QUEUE_NEXT)
ZYL_THREADCTL_FIELD(queue_prev, QUEUE_PREV)
ZYL_THREADCTL_FIELD(thread_name, THREAD_NAME)
ZYL_THREADCTL_FIELD(process, PROCESS)
ZYL_THREADCTL_FIELD(fasl_operand_stack, FASL_OPERAND_STACK)
ZYL_THREADCTL_FIELD(fasl_free_conses, FASL_FREE_CONSES)
ZYL_THREADCTL_FIELD(interrupt_queue, INTERRUPT_QUEUE)
ZYL_THREADCTL_FIELD(stack_limit, STACK_LIMIT)
ZYL_THREADCTL_FIELD(arrest_reasons, ARREST_REASONS)
ZYL_THREADCTL_FIELD(run_reasons, RUN_REASONS)
ZYL_THREADCTL_FIELD(wait_function, WAIT_FUNCTION)
ZYL_THREADCTL_FIELD(wait_arguments, WAIT_ARGUMENTS)
ZYL_THREADCTL_FIELD(suspend_argument, SUSPEND_ARGUMENT)
ZYL_THREADCTL_FIELD(stack_size, STACK_SIZE)
ZYL_THREADCTL_FIELD(priority, PRIORITY)
ZYL_THREADCTL_FIELD(immigrant_slot, IMMIGRANT_SLOT)
ZYL_THREADCTL_FIELD(binding_index, BINDING_INDEX)
ZYL_THREADCTL_FIELD(lisp_os_id, LISP_OS_ID)
ZYL_THREADCTL_FIELD(restore_cleared, RESTORE_CLEARED)
ZYL_THREADCTL_FIELD(bindstack, BINDSTACK)
ZYL_THREADCTL_FIELD(watch_objects, WATCH_OBJECTS)
ZYL_THREADCTL_FIELD(profile_flags, PROFILE_FLAGS)
ZYL_THREADCTL_FIELD(mv_vector, MV_VECTOR)
ZYL_THREADCTL_FIELD(waiting_for_structure, WAITING_FOR_STRUCTURE)
ZYL_THREADCTL_FIELD(annotating_consing, ANNOTATING_CONSING)
ZYL_THREADCTL_FIELD(frame_descriptor_list, FRAME_DESCRIPTOR_LIST)
ZYL_THREADCTL_FIELD(urgent_interrupt_queue, URGENT_INTERRUPT_QUEUE)
ZYL_THREADCTL_FIELD(bignum_scratch, BIGNUM_SCRATCH)
ZYL_THREADCTL_FIELD(raw_178, SLOTS_END)
ZYL_THREADCTL_FIELD(clink, CLINK)
ZYL_THREADCTL_FIELD(catch_chain, CATCH_CHAIN)
ZYL_THREADCTL_FIELD(bindstack_room, BINDSTACK_ROOM)
ZYL_THREADCTL_FIELD(environment_cleared, ENVIRONMENT_CLEARED)
ZYL_THREADCTL_FIELD(allocation_regions, ALLOCATION_REGIONS)
ZYL_THREADCTL_FIELD(stack_base, STACK_BASE)
ZYL_THREADCTL_FIELD(os_thread_id, OS_THREAD_ID)
ZYL_THREADCTL_FIELD(thread_index, THREAD_INDEX)
ZYL_THREADCTL_FIELD(wait_kind, WAIT_KIND)
ZYL_THREADCTL_FIELD(run_state, RUN_STATE)
ZYL_THREADCTL_FIELD(wait_object, WAIT_OBJECT)
ZYL_THREADCTL_FIELD(bindstack_top, BINDSTACK_TOP)
ZYL_THREADCTL_FIELD(registry_link, REGISTRY_LINK)
ZYL_THREADCTL_FIELD(c_leaf, C_LEAF)
ZYL_THREADCTL_FIELD(c_leaf_sp, C_LEAF_SP)
ZYL_THREADCTL_FIELD(interrupt_word, INTERRUPT_WORD)
ZYL_THREADCTL_FIELD(interrupt_lockid, INTERRUPT_LOCKID)
ZYL_THREADCTL_FIELD(interrupts_lockid, INTERRUPTS_LOCKID)
ZYL_THREADCTL_FIELD(consinfo_page, CONSINFO_PAGE)
ZYL_THREADCTL_FIELD(consinfo_next, CONSINFO_NEXT)
ZYL_THREADCTL_FIELD(consinfo_limit, CONSINFO_LIMIT)
ZYL_THREADCTL_FIELD(small_other_next, SMALL_OTHER_NEXT)
ZYL_THREADCTL_FIELD(small_other_base, SMALL_OTHER_BASE)
ZYL_THREADCTL_FIELD(lock_link, LOCK_LINK)
ZYL_THREADCTL_FIELD(gc_request_args, GC_REQUEST_ARG1)
ZYL_THREADCTL_FIELD(gc_request_code, GC_REQUEST_CODE)
ZYL_THREADCTL_FIELD(gcstate, GCSTATE)
ZYL_THREADCTL_FIELD(call_scratch, CALL_SCRATCH)
ZYL_THREADCTL_FIELD(trap_context, TRAP_CONTEXT)
ZYL_THREADCTL_FIELD(errno_location, ERRNO_LOCATION)
ZYL_THREADCTL_FIELD(mv_slots, MV_SLOTS)
ZYL_THREADCTL_FIELD(signal_poll_address, SIGNAL_POLL_ADDRESS)
ZYL_THREADCTL_FIELD(signal_debug_entry, SIGNAL_DEBUG_ENTRY)
ZYL_THREADCTL_FIELD(stack_scan_fp, STACK_SCAN_FP)
ZYL_THREADCTL_FIELD(walk_error, WALK_ERROR)
ZYL_THREADCTL_FIELD(fpu_save_area, FPU_SAVE_AREA)
ZYL_THREADCTL_FIELD(immigrant_p, IMMIGRANT_P)
ZYL_THREADCTL_FIELD(kill_requested, KILL_REQUESTED)
ZYL_THREADCTL_FIELD(test_result, TEST_RESULT)
ZYL_THREADCTL_FIELD(event_watch_count, EVENT_WATCH_COUNT)
ZYL_THREADCTL_FIELD(event_watch_list, EVENT_WATCH_LIST)
ZYL_THREADCTL_FIELD(socket_event_aux, SOCKET_EVENT_AUX)
ZYL_THREADCTL_FIELD(socket_event_count, SOCKET_EVENT_COUNT)
ZYL_THREADCTL_FIELD(socket_event_list, SOCKET_EVENT_LIST)
ZYL_THREADCTL_FIELD(thread_handle, THREAD_HANDLE)
ZYL_THREADCTL_FIELD(interrupted_for_gc, INTERRUPTED_FOR_GC)
ZYL_THREADCTL_FIELD(lockid, LOCKID)
ZYL_THREADCTL_FIELD(gclockid, GCLOCKID)
ZYL_THREADCTL_FIELD(io_wait_marker, IO_WAIT_MARKER)
ZYL_THREADCTL_FIELD(callback_block, CALLBACK_BLOCK)
ZYL_THREADCTL_FIELD(callback_index, CALLBACK_INDEX)
ZYL_THREADCTL_FIELD(signal_poll_word, SIGNAL_POLL_WORD)
ZYL_THREADCTL_FIELD(profile_data, PROFILE_DATA)
#undef ZYL_THREADCTL_FIELD
static_assert(THREADCTL_GC_REQUEST_ARG2_OFFSET == THREADCTL_GC_REQUEST_ARG1_OFFSET + 8);
static_assert(THREADCTL_WALK_ERROR_FUNCTION_OFFSET == THREADCTL_WALK_ERROR_OFFSET + 8);
static_assert(THREADCTL_WALK_ERROR_NUMBER_OFFSET == THREADCTL_WALK_ERROR_OFFSET + 16);
static_assert(THREADCTL_SLOT_OFFSET(35) == THREADCTL_PROFILE_FLAGS_OFFSET);
static_assert(THREADCTL_SLOT_OFFSET(5) == THREADCTL_FASL_OPERAND_STACK_OFFSET);

// Thread run states (`run_state`).
enum : int64_t {
  RUN_STATE_FREE = -1,
  RUN_STATE_RUNNING = 0,
  RUN_STATE_IMMIGRANT_REGISTERED = 4,
  RUN_STATE_IMMIGRANT_OUTSIDE = 5,
  RUN_STATE_START_REQUESTED = 6,
  RUN_STATE_GATE_WAIT = 8,
  RUN_STATE_IO_WAIT = 9,
  RUN_STATE_ALLOCATED = 11,
  RUN_STATE_KILLED = 13,
};

// Heap states (`gcstate`).
enum : int64_t {
  GCSTATE_LISPING = 0,
  GCSTATE_FOREIGN = 1,
  GCSTATE_BLOCKING_GC = 2,
  GCSTATE_BLOCKED_BY_GC = 3,
  GCSTATE_BESIDE_GC = 4,
};

inline threadctl* threadctl_from_block(uint64_t block) {
  return reinterpret_cast<threadctl*>(block - THREAD_BLOCK_FROM_RECORD);
}
inline uint64_t thread_block_of(const threadctl* r) {
  return reinterpret_cast<uint64_t>(r) + THREAD_BLOCK_FROM_RECORD;
}
inline lisp_obj thread_object_of(const threadctl* r) {
  return reinterpret_cast<uint64_t>(r) + THREAD_OBJECT_FROM_RECORD;
}
inline threadctl* threadctl_from_object(lisp_obj thread) {
  return reinterpret_cast<threadctl*>(thread - THREAD_OBJECT_FROM_RECORD);
}
inline thread_control_block* control_block_of(threadctl* r) {
  return reinterpret_cast<thread_control_block*>(reinterpret_cast<char*>(r) -
                                                 THREADCTL_RECORD_IN_ALLOCATION);
}
inline lisp_obj& threadctl_slot(threadctl* r, unsigned k) {
  return reinterpret_cast<lisp_obj*>(reinterpret_cast<char*>(r) + THREADCTL_SLOT_OFFSET(0))[k];
}
