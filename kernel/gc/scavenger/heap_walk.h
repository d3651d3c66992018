// The order in which every heap walker visits the heap: the selected old
// areas in chain order (each one's cons pages from the page below its end
// down to its cons frontier, conses upward to the fill word; then its other
// objects back to back), then the allocation half of new space (cons pages
// from the top down, conses downward from the used end; then the other
// objects from GsNewOther1 to the bump pointer, each behind its prefix,
// holes stepped over).
//
// Invariants:
// - A zero-size object or hole (or a hole not a multiple of 16 long) ends
//   its range, reported as a bad size; a walk never loops.
// - A new-space cons page is walked only when its header is sane (first
//   cons above the page, fill inside it); a page still owned by a thread is
//   walked up to that thread's next free cons.
// - `which`: 0 no area; -2 the open areas (from GsOpenOldAreaFence on); -1
//   the closed areas only, and then no new space either; anything else all.
// Calling context: world stopped, one walk at a time.
#pragma once
#include <cstdint>

#include "gs_area.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/threads/thread_registry.h"

namespace heapwalk {

using gsw::area_at;
using gsw::kPage;
using gsw::P;
using gsw::W;

// The end of a new-space cons page's used conses.
inline uint64_t cons_end(uint64_t page) { return thread_page_conslimit(page); }

// Old-layout objects from start to end; fn(header). Stops at size 0,
// answering false (a bad size); true when the range was walked.
template <class Fn>
bool old_others(uint64_t start, uint64_t end, bool nil_ends, uint64_t nil, Fn&& fn) {
  for (uint64_t q = start; q < end;) {
    if (nil_ends && W(q) == nil) return true;
    uint64_t units = ausize_other(P(q));
    if (units == 0) return false;
    fn(q);
    q += units * 16;
  }
  return true;
}

// New-space-layout objects (16-byte prefix each) from start to end. Stops
// at an object of size 0 or a hole whose size is 0 or not a multiple of 16,
// answering false; true when the range was walked.
template <class Fn>
bool new_others(uint64_t start, uint64_t end, Fn&& fn) {
  for (uint64_t q = start; q < end;) {
    if ((W(q + 8) & kFlagsMask) == kFlagsHole) {
      if (W(q) == 0 || W(q) % 16 != 0) return false;
      q += W(q);
      continue;
    }
    uint64_t units = ausize_other(P(q + 16));
    if (units == 0) return false;
    fn(q + 16);
    q += 16 + units * 16;
  }
  return true;
}

struct walk_callbacks {
  // Each may be left empty; called with the current area (0: new space)
  // and cons page as the walk goes.
  void (*area)(uint64_t area, int phase, void* cx) = nullptr;
  void (*cons)(uint64_t cons, uint64_t page, uint64_t area, void* cx) = nullptr;
  void (*other)(uint64_t header, uint64_t area, void* cx) = nullptr;
  void* cx = nullptr;
};

inline void walk_old_area(uint64_t a, bool cons_end_word6, const walk_callbacks& cb) {
  gs_area& area = area_at(a);
  if (cb.cons) {
    for (uint64_t page = area.end - kPage; page >= area.cons_frontier && page < area.end; page -= kPage) {
      uint64_t fill = W(page + (cons_end_word6 ? CONS_PAGE_FENCE_FILL_OFFSET : CONS_PAGE_FILL_OFFSET));
      for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < fill; c += 16) cb.cons(c, page, a, cb.cx);
    }
  }
  if (cb.other) old_others(area.first_other, area.fill, false, 0, [&](uint64_t h) { cb.other(h, a, cb.cx); });
}

inline void walk_new_space(const walk_callbacks& cb) {
  if (cb.area) cb.area(0, 2, cb.cx);
  if (cb.cons) {
    uint64_t end = GsNewAllocationArea[kNewAreaEnd];
    uint64_t frontier = GsNewAllocationArea[kNewAreaConsFrontier];
    for (uint64_t page = end - kPage; page >= frontier && page < end; page -= kPage) {
      uint64_t first = W(page + CONS_PAGE_FIRST_OFFSET);
      if (first <= page || W(page + CONS_PAGE_FILL_OFFSET) > page + kPage) continue;
      for (uint64_t c = cons_end(page); c >= first + 16;) {
        c -= 16;
        cb.cons(c, page, 0, cb.cx);
      }
    }
  }
  if (cb.other) new_others(GsNewOther1, gs_bump_cell(), [&](uint64_t h) { cb.other(h, 0, cb.cx); });
  if (cb.area) cb.area(0, 3, cb.cx);
}

inline void walk_heap(int64_t which, bool with_new, bool cons_end_word6, const walk_callbacks& cb) {
  if (which != 0) {
    uint64_t from = which == -2 ? GsOpenOldAreaFence : GsOldAreas;
    for (uint64_t a = from; a != 0; a = area_at(a).next) {
      if (which == -1 && a == GsOpenOldAreaFence) break;
      if (cb.area) cb.area(a, 0, cb.cx);
      walk_old_area(a, cons_end_word6, cb);
      if (cb.area) cb.area(a, 1, cb.cx);
    }
    if (which == -1) return;
  }
  if (with_new) walk_new_space(cb);
}

}  // namespace heapwalk
