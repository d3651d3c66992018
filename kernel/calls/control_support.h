// Helpers shared by the C++ halves of the control-transfer entries (values,
// bindings, throws): word access, the values vector constructor and the
// fatal stop for broken invariants.
//
// Calling context: make_mv_vector *may allocate*; everything else allocates
// nothing.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "threadctl_offsets.h"

namespace control {

inline uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
inline uint64_t& tb_word(uint64_t tb, uint64_t offset) { return word(tb + offset); }

// Slot k of a values vector (type 0x82, short); its slot count.
inline lisp_obj& mv_slot(lisp_obj v, uint64_t k) { return lisp::object_words(v)[1 + k]; }
inline uint64_t mv_slots(lisp_obj v) { return lisp::header_count(lisp::object_words(v)[0]); }
bool mv_vector_p(lisp_obj v);

// May allocate. A values vector of `slots` slots: slot 0 fixnum 0, the rest
// nil, never tenured (prefix flag 2).
lisp_obj make_mv_vector(uint64_t tb, uint64_t slots, lisp_obj nil);

// Ends the process with a message: a control invariant is broken and going
// on would corrupt the heap or resume a frame that is gone.
[[noreturn]] void control_fatal(const char* message);

}  // namespace control
