// raise_internal_error: the C++ side of the internal-error raise. A body
// behind the runtime-entry adapter calls the internal-error function (the
// function of the symbol in global cell nil - 0x39) through the
// native-callable entry, which keeps the heap with the thread, and gets its
// value back. Flag t for the continuable codes, else nil.
#include <cstdint>

#include "global_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/calls/native_entry.h"
#include "runtime_entry.h"

lisp_obj raise_internal_error(uint64_t /*thread_block*/, InternalError code,
                              std::initializer_list<lisp_obj> data) {
  lisp_obj nil = globs[1];
  lisp_obj args[8];
  uint64_t n = 0;
  args[n++] = lisp::make_fixnum(int(code));
  args[n++] = internal_error_continuable(code) ? nil - GC_T_SYMBOL_REF : nil;
  for (lisp_obj d : data) {
    if (n < 8) args[n++] = d;
  }
  return zyl_call_lisp(lisp::global_cell(nil, GC_INTERNAL_ERROR_SYMBOL), n, args, nullptr);
}
