// Simple vectors of every element representation and the generic element
// access through array headers.
#pragma once
#include <cstdint>

#include "kernel/alloc/rooting.h"
#include "lisp_object.h"

// May allocate. make_svector(length, initial, type, init-p, where): where
// nil new space, fixnum 0 lispstatic space, anything else old space.
// Elements of reference types in a vector that may be old are stored
// through the store barrier.
lisp_obj gs_make_svector(uint64_t thread_block, lisp_obj length, const rooted& initial,
                         lisp_obj type, bool init_p, lisp_obj where);
// The same without an initial element: reference elements are nil.
lisp_obj gs_make_svector(uint64_t thread_block, lisp_obj length, lisp_obj type, lisp_obj where);
// Writes an array header of the seven make_array_header arguments (the
// first pushed first) into the six words of a new 48-byte object.
extern "C" void fill_array_header(uint64_t* words, const lisp_obj a[7], lisp_obj nil);
