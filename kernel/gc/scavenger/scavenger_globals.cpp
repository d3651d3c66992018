// Definitions of the scavenger's globals (scavenger_globals.h), with the
// defaults of a cold build.
#include "kernel/gc/scavenger/scavenger_globals.h"

extern "C" {
uint64_t GsInGlobalGc = 0;
uint32_t ScavengeCt = 0, ScavengeSelect = 31;
uint64_t scavenge_start_time = 0, global_start_time = 0, GsUT = 0;
double prev_run_time = 0, prev_gc_time = 0;
uint64_t prev_gc_time_nat = 0, GsFminor = 0, GsFmajor = 0, gspid = 0;
uint64_t gcutime[8] = {};
uint64_t AllocToDate[4] = {};
uint64_t GsFailedSbrk = 0, GsFailedHlimit = 0;
// While precise_r_verify is nonzero, scan_stacks checks conservative stack words before visiting
// them; zero selects the late scan, which passes them unverified.
uint64_t tether_ctl = 0, precise_r_verify = 1;
uint64_t GsCtlFlags = 0;

int64_t GsTenureLimit = 0;
uint64_t GsGenSpread = 1;
uint64_t old_copy = 0, new_copy = 0;
uint64_t gs_bytes_copied = 0;
// The cons count is in conses, the others in bytes: 508 waiting conses round up to two 8192-byte
// pages.
uint64_t GsOtherTenuresWaiting = 0, GsCodeTenuresWaiting = 0, GsConsTenuresWaiting = 0;
uint64_t GsCCPCons = 0, GsCCICons = 0, GsCCOther = 0, GsCCPQueue = ~uint64_t{0};
uint64_t GSTCACons = 0, GSTCPCons = 0, GSTCICons = 0;
uint64_t GsTenureCatchupConsArea = 0, GsTenureCatchupConsPage = 0, GsTenureCatchupConsItem = 0;
uint64_t GsScanHist1 = 0, GsScanHist2 = 0, GsScanHist3 = 0;
uint64_t checking_boe_slot = 0;
uint64_t GsWeakChain = 0, GsFinlzChain = 0, GsCodeTree = 0, GsCVC_tail = 0;
gs_area GsNewFromArea = {};
uint64_t GsNewFrom_other1 = 0, GsNewFromEnd = 0;

// Percentages must stay below 100, since 100 minus each is a divisor: at 25, 7500000 bytes used
// and needed call for 10000000.
uint64_t GsMinFreeNewPercent = 25, GsExpFreeNewPercent = 35, GsExpFreeOldPercent = 35;
// Growth rounds up to whole quanta, so zero would divide by zero; 0x40001 becomes 0x80000.
uint64_t GsMinFreeNewOther = 0x20000, GsMinFreeNewPageSpace = 0x20000, GsNewQuantum = 0x40000;
uint64_t GsMinFreeOldOther = 0, GsMinFreeOldCode = 0, GsOldCodeReq = 0;
// An expansion request survives a flip that cannot grow yet and is cleared once growth succeeds.
uint64_t GsNewExpansion = 0, GsOldExpansion = 0, GsNewShrinkage = 0, GsOldShrinkage = 0;
uint64_t GsAgingArea = 0, GsAgingAreaSize = 0, GsOldAreaType = 0, GsRecentTenures = 0;
uint64_t GsOldBitMapSize = 0, GsPMVO = 0, GsPMS = 0, GsPMPfx = 0;
uint64_t zyl_lispstatic_state[4] = {};
}
