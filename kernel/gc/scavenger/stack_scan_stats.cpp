// Stack-scan statistics (stack_scan_stats.h).
#include "kernel/gc/scavenger/stack_scan_stats.h"

#include <cstdio>

#include "kernel/os/kernel_messages.h"

extern "C" {
// Keeps running totals over stack scans and prints them. A report folds the counts of one scan
// into the totals first, then prints that scan's line and the cumulative lines, so the totals
// shown include it. The additions are plain, not atomic, so calls must not overlap.
uint64_t gcss_total_scans = 0, gcss_total_frames = 0, gcss_total_noinfo_frames = 0,
         gcss_total_fd_frames = 0, gcss_total_ir_argct_frames = 0, gcss_total_ir_other_frames = 0,
         gcss_total_nocp_frames = 0;

uint64_t dbh_cpdata_zero(void) { return ++gcss_total_nocp_frames; }

void report_gcss(uint64_t noinfo, uint64_t fdesc, uint64_t withinfo, uint64_t imprecise,
                 uint64_t argct, uint64_t other) {
  auto ll = [](uint64_t v) { return static_cast<long long>(v); };
  zylprintf("stack scan: %lld frames. %lld no info, (%lld fdesc frames)", ll(noinfo + withinfo),
            ll(noinfo), ll(fdesc));
  gcss_total_scans += 1;
  gcss_total_frames += noinfo + withinfo;
  gcss_total_noinfo_frames += noinfo;
  gcss_total_fd_frames += fdesc;
  // argct and other reach the totals only inside this branch; with imprecise 0 they are dropped.
  if (imprecise != 0) {
    zylprintf(" %lld imprecise:", ll(imprecise));
    if (argct != 0) {
      zylprintf("%s%lld argct", " ", ll(argct));
      gcss_total_ir_argct_frames += argct;
    }
    if (other != 0) {
      zylprintf("%s%lld ???", argct != 0 ? ", " : " ", ll(other));
      gcss_total_ir_other_frames += other;
    }
  }
  uint64_t ir = gcss_total_ir_other_frames + gcss_total_ir_argct_frames;
  zylprintf("\n");
  zylprintf("cumulative: scans=%lld, frames=%lld (fd=%lld)", ll(gcss_total_scans),
            ll(gcss_total_frames), ll(gcss_total_fd_frames));
  // With argct 2, other 1, no-info 3 and no-cp 4 in the totals this prints imprecise=10 and
  // ircode=3.
  zylprintf(" imprecise=%lld, (no-info=%lld, ircode=%lld, no-cp=%lld)\n",
            ll(ir + gcss_total_noinfo_frames + gcss_total_nocp_frames), ll(gcss_total_noinfo_frames),
            ll(ir), ll(gcss_total_nocp_frames));
  std::fflush(stdout);
}
}
