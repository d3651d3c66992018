// The global collection driver: one collection of the open old areas and
// new space with the world stopped, on the gc controller thread (or on the
// requesting thread where no controller runs).
//
// Phases, in order: a scavenge of new space; the mark (workers); the
// sysvector chain cut and the weak vectors cleaned; the recovery estimate;
// when it reaches the compaction threshold (rsgc_monitor word 3): the
// cons-cell swap, the shift map, the compaction floors, the hole statistics,
// the page plan,
// the adjust pass with the slide (workers), the page moves;
// always: old-space allocation restarted at the first open area, root set
// and page maps rebuilt, empty neighbours merged, the bitmap and overflow
// packets released; then the final scavenge.
// Invariants: collections and rs_stop_gc_threads are serialised; with no
// bitmap to be had the failed growth is noted and the collection finishes as
// a plain scavenge; with the verifier on, the mark bitmap equals the dormant
// marker's rebuild.
#pragma once
#include <cstdint>

extern "C" {
extern uint64_t global_gc_count, mark_pass_count, ggc_pause_count, ggc_total_pause_ms, ggc_max_pause_ms;
extern int64_t ggc_last_estimate;
extern uint64_t ggc_last_compacted;
// Milliseconds of the last collection's phases: first scavenge, mark, weak
// vectors and estimate, compaction (swap, shift map, adjust and slide),
// rebuilds, final scavenge.
extern double ggc_phase_ms[6];
// Milliseconds inside compaction: cons-cell swap; hole statistics, shift
// map and page plan; adjust and slide; page moves (timed in the rebuilds).
extern double ggc_compaction_ms[4];
// CPU milliseconds of the thread that ran the last collection: its serial
// part (the workers' share is not in it).
extern double ggc_controller_cpu_ms;

void global_gc(uint64_t request);
void global_gc_controller_entry(int flag);
void rs_global_gc(uint64_t request);
uint64_t sum_old_free(void);
void init_ggc_monitor(void);
void report_ggc_stats(uint64_t* out);
void start_timing_gc(void);
void end_timing_gc(void);
}
