// The heap-shaping requests the gc controller serves with the world stopped:
// the sift (code 5), the pack (code 4) and the resize (code 6).
//
// Sift: the other objects of the highest open areas of each kind (0 conses
// and others, 1 code vectors) are copied into free room at the fill of the
// lowest open areas of that kind; each source is overwritten by a filler of
// its exact size (a byte vector for kind 0, a 64-bit vector of type 0x6c for
// kind 1) whose first data word is the distance to the copy; then every
// reference and code address in the system is forwarded.
// Invariants after a sift, per kind with anything moved: every object of
// ggcs_low_area below ggcs_low_break and every object of a later area of the
// kind is a filler; a code address (return address, function entry) into a
// moved code vector, in either kind of area, is forwarded with it; the
// start-up symbol table pointer is refreshed from its global cell.
//
// Pack: new space emptied; the last old area dropped when empty, or its
// unused pages squeezed out with its objects and cons pages moved down;
// new space shrunk to what it needs; free zylmalloc memory decommitted.
//
// Calling context: world stopped, gc controller thread (or the requesting
// thread where no controller runs); no worker takes part.
#pragma once
#include <cstdint>

extern "C" {
extern uint64_t ggcs_low_area[2], ggcs_low_break[2];
extern uint64_t ggcp_oldp_shift, ggcp_oldo_shift;

// This area or the next one of `kind` along the chain (0 when none).
uint64_t find_area_not_before(uint64_t area, uint64_t kind);
// This area or the previous one of `kind` (0 when none).
uint64_t find_area_not_after(uint64_t area, uint64_t kind);

void ggc_sift(void);
void ggcs_adj_slot(uint64_t* slot);
void ggcs_adj_retaddr(uint64_t* slot);
void adj_slot_bpt(int code);
void adj_retaddr_bpt(int code);

// 0 after packing; 1 when memory lies above new space, so only free
// zylmalloc memory was decommitted.
int32_t ggc_pack(uint64_t keep);
void gc_resize(uint64_t other_bytes, uint64_t code_bytes);

// The same, as the gc controller's hooks.
int32_t ggc_pack_controller_entry(uint64_t keep);
void ggc_sift_controller_entry(void);
void gc_resize_controller_entry(uint64_t other_bytes, uint64_t code_bytes);
}
