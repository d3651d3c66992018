// The state walkers of roots and heap: one mapscan_state holds the
// callbacks, the walk position and the relocation ranges
// (include/mapscan_state.h). Each walker reports every reference slot it
// covers once to the state's slot callback, every raw code address (return
// addresses, functions' and closures' entry words) to its return-address
// callback, and each object to its cons or other-object callback first.
// Calling context: world stopped, one walk at a time.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "mapscan_state.h"

extern "C" {
// Objects.
void mapscan_cons_slots(mapscan_state* s, uint64_t cons);
void mapscan_other_slots(mapscan_state* s, uint64_t header);
void mapscan_other_object(mapscan_state* s, uint64_t header);
uint64_t mapscan_lifo_other_return_size(mapscan_state* s, uint64_t header);
void mapscan_nonheap_slots(void);
void mapscan_verified_slotproc_funcall(mapscan_state* s, uint64_t* slot, int flag);
void c_slotproc_funcall_pscanner_addr(mapscan_state* s, uint64_t* slot);
void c_retproc_funcall_pscanner_addr(mapscan_state* s, uint64_t* slot);

// The heap: `which` as the procedure walkers take it (0 none, -2 open
// areas, -1 closed areas and no new space, else all).
void mapscan_heap(mapscan_state* s, int64_t which, int with_new, int cons_end);
void mapscan_old_areas(mapscan_state* s, uint64_t first, uint64_t end, int cons_end);
void mapscan_old_area_others(mapscan_state* s, uint64_t start, uint64_t end);
void mapscan_new_area_others(mapscan_state* s);

// Stacks (threads stopped in native code); 0 or the first bad frame.
uint64_t mapscan_stackspace(uint64_t thread_block, mapscan_state* s, uint64_t newest, uint64_t unused4,
                            uint64_t unused5, int verify);
uint64_t rs_mapscan_stackspace(uint64_t thread_block, mapscan_state* s, int verify);
void mapscan_stacks(mapscan_state* s, uint64_t ignored, int verify);

// Global cells, thread records, binding stacks.
void gc_mapscan_bindvec(lisp_obj vector, mapscan_state* s, uint64_t top);
void gc_mapscan_thread_registry(mapscan_state* s);
void mapscan_global_table_slots(mapscan_state* s);
void mapscan_global_slots(mapscan_state* s);

// Everything: heap, stacks (mode 1 unverified, 2 verified, else none),
// global slots, external slots.
void mapscan_all_slots(mapscan_state* s, int stack_mode);
void mapscan_rms(mapscan_state* s);

// Relocation callbacks (mapscan_relocation.cpp).
void mapscan_rms_slotproc(mapscan_state* s, uint64_t* slot);
void mapscan_rms_retproc(mapscan_state* s, uint64_t* slot);
void mapscan_relocate_runsys(uint64_t* slot, uint64_t value, const uint64_t* table);
// Resets a symbol value vector to its first element; other objects stay.
void mapscan_rms_otherproc(mapscan_state* s, uint64_t header, mapscan_state* same);
// The relocation walk over every slot (no stacks): a value strictly inside
// [pure low, pure high) moves by the pure distance, inside the heap range by
// distance, inside the static range by the static-function record (none
// when null). A range given as [-1, 0) never applies.
void gc_relocate_memory_section(uint64_t pure_low, uint64_t pure_high, int64_t pure_distance, uint64_t heap_low,
                                uint64_t heap_high, int64_t distance, uint64_t static_low, uint64_t static_high,
                                uint64_t* static_record);
// Prepares the calling thread for a relocation walk, then mapscan_rms.
void mapscan_rms_preinit(mapscan_state* s);
void mapscan_rms_preinit2(mapscan_state* s);
}
