// Old-space allocation and code vectors: other_from_old over the area
// chain, code vectors (plain, unlinked, isolated, in new or old space), the
// chain of new-space code vectors, carving children from a holder's parents
// and the page-map corrections these placements need.
// Every function that takes a thread block *may allocate*.
#pragma once
#include <cstdint>

#include "kernel/alloc/rooting.h"
#include "lisp_object.h"

// May allocate. Header address of `size` bytes of old space (not written);
// when no area has room, new space with stamp 0. In code-vector mode
// (`code_units` not 0) the fallback writes header 0x77 and that length word,
// links the vector and asks for collections (at most a few; then the storage
// error is reported) until it is old; `slot` is the rooted word that holds
// it meanwhile. Returns 0 for a size no allocator takes.
uint64_t other_from_old(uint64_t thread_block, uint64_t size, uint64_t code_units = 0,
                        const rooted* slot = nullptr);

// Pushes a new-space code vector on the chain (compare-and-swap).
lisp_obj link_code_vector(lisp_obj v);

// May allocate. new_code_vector(length [, mode, holder]) as slot 81 does;
// `mode` nil for the one-argument form. Modes 1 and 2 need the holder, mode 2
// a scratch word too.
lisp_obj gs_new_code_vector(uint64_t thread_block, lisp_obj length, lisp_obj mode,
                            const rooted* holder = nullptr, const rooted* scratch = nullptr);
lisp_obj gs_new_isolated_code_vector(uint64_t thread_block, uint64_t length, uint16_t flags);
// `scratch`: a rooted word the old-space fallback may use.
lisp_obj gs_new_isolated_old_code_vector(uint64_t thread_block, uint64_t length,
                                         const rooted& holder, const rooted& scratch);
lisp_obj gs_new_old_code_vector(uint64_t thread_block, uint64_t length, bool code_mode,
                                const rooted& scratch);
// May allocate. A long string (0x75) of the characters of `text`.
lisp_obj gs_lisp_string(uint64_t thread_block, const char* text);
lisp_obj gs_carve_new_code_vector(uint64_t thread_block, uint64_t length, const rooted& holder);
lisp_obj gs_carve_old_code_vector(uint64_t thread_block, uint64_t length, const rooted& holder);

// The old area holding x (nil below the first); caches it in the holder.
lisp_obj find_ocode_area(lisp_obj x, lisp_obj holder);
lisp_obj adjust_old_pagemap_entry(lisp_obj child, lisp_obj holder);
lisp_obj adjust_new_pagemap_entry(lisp_obj x);
