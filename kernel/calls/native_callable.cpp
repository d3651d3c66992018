// Native-callable entries that run one Lisp function held in a global cell:
// get_frame_descriptor (the frame-descriptor maker), heap_release_error and
// internal_lisp_format (the printer kernel code uses for Lisp objects).
// Each goes through zyl_call_lisp, which takes the heap back when the
// calling thread had released it and releases it again afterwards, and
// returns the function's first value to the native caller.
#include <cstdint>

#include "global_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/calls/native_entry.h"

namespace {
constexpr unsigned kLispPrinterFunction = 0x2c9;
}  // namespace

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

__attribute__((visibility("default"))) uint64_t internal_lisp_format(uint64_t object) {
  lisp_obj nil = globs[1];
  lisp_obj args[2] = {nil - GC_T_SYMBOL_REF, object};
  return zyl_call_lisp(*reinterpret_cast<lisp_obj*>(nil - kLispPrinterFunction), 2, args, nullptr);
}

}  // extern "C"
