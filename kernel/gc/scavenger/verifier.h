// The reference verifier and the heap verifier.
//
// r_verify_gen classifies one word: 0 bad heap reference, 1 tag 9 but not
// nil, 2 a tag no reference uses, 3 outside every known place, 4 immediate,
// 5 valid outside the heap, 6 nil, t or the unbound marker, 7 a valid cons,
// 9 a valid other object, 10 a registered lispstatic object. 4 and above are
// acceptable. `current` checks against the allocation half (outside
// collections), 0 against the from-space of the scavenge in progress.
//
// gs_verify_heap checks the whole heap with the world stopped: every root and
// heap slot verifies at 4 or above; page maps are exact; an old slot holding
// a new-space or lispstatic reference has its card bit; area and new-space
// counts add up; no forwarding mark is left; the code-vector chain count is
// right; failing_retaddr is 0. The first breach is fatal, naming it. It
// pre-links the stacks it scans itself. It is kernel-internal.
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
int r_verify_gen(uint64_t* slot, int skip_old, int current, int sift);
int r_verify(uint64_t* slot, int skip_old, int current);
int verify_slot(uint64_t* slot, int skip_old, int current);
int value_verify(lisp_obj ref, int mode);
uint64_t verified_funcall(uint64_t* slot, int skip_old, void (*proc)(uint64_t*));
void gsgc_validate_slot_gen(uint64_t* slot, int sift);
void gsgc_validate_slot(uint64_t* slot);
int r_verify_old_cons(uint64_t address, uint64_t area);
int r_verify_new_cons(uint64_t address, int current);
int stack_allocated_p(uint64_t address);

// The whole-heap check; `when` names the moment in the fatal message.
void gs_verify_heap(const char* when);

extern uint64_t zero_bad_pointers, bad_pointers_zeroed, dump_stack, inside_ggc_sift;
}
