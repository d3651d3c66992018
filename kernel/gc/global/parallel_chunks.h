// Work of one collector phase split into numbered chunks for the workers,
// and the split of an area's others into chunks at object starts.
//
// Invariants:
// - ggc_run_chunks runs every chunk in [0, n) exactly once and returns after
//   all have finished. Participants claim chunk numbers in increasing order,
//   so a chunk may wait for lower-numbered chunks (the slide does): each of
//   those is already claimed by a participant that is running it.
// - With no worker running (or no packet to be had) the coordinator runs
//   the chunks itself in order, so the results never depend on the number
//   of participants as long as each chunk's result depends only on its own
//   input and on finished lower-numbered chunks.
// - ggc_others_splits returns object starts s0 = first other < s1 <= ... <=
//   sN = fill, one per `ggc_chunk_bytes` of the area, read from the area's
//   page map, which must describe the area.
// Calling context: the gc controller inside a stopped world; the chunk
// bodies on the controller and the workers.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "gs_area.h"

extern "C" {
// Bytes of an area's others per chunk (tests lower it to split small heaps).
extern uint64_t ggc_chunk_bytes;
// Cons pages per chunk.
extern uint64_t ggc_chunk_pages;
}

// The others' chunk size in use: whole pages, at least one.
inline uint64_t ggc_chunk_step() {
  uint64_t b = ggc_chunk_bytes & ~uint64_t(GS_PAGE_BYTES - 1);
  return b ? b : GS_PAGE_BYTES;
}

using ggc_chunk_fn = void (*)(uint64_t chunk, void* cx);
void ggc_run_chunks(uint64_t n, ggc_chunk_fn fn, void* cx);

std::vector<uint64_t> ggc_others_splits(const gs_area& g);
// True for a general vector at `h` larger than two chunks: its reference
// words [*from, *to) are split among chunks of their own.
bool ggc_large_vector_slots(uint64_t h, uint64_t* from, uint64_t* to);
// Set by a compacting adjust pass for each open area with others: the new
// addresses of its chunks' first objects and its new fill (object starts of
// the slid area, whose page map is stale until rebuilt).
extern std::vector<std::pair<uint64_t, std::vector<uint64_t>>> ggc_slid_splits;

// Waits until `flag` is set (release-stored by another participant).
void ggc_wait_flag(const uint8_t& flag);
void ggc_set_flag(uint8_t& flag);
