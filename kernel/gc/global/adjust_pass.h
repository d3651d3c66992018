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
//   2. in-heap, in chunks on the workers or inline: each area's others
//      split at object starts (parallel_chunks.h), a large vector's slots in
//      chunks of their own, runs of cons pages, new space: every slot of
//      every (live) object and cons rewritten in place; nothing moves;
//   3. the slides, one per chunk of an open area's others: its runs of live
//      granules copied down to their address minus slide, once the lower
//      chunks whose objects lie where they go have moved theirs.
// Invariants: a slot's new value depends only on its old value, the map and
// bitmap (read-only here) and the forwarding words of moved conses (written
// before the pass); cons pages never move during the pass; a chunk's slide
// writes only where its own objects or those of finished lower chunks lay,
// so the heap after the pass is the same for any number of workers; cons
// words are read and written through atomic views, as any thread may follow
// a forwarding word.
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
