// The space policy beside the scavenge cycle: how big new and old space are,
// when they grow, move, shrink or hide part of the allocation half, where the
// fence between closed and open old areas lies, and pinning in new space.
//
// Phases, each pass of a scavenge (world stopped, collecting thread):
//   1. pre_adjust_areas: a pending growth in place (the allocation half is
//      the lower one and the break is at GsNewTop), or new space moved above
//      a break that grew past it (all of present new space becomes an aging
//      area), or a pending shrink; else the plain flip.
//   2. the copy.
//   3. post_adjust_areas: the aging area becomes an old area, or the shrink
//      is given back; the new-space fence follows.
//   4. gsgc_short_space: reveals or hides part of the budget, decides the
//      growth the next pass or scavenge makes, may turn old growth into a
//      global collection (letter g), and says whether another pass runs.
// Invariants: an aging area exists only between 1 and 3 of one pass; a
// failed growth leaves the layout of a plain flip and is reported by
// GsExit; growth is rounded to GsNewQuantum (at least two pages).
// Lisp threads call panify, unpanify, the fullness and getOpenOldFence at any
// time; setOpenOldFence runs only with the world stopped (a control write
// asks for a scavenge that applies it).
#pragma once
#include <cstdint>

extern "C" {
// The heap break as the policy grows it; tests put a failing one in.
extern uint64_t (*gs_policy_sbrk)(int64_t delta);

uint64_t GsNewspaceFullness(void);
// t (cell nil-0x29) or nil.
uint64_t GsgcPanify(uint64_t ref);
uint64_t GsgcUnpanify(uint64_t ref);
// World stopped.
void setOpenOldFence(int64_t n);
uint64_t getOpenOldFence(void);
// A fence index a control write asked for, applied by the next scavenge
// (gs_apply_pending_fence, world stopped); -1 as the index when none.
void gs_request_open_fence(int64_t n);
int gs_open_fence_pending(void);
void gs_apply_pending_fence(void);
// The global collection of a scavenge whose flags ask for one; weak until
// the global collector is linked: clears the request and scavenges.
void global_gc(uint64_t request);
}
