// Bodies of the collector's runtime entries (gc_entries.S). Each stores a
// request in the thread block, asks for the collection and reports a failed
// heap growth to Lisp; none keeps a Lisp reference across the request.
#include "global_table.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/verifier.h"
#include "runtime_entry.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

extern "C" __attribute__((weak)) void gs_failed_sbrk_error_rs(uint64_t need, uint64_t oldreq,
                                                               uint64_t bmap, uint64_t sbrkamt,
                                                               uint64_t hlimit, uint64_t failcode);

namespace {

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

}  // namespace

extern "C" void gs_entry_request(uint64_t tb, uint64_t code, uint64_t a1, uint64_t a2) {
  word(tb + THREAD_BLOCK_GC_REQUEST_ARG1_OFFSET) = a1;
  word(tb + THREAD_BLOCK_GC_REQUEST_ARG2_OFFSET) = a2;
  word(tb + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET) = code;
  smp_request_gc_op(tb);
  if (GsSeqNo == GsLastFailedSbrk_GsSeqNo && gs_failed_sbrk_error_rs != nullptr)
    gs_failed_sbrk_error_rs(GsLastFailedSbrk_need, GsLastFailedSbrk_oldreq, GsLastFailedSbrk_bmap,
                            GsLastFailedSbrk_sbrkamt, GsLastFailedSbrk_hlimit,
                            GsLastFailedSbrk_failcode);
}

namespace {
// A fixnum or a one-digit bignum as a signed 64-bit integer.
int64_t integer_arg(lisp_obj v) {
  if (fixnump(v)) return fixnum_value(v);
  if (otherp(v) && header_type(object_words(v)[0]) == TYPE_BIGNUM) {
    uint64_t* w = object_words(v);
    uint64_t digits = header_field16(w[0]);
    uint64_t magnitude = uint32_t(w[1]) | (digits > 1 ? uint64_t(uint32_t(w[1] >> 32)) << 32 : 0);
    return header_flags(w[0]) & BIGNUM_NEGATIVE ? -int64_t(magnitude) : int64_t(magnitude);
  }
  return 0;
}

}  // namespace

extern "C" {

// gc(flag): nil a scavenge, anything else a global collection; no values.
lisp_obj gc_entry_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj flag = f->nargs() > 0 ? f->arg(0) : nil;
  gs_entry_request(tb, flag == nil ? 2 : 3, 0, 0);
  set_values(f, {}, nil);
  return nil;
}

// pack_heap(op, a, b): 0 pack (returns the request's result, argument 2),
// 1 sift, 2 resize; any other op returns nil at once.
lisp_obj pack_heap_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj op = f->nargs() > 0 ? f->arg(0) : nil;
  int64_t a = f->nargs() > 1 ? integer_arg(f->arg(1)) : 0;
  int64_t b = f->nargs() > 2 ? integer_arg(f->arg(2)) : 0;
  if (op == make_fixnum(0)) {
    gs_entry_request(tb, 4, uint64_t(a), uint64_t(b));
    return make_fixnum(int64_t(word(tb + THREAD_BLOCK_GC_REQUEST_ARG2_OFFSET)));
  }
  if (op == make_fixnum(1) || op == make_fixnum(2)) {
    gs_entry_request(tb, op == make_fixnum(1) ? 5 : 6, uint64_t(a), uint64_t(b));
    return global_cell(nil, GC_T);
  }
  return nil;
}

// user_verify(ref): t when the value verifies as a good reference.
lisp_obj user_verify_body(entry_frame* f, uint64_t, lisp_obj nil) {
  lisp_obj v = f->nargs() > 0 ? f->arg(0) : nil;
  return value_verify(v, 0) >= 4 ? global_cell(nil, GC_T) : nil;
}
}
