// The report of a collection that could not grow the heap: the six recorded
// values, converted, go to the Lisp storage-error function (the function of
// the symbol in global cell nil - 0x419), whose result is returned. The
// allocator then tries again; the Lisp function normally leaves by a
// non-local exit.
//
// need and sbrkamt are byte counts within the heap reservation and always
// fit a fixnum here; a count that did not would be passed as the largest
// fixnum (boxing it would allocate while the other value waits unrooted).
#include "global_table.h"
#include "kernel/calls/native_entry.h"
#include "lisp_object.h"

using namespace lisp;

namespace {
lisp_obj count_value(uint64_t v) {
  return make_fixnum(v <= uint64_t(MOST_POSITIVE_FIXNUM) ? int64_t(v) : MOST_POSITIVE_FIXNUM);
}
}  // namespace

extern "C" {

lisp_obj gs_failed_sbrk_error_rs(uint64_t need, uint64_t oldreq, uint64_t bmap, uint64_t sbrkamt,
                                 uint64_t hlimit, uint64_t failcode) {
  lisp_obj nil = globs[1];
  lisp_obj sym = global_cell(nil, GC_STORAGE_ERROR_FUNCTION);
  if ((sym & 0xf) != 0xb) return nil;
  lisp_obj args[6] = {count_value(need),
                      make_fixnum(oldreq ? 1 : 0),
                      make_fixnum(int64_t(bmap) >> 3),
                      count_value(sbrkamt),
                      hlimit ? lisp_obj(hlimit) : nil,
                      make_fixnum(int64_t(failcode))};
  return zyl_call_lisp(sym, 6, args, nullptr);
}

// Native-callable: the same six values from native code.
lisp_obj GsFailedSbrkError(uint64_t need, uint64_t oldreq, uint64_t bmap, uint64_t sbrkamt,
                           uint64_t hlimit, uint64_t failcode) {
  return gs_failed_sbrk_error_rs(need, oldreq, bmap, sbrkamt, hlimit, failcode);
}

}  // extern "C"
