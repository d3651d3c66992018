// The scavenger's own globals (cycle, copying, tenuring, space policy), under
// the names images, Lisp code and debuggers know them by; the allocator's
// share is in gs_globals.h. Written only while the world is stopped, on the
// collecting thread, unless a comment says otherwise; policy settings are
// also written by Lisp through the control vector between collections.
#pragma once
#include <cstdint>

#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/startup/zylmalloc.h"  // zylmalloc_frees

// newspace_prefix word 1: bits 0-15 generation stamp, 16-31 flags.
enum : uint64_t {
  kPrefixStampMask = 0xffff,
  kFlagForwarded = uint64_t{1} << 16,
  kFlagNeverTenure = uint64_t{2} << 16,
  kFlagWeak = uint64_t{4} << 16,
  kFlagFinalization = uint64_t{8} << 16,
  kFlagWeakKeys = uint64_t{0x10} << 16,
  kFlagsMask = uint64_t{0xffff} << 16,
  kFlagsHole = uint64_t{0xffff} << 16,
};

// GsCtlFlags bits (letters of -fg).
enum : uint64_t {
  kCtlBreakStart = 0x1,
  kCtlBreakEnd = 0x2,
  kCtlProgress = 0x4,        // p
  kCtlStats = 0x8,           // s
  kCtlAdvanceStamp = 0x10,
  kCtlGlobalNext = 0x20,
  kCtlForceGlobal = 0x100,   // g
  kCtlHide = 0x200,          // c
  kCtlVerbose = 0x400,       // v
  kCtlDumpOnError = 0x800,   // D
  kCtlPostGcSignal = 0x2000,
};

extern "C" {
// Cycle (requests and report).
extern uint64_t GsInGlobalGc;
extern uint32_t ScavengeCt, ScavengeSelect;
extern uint64_t scavenge_start_time, global_start_time, GsUT;
extern double prev_run_time, prev_gc_time;
extern uint64_t prev_gc_time_nat, GsFminor, GsFmajor, gspid;
extern uint64_t gcutime[8];
extern uint64_t AllocToDate[4];
extern uint64_t GsFailedSbrk, GsFailedHlimit;
extern uint64_t tether_ctl, precise_r_verify;
extern uint64_t GsCtlFlags;

// Copying and tenuring.
extern int64_t GsTenureLimit;
extern uint64_t GsGenSpread;
extern uint64_t old_copy, new_copy;
// Bytes copied by every pass of every collection so far (new_copy counts
// only the last pass of a collection).
extern uint64_t gs_bytes_copied;
extern uint64_t GsOtherTenuresWaiting, GsCodeTenuresWaiting, GsConsTenuresWaiting;
extern uint64_t GsCCPCons, GsCCICons, GsCCOther, GsCCPQueue;
extern uint64_t GSTCACons, GSTCPCons, GSTCICons;
extern uint64_t GsTenureCatchupConsArea, GsTenureCatchupConsPage, GsTenureCatchupConsItem;
extern uint64_t GsScanHist1, GsScanHist2, GsScanHist3;
extern uint64_t checking_boe_slot;
extern uint64_t GsWeakChain, GsFinlzChain, GsCodeTree, GsCVC_tail;
// The from-space of the scavenge in progress, as a pseudo area.
extern gs_area GsNewFromArea;
extern uint64_t GsNewFrom_other1, GsNewFromEnd;

// Space policy.
extern uint64_t GsMinFreeNewPercent, GsExpFreeNewPercent, GsExpFreeOldPercent;
extern uint64_t GsMinFreeNewOther, GsMinFreeNewPageSpace, GsNewQuantum;
extern uint64_t GsMinFreeOldOther, GsMinFreeOldCode, GsOldCodeReq;
extern uint64_t GsNewExpansion, GsOldExpansion, GsNewShrinkage, GsOldShrinkage;
extern uint64_t GsAgingArea, GsAgingAreaSize, GsOldAreaType, GsRecentTenures;
extern uint64_t GsOldBitMapSize, GsPMVO, GsPMS, GsPMPfx;
extern uint64_t zyl_lispstatic_state[4];
// The address a pending image write asks to be visited as a root slot
// (defined with the stop-the-world controller).
extern char* smp_dumplisp_hpiheader;
}
