// Stack-scan statistics for debugging: the running totals the stack walkers
// add to and the report printed on request. Counters only ever grow; the
// report adds its arguments to them before printing the totals.
// Calling context: the collecting thread (walkers), or a debugger by name.
#pragma once
#include <cstdint>

extern "C" {
extern uint64_t gcss_total_scans, gcss_total_frames, gcss_total_noinfo_frames,
    gcss_total_fd_frames, gcss_total_ir_argct_frames, gcss_total_ir_other_frames,
    gcss_total_nocp_frames;
// A frame whose function has no code-pointer data; returns the new count.
uint64_t dbh_cpdata_zero(void);
void report_gcss(uint64_t noinfo, uint64_t fdesc, uint64_t withinfo, uint64_t imprecise,
                 uint64_t argct, uint64_t other);
}
