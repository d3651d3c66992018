// Native-callable entries that run one Lisp function held in a global cell:
// get_frame_descriptor (the frame-descriptor maker) and heap_release_error.
// Each goes through zyl_call_lisp, which takes the heap back when the
// calling thread had released it and releases it again afterwards, and
// returns the function's first value to the native caller.
#include <cstdint>

#include "global_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/calls/native_entry.h"

extern "C" {

uint64_t get_frame_descriptor(uint64_t a, uint64_t b) {
  lisp_obj nil = globs[1];
  lisp_obj args[3] = {a, b, nil};
  return zyl_call_lisp(lisp::global_cell(nil, GC_FRAME_DESCRIPTOR_MAKER), 3, args, nullptr);
}

uint64_t heap_release_error(uint64_t x) {
  lisp_obj nil = globs[1];
  lisp_obj args[1] = {x};
  return zyl_call_lisp(lisp::global_cell(nil, GC_HEAP_RELEASE_ERROR_FUNCTION), 1, args, nullptr);
}

}  // extern "C"
