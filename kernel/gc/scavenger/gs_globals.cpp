// Definitions of the collector globals allocation shares (gs_globals.h) and
// the views of the three allocation cells of the global table. Nothing here
// is initialised beyond zero: GsInit or a test world sets them.
#include "kernel/gc/scavenger/gs_globals.h"

#include "global_table.h"

extern "C" {
uint64_t GsOldAreas = 0, GsLastOldArea = 0, GsOldAreaCt = 0, GsOpenOldAreaFence = 0;
uint64_t GsOldSmallOtherArea = 0, GsOldBigOtherArea = 0, GsOldCodeArea = 0;
uint64_t GsOldPageArea = 0, GsOldConsPage = 0;
uint64_t GsSeparateCodeVectors = 1;

uint64_t GsNewAllocationArea[NEW_AREA_WORDS] = {};
uint64_t GsNewSemiSize = 0, GsNewScavengeToArea = 0, GsNewAreaEnd = 0;
uint64_t GsNewFence = 0, GsNewFenceLV = 0, GsNewTop = 0, GsNewTopLV = 0;
uint64_t GsNewReserve = 0, GsNewHidden = 0, GsNewOther1 = 0, GsNewPagemap = 0;
uint64_t xxGsAllocConsPage = 0;
uint64_t GsGenConsPage[kGenConsPages] = {};

uint64_t GsCVC_head = 0, GsCVC_count = 0, GsSVC_head = 0, GsSVC_tail = 0, GsSVV_head = 0;

uint64_t GsSeqNo = 0, InScavenge = 0;
uint64_t GsLastFailedSbrk_GsSeqNo = ~uint64_t{0}, GsLastFailedSbrk_need = 0,
         GsLastFailedSbrk_oldreq = 0, GsLastFailedSbrk_bmap = 0, GsLastFailedSbrk_sbrkamt = 0,
         GsLastFailedSbrk_hlimit = 0, GsLastFailedSbrk_failcode = 0;

page_alloc_hook pageallochook = nullptr;
}

int64_t& gs_budget_cell() {
  return *reinterpret_cast<int64_t*>(globs[1] - GC_NEW_SPACE_BUDGET);
}
uint64_t& gs_bump_cell() { return *reinterpret_cast<uint64_t*>(globs[1] - GC_NEW_SPACE_BUMP); }
uint64_t gs_generation_stamp() {
  return *reinterpret_cast<const uint64_t*>(globs[1] - GC_GENERATION_STAMP);
}
