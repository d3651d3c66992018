// The support trace's depth-first path search from one root, and the state
// one trace shares between its searches (support_trace.h).
//
// Invariants:
// - An object is entered at most once per trace (its mark bit or lispstatic
//   mark), except as the exempt first object of a search with a root id.
// - Objects that cannot be marked are leaves unless they are the root, so no
//   cycle loops; the search never recurses.
// - The result vector's words are read and written only below its length;
//   pushing a step past it reports overflow and leaves word 0 alone.
// - Slots followed: the slot order of each type, then the words the mark
//   follows that the order leaves out, never a word outside the object.
// Calling context: the collecting thread, world stopped, inside
// record_tether (bitmap set up over [first old area, top of new space)).
#pragma once
#include <cstdint>

#include "gs_area.h"
#include "lisp_object.h"

struct tether_trace {
  uint64_t* result;   // words of the result vector: word k at result[2 + k]
  uint64_t length;    // its element count (8 or more)
  lisp_obj holder;
  uint64_t index;     // the target's index in the holder
  lisp_obj target;
  lisp_obj excluded;  // nil for none
  lisp_obj nil, t;
  // Stack searches: the frame being scanned, the thread record, and what
  // the last search that found a path saw there.
  uint64_t frame = 0, thread_record = 0;
  int64_t found = 0;  // a count once a stack search found a path
  bool overflow = false;
};

// Word k of the result.
inline uint64_t& tether_word(tether_trace& T, uint64_t k) { return T.result[2 + k]; }

// The protocol of support_trace.h: count, 0 for none, negative for overflow.
int64_t tether_build_one(tether_trace& T, lisp_obj root_id, lisp_obj start);
// A value read from a slot known to hold a Lisp value: searched from only
// when it names a cons or object of the heap range.
int64_t tether_build_one_if_markable(tether_trace& T, lisp_obj root_id, lisp_obj value);
// A stack word that may or may not be a reference: searched from only when
// it names an object start (old areas, the new-space half in use,
// lispstatic space).
int64_t tether_build_one_conservative(tether_trace& T, lisp_obj root_id, uint64_t word);
// The words of an object allocated on a stack, each as a root (-8); on a
// path, words 5 to 7 name the object's type, size and the word's index.
int64_t tether_build_from_dynamic_object(tether_trace& T, uint64_t header);

// Marks (premarks) the object; true when its mark was clear before.
bool tether_premark_dispatch_object(lisp_obj object);
// Whether a word of `type` has a row in the slot order (roots of the
// closed-area walk).
bool tether_has_slot_order(uint8_t type);
// The reference to the object whose header is at `header`, tagged by its type.
lisp_obj tether_tagged(uint64_t header);
// Premarks the bitmap's pending tail check: true when `a` lies in the range.
bool tether_in_range(uint64_t a);
bool tether_marked(uint64_t a);

// The root walk and, after an overflow with no path, the rescan; the
// packages list and the first open old area as it stood before the trace
// (0: none was open). Word 0 of the result is the outcome.
void tether_build_from_roots(tether_trace& T, lisp_obj packages, uint64_t open_fence);
// The roots the closed-area walk takes from an old area (its objects with a
// slot order, then its conses); the walk ends at a corrupt object.
uint64_t tether_area_root_count(const gs_area& area);
// Premarks each package of the list and the symbols of its tables (words
// 7 and 8): no path runs through them; each is tried as a root instead.
void tether_premark_packages(lisp_obj packages, lisp_obj nil);
