// The object constructors C++ code shares (each *may allocate*; arguments
// that are Lisp references come rooted).
#pragma once
#include <cstdint>

#include "kernel/alloc/rooting.h"
#include "lisp_object.h"

// A symbol named by the rooted name, with that hash (a fixnum); its two-slot
// value vector is made first and held in `scratch` across the symbol's
// allocation.
lisp_obj gs_new_symbol(uint64_t thread_block, const rooted& name, lisp_obj hash,
                       const rooted& scratch);
// A function object with n nil constants and that kind byte.
lisp_obj gs_new_function(uint64_t thread_block, uint64_t n, uint8_t kind);
// The macro function object of the rooted function: a closure flagged as
// a macro over it; the closure template it ends in is marked as one.
lisp_obj gs_macro_function(uint64_t thread_block, const rooted& function);
// A gc_info of n table words (zeroed) and the nine raw fields.
lisp_obj gs_new_gc_info(uint64_t thread_block, uint64_t n, const uint64_t fields[9]);

// The words of a symbol (word 0 its header), from its tagged reference.
inline uint64_t* symbol_words(lisp_obj s) {
  return reinterpret_cast<uint64_t*>((s & ~uint64_t{15}) - 0x10);
}
