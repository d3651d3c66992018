// The adjust pass of a compacting global collection: the shift map that
// gives every address of an open old area its slide (the dead bytes of its
// area's others region below it), one rule that rewrites a slot, and the
// passes that rewrite every reference in the system and slide each open
// area's live other objects down inside their area.
//
// Phases, in order (after the mark, the cons-cell swap and the shift map):
//   1. off-heap, on the coordinator alone: stacks (precise words, return
//      addresses and verified conservative words), global cells, thread
//      records and binding stacks, static functions, external slots;
//   2. in-heap, one task per area (closed, open, new space), on the workers
//      or inline: every slot of every (live) object and cons rewritten; an
//      open area's live others are then copied to their address minus slide.
// Invariants: a slot's new value depends only on its old value, the map and
// bitmap (read-only here) and the forwarding words of moved conses (written
// before the pass); cons pages never move during the pass; only the thread
// that owns an area moves its objects; cons words are read and written
// through atomic views, as any thread may follow a forwarding word.
#pragma once
#include <cstdint>

extern "C" {
extern uint64_t* ggc_shiftmap;
extern uint64_t ggc_shiftmap_last;
extern uint64_t ggc_cons_move_low, ggc_cons_move_high;

void ggc_build_shiftmap(void);
void ggc_release_shiftmap(void);
uint64_t ggc_adj_compute_other_slide_from_bitmarks(uint64_t address);
// The slot rule: the value a slot holding `v` must hold after compaction.
uint64_t ggc_adjusted_value(uint64_t v);
void ggc_adj_slot(uint64_t* slot);
void ggc_adj_retaddr(uint64_t* slot);
void rsggc_pass_adjust(void);
}
