// The procedure walkers of the heap: plain procedures (and a data word)
// called for every cons, other object or reference slot, in the order of
// heap_walk.h; the single-object scanners the stack and global walks
// borrow; every root and heap slot at once (gsgc_scan_all_slots).
// Calling context: world stopped, one walk at a time (the walk's
// procedures and history live in globals).
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
using gsgc_slot_proc = void (*)(uint64_t* slot);
using gsgc_range_proc = void (*)(uint64_t* first, uint64_t count, gsgc_slot_proc slot);
using gsgc_cons_proc = void (*)(uint64_t cons, uint64_t* walk_record);
using gsgc_other_proc = void (*)(uint64_t header, uint64_t* data, int flag);
using gsgc_area_proc = void (*)(uint64_t area, uint64_t data, int phase);

// which: 0 none, -2 open areas, -1 closed areas (then no new space), else
// all. The walk record handed to the cons procedure: current cons page,
// current area (0 in new space), the cons data word. Phases of the area
// procedure: 0/1 before/after an old area, 2/3 before/after new space.
void gsgc_scan_all_general(gsgc_cons_proc cons, uint64_t cons_data, gsgc_other_proc other, uint64_t other_data,
                           gsgc_area_proc area, uint64_t area_data, int64_t which, int with_new, int cons_end);
void gsgc_scan_all(gsgc_cons_proc cons, uint64_t cons_data, gsgc_other_proc other, uint64_t other_data,
                   int64_t which, int with_new, int cons_end);
// Layout mode 0: objects back to back; 1: new-space prefixes, holes
// skipped; 2: back to back, ending at a word equal to nil.
void gsgc_scan_others(uint64_t start, uint64_t end, int mode, gsgc_other_proc other, uint64_t data, int flag);
// One object's reference words; with the weak flag a weak long vector
// keeps its live elements, has unverifiable ones set to nil and loses its
// weak mark.
void gsgc_scan_other_slots(uint64_t header, gsgc_slot_proc retaddr, gsgc_slot_proc slot, gsgc_range_proc range,
                           int weak);
void gsgc_scan_all_slots(gsgc_slot_proc slot, gsgc_slot_proc retaddr, int verify);
void gsgc_sas_cons(uint64_t cons, uint64_t* walk_record);
void gsgc_sas_other(uint64_t header, uint64_t* data, int flag);
void gsgc_sas_slots(uint64_t* first, uint64_t count, gsgc_slot_proc slot);
void gsgc_scan_other_object(uint64_t header, gsgc_slot_proc slot, gsgc_slot_proc retaddr);
uint64_t scan_lifo_object_return_size(uint64_t header, gsgc_slot_proc slot, gsgc_slot_proc retaddr);
// The first non-zero proc(header) over new space's other objects, or 0.
uint64_t gsgc_scan_stacks(uint64_t (*proc)(uint64_t header));
uint64_t gsscan_cons_end(uint64_t page);
uint64_t c_funcall_proc_addr(uint64_t (*proc)(uint64_t), uint64_t argument);

extern gsgc_slot_proc gsgc_sas_slotproc, gsgc_sas_retproc;
extern uint64_t GsScanHist_gsa_1, GsScanHist_gsa_2, GsScanHist_gsa_3;
}
