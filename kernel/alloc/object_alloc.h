// What the constructors share: an object of a checked size in new space (or
// the internal error that refuses it), and the count arguments they read.
// Every function here *may allocate*.
#pragma once
#include <cstdint>

#include "kernel/alloc/new_space.h"
#include "runtime_entry.h"

// The header words of a new object of `size` bytes (prefix written with
// `flags`), or null when the size is refused (internal error 56 raised, its
// value in *result).
uint64_t* gs_object(uint64_t thread_block, uint64_t size, uint16_t flags, lisp_obj* result);

// A count argument: a fixnum (else internal error 16), not negative (else
// 13). Returns false with the error's value in *result.
bool gs_count_argument(uint64_t thread_block, lisp_obj arg, uint64_t* n, lisp_obj* result);

// base + n * unit as a checked size (internal error 56 when it wraps).
bool gs_sized(uint64_t thread_block, uint64_t base, uint64_t n, uint64_t unit, uint64_t* size,
              lisp_obj* result);

inline lisp_obj other_reference(uint64_t* words) {
  return reinterpret_cast<uint64_t>(words) + 0x12;
}

// May allocate. A bignum of d digits (sign 0, count d, digits unwritten), or
// the value of internal error 35 when d exceeds 65535 (no object is made).
lisp_obj gs_newbignum(uint64_t thread_block, uint64_t digits);
// May allocate. Boxing of raw words.
lisp_obj gs_box_signed(uint64_t thread_block, int64_t v);
lisp_obj gs_box_unsigned(uint64_t thread_block, uint64_t v);
