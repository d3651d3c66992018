// One visit of the reference words and code addresses of one object, for
// the global collector's rewriting passes (adjust, sift, pack): reference
// words by the type table, a symbol's value word, a function's or closure's
// entry word through the code-address procedure, a registered sysvector's
// words by its own count.
// Invariant: each reference word and code address of the object is visited
// exactly once.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "type_table.h"

template <class Slot, class Retaddr>
inline void ggc_visit_object_slots(uint64_t* h, Slot slot, Retaddr retaddr) {
  using namespace lisp;
  const type_info& ti = type_info_of(header_type(h[0]));
  switch (ti.refs) {
    case ref_rule::none: return;
    case ref_rule::symbol:
      slot(&h[1]);
      for (uint64_t k = 3; k < 8; ++k) slot(&h[k]);
      return;
    case ref_rule::sysvector:
      if (h[1] == make_fixnum(1))
        for (uint64_t k = 0; k < (h[2] >> 3); ++k) slot(&h[4 + k]);
      return;
    case ref_rule::function:
    case ref_rule::closure: retaddr(&h[1]); [[fallthrough]];
    default: {
      reference_words r = reference_words_of(h);
      for (uint64_t k = 0; k < r.count; ++k) slot(&h[r.first + k]);
    }
  }
}
