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
// A gc_info of n table words (zeroed) and the nine raw fields.
lisp_obj gs_new_gc_info(uint64_t thread_block, uint64_t n, const uint64_t fields[9]);
