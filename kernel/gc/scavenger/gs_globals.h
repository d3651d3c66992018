// The collector's globals that allocation reads and writes, under the
// collector's names. Defined in gs_globals.cpp; the scavenger adds its own
// beside them.
//
// Writers:
// - set-up and world-stopped collector phases: every global here, plain stores;
// - allocating threads: the cons frontier (GsNewAllocationArea word 4), each
//   area's free count and fill pointer, GsCVC_head and GsCVC_count, always by
//   compare-and-swap (through std::atomic_ref);
// - the space profiler: pageallochook, at any time (read once per crossing).
#pragma once
#include <cstdint>

#include "gs_area.h"

// GsNewAllocationArea words.
enum : unsigned { kNewAreaStart = 0, kNewAreaEnd = 1, kNewAreaConsFrontier = 4 };
constexpr unsigned kGenConsPages = 26;

using page_alloc_hook = void (*)(uint64_t kind, uint64_t bytes);

extern "C" {
// Old areas.
extern uint64_t GsOldAreas, GsLastOldArea, GsOldAreaCt, GsOpenOldAreaFence;
extern uint64_t GsOldSmallOtherArea, GsOldBigOtherArea, GsOldCodeArea;
extern uint64_t GsOldPageArea, GsOldConsPage;
extern uint64_t GsSeparateCodeVectors;

// New space: [GsNewFence, GsNewTop), two halves of GsNewSemiSize bytes.
extern uint64_t GsNewAllocationArea[NEW_AREA_WORDS];
extern uint64_t GsNewSemiSize, GsNewScavengeToArea, GsNewAreaEnd;
extern uint64_t GsNewFence, GsNewFenceLV, GsNewTop, GsNewTopLV;
extern uint64_t GsNewReserve, GsNewHidden, GsNewOther1, GsNewPagemap;
extern uint64_t xxGsAllocConsPage;
extern uint64_t GsGenConsPage[kGenConsPages];

// Chains of new-space objects the scavenger must find.
extern uint64_t GsCVC_head, GsCVC_count, GsSVC_head, GsSVC_tail, GsSVV_head;

// Collections and failed heap growth.
extern uint64_t GsSeqNo, InScavenge;
extern uint64_t GsLastFailedSbrk_GsSeqNo, GsLastFailedSbrk_need, GsLastFailedSbrk_oldreq,
    GsLastFailedSbrk_bmap, GsLastFailedSbrk_sbrkamt, GsLastFailedSbrk_hlimit,
    GsLastFailedSbrk_failcode;

extern page_alloc_hook pageallochook;

// Page maps and areas (world stopped or single-threaded set-up).
void GsInitPagemap(uint64_t map, uint64_t count, uint64_t start, uint64_t first);
void GsOldAreaSetsize(uint64_t area, uint64_t size);
void GsOldAreaSetup(uint64_t area, uint64_t size, uint64_t kind);
// The allocation half [start, start + semi): page map, bump pointer, budget,
// cons frontier, chains, and the top page as the first survivor cons page.
void GsNewAreaSetup(uint64_t start, uint64_t semi);

// Any thread: budget and cons pages by compare-and-swap.
int request_newspace(uint64_t bytes);     // 1, or 0 leaving the budget alone
uint64_t page_from_new(uint64_t kind);    // an 8 KB page below the frontier, or 0
uint64_t conspage_from_new(void);         // page_from_new(0) as a cons page, or 0
}

// The global cells of allocation, as atomic views (raw words, never roots).
int64_t& gs_budget_cell();
uint64_t& gs_bump_cell();
uint64_t gs_generation_stamp();
