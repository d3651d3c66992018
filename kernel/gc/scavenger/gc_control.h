// The collector's parameters and statistics as Lisp sees them: the control
// vector of twenty words, the -fg letters of GsCtlFlags, allocation counts,
// the area map, storage-type codes, per-type counts and the statistics
// summary.
//
// Invariants:
// - GsWriteCtl never stores a value the collector cannot work with: the
//   quantum is at least two pages (an even number of them), the spread at
//   least 1, the stamp and the tenure limit within 16 bits, the percentages
//   within 0..99, the free-space minimums not negative.
// - A write of word 12 that names another fence than the present one only
//   records it; the caller requests a scavenge that applies it with the
//   world stopped (GsWriteCtl's result says so).
// - The fillers write only into the words they are given; the entries check
//   that a caller's vector is a 64-bit vector (type 0xf0 or 0xf1) long
//   enough first.
// Calling context: any Lisp thread, the world running; the walks
// (GsCurAlloc, GsBuildMap, gcs_type_counts) read counters the collector
// changes only with the world stopped.
#pragma once
#include <cstdint>

extern "C" {
inline constexpr uint64_t kControlWords = 20;
inline constexpr uint64_t kMapHeaderWords = 20, kMapAreaWords = 10;
inline constexpr uint64_t kTypeCountWords = 256;

void gsgc_flag_init(const char* letters);
uint64_t GsPercentParam(int64_t value);
void GsReadCtl(uint64_t* data);
// 1 when the write asked for a fence move that a scavenge must apply.
int GsWriteCtl(const int64_t* data);
void GsCurAlloc(uint64_t* counts);
void GsReportAlloc(uint64_t* counts, int total);
// The words GsBuildMap writes: 20 + 10 per old area.
uint64_t GsMapWords(void);
void GsBuildMap(uint64_t* data, int full);
// The storage-type code of a value, as a fixnum.
uint64_t gsgc_pointer_storage_type(uint64_t value);
int gcstatsummary(uint64_t* out);
// Adds per-type counts and byte sizes (256 words each) for the objects the
// selector chooses; 0, or -1 for a selector this kernel cannot serve.
int gcs_type_counts(uint64_t* counts, uint64_t* sizes, int64_t selector);

extern uint64_t global_gc_count;
}
