// First touches of the pages a cons frontier hands out, made in batches.
// A frontier moves down one 8 KB page at a time through memory that may
// never have been touched (grown heap, new space that hiding kept unused);
// touching it page by page takes two faults per page, each an exception
// round trip. The page that opens a 64 KB chunk makes the chunk's part of
// its region present at once instead.
//
// Invariants:
// - Only presence changes: the contents of every byte stay as they are,
//   whether the memory was touched before or not, and whoever else writes
//   it meanwhile.
// - Only [floor, top) of the caller's region is named, which lies in
//   committed heap memory; a failure (an older host without the request)
//   leaves the pages to fault one by one, as before.
// - A chunk of the Lisp heap made present is remembered and not asked for
//   again (new space's frontier starts from the same top at every flip)
//   until the break gives it back (gs_prefault_forget). A chunk remembered
//   wrongly only costs its faults.
// Any thread; no lock.
#pragma once
#include <cstdint>

extern "C" {
// `page` was just taken from a frontier moving down through [floor, top).
void gs_prefault_frontier_page(uint64_t page, uint64_t floor, uint64_t top);
// [lo, hi) of the Lisp heap was given back by the break.
void gs_prefault_forget(uint64_t lo, uint64_t hi);
}
