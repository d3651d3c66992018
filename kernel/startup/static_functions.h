// The kernel's static runtime function objects (static_functions.cpp):
// function objects in the kernel's data for runtime functions the Lisp
// world calls as ordinary functions, published in global cells.
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
// Objects with an entry address (all six in this kernel).
uint64_t rs_count_runsys_names(void);
// The saved vector (cell nil - 0x811 as saved) against the kernel's table:
// the common distance by which the objects moved, -1 when they moved by
// different distances, -2 when the saved vector is too short, -3 when it
// is too long. addresses and distances receive up to 50 entries.
int64_t rs_determine_runsys_relocation(lisp_obj saved_vector, uint64_t* addresses,
                                       int64_t* distances);
// On the first thread, heap released: fills the objects, their cells, the
// vector in cell nil - 0x811 and the static-function range. May allocate.
lisp_obj link_rs_names(void);
}
