// Compaction of the open old areas around the adjust pass, and the rebuilds
// every global collection ends with.
//
// Order in a compacting collection: the cons-cell swap (live conses from the
// far end of the open cons space into dead cells at its near end, a
// forwarding word left in each source car), the others' compaction floors,
// the hole statistics, the page plan, the adjust pass (which slides the
// others and adds each page's displacement to the conses it holds), then the
// page moves. In every collection: the root set and the page
// maps of the old areas are rebuilt from the heap, so they equal independent
// rebuilds. The hole statistics and the rebuilds run in chunks on the
// workers (parallel_chunks.h); their results do not depend on the split.
// Invariants after a compacting collection: every cons below a page's fill is
// live, every other object below an open area's fill is live, and each
// area's free count is its cons frontier minus its fill minus withheld bytes.
// Calling context: world stopped, gc controller thread (chunk bodies on the
// workers).
#pragma once
#include <cstdint>

extern "C" {
extern uint64_t ggc_conses_moved, rootcount;
void ggc_pass_cons_slots(void);
void ggc_pass_breakothers_newstyle(void);
uint64_t ggc_pass_record_hole_count(void);  // dead bytes of the open areas' others
// The page plan: each non-empty cons page of the highest open areas gets the
// displacement to a free page slot above the others of a lower area.
void ggc_pass_pages(void);
void ggc_pass_compact_pages(void);
void ggc_pass_newrootset(void);
void ggc_pass_newpagemap(void);
// Both rebuilds in one parallel walk: the old areas split into chunks at
// object starts (from the page maps, or for areas just slid, from the
// adjust pass); same root bits, count and page maps as the two passes.
void ggc_pass_rebuild_rootset_and_pagemaps(void);
void ggc_build_area_pagemap(uint64_t base, int new_space, uint64_t others_start, uint64_t others_end,
                            uint64_t first_cons_page, uint64_t area_end);
uint64_t ggc_pass_merge_empties(void);
void ggc_get_hole_count(uint64_t* counts, uint64_t* bytes);
}
