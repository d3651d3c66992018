// The support-trace request, its driver and its result (support_trace.h).
#include "kernel/gc/global/support_trace.h"

#include <atomic>

#include "global_table.h"
#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/global/support_trace_search.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

namespace {

// Element count of a long general vector, or -1 when v is not one.
int64_t long_vector_length(lisp_obj v) {
  if (!otherp(v)) return -1;
  uint64_t* w = object_words(v);
  if (header_type(w[0]) != TYPE_LONG_GENERAL_VECTOR) return -1;
  return int64_t(w[1]) >> 3;
}

lisp_obj element(lisp_obj v, uint64_t i) { return object_words(v)[2 + i]; }

bool table_marker(lisp_obj nil, lisp_obj e) {
  return e == global_cell(nil, GC_EMPTY_MARKER) || e == global_cell(nil, GC_DELETED_MARKER);
}

}  // namespace

extern "C" {

int tether_request_ok(lisp_obj request) {
  if (long_vector_length(request) < 6) return 0;
  lisp_obj holder = element(request, 0), index = element(request, 1);
  int64_t holder_length = long_vector_length(holder);
  if (holder_length < 0 || long_vector_length(element(request, 2)) < 8) return 0;
  if (tag_of(index) == TAG_NIL) return 1;
  return fixnump(index) && fixnum_value(index) >= 0 && fixnum_value(index) < holder_length;
}

int64_t set_tether_ctl(lisp_obj request) {
  if (!tether_request_ok(request)) return -1;
  uint64_t expected = 0;
  return std::atomic_ref<uint64_t>(tether_ctl).compare_exchange_strong(expected, request) ? 1 : 0;
}

lisp_obj tether_bp(void) { return nilval; }

void record_tether(lisp_obj request) {
  // Elements can have changed since the request was installed.
  if (!tether_request_ok(request)) return;
  const lisp_obj nil = nilval;
  lisp_obj holder = element(request, 0), index = element(request, 1), result = element(request, 2);
  lisp_obj packages = element(request, 3), excluded = element(request, 4);
  uint64_t length = uint64_t(long_vector_length(result));
  uint64_t* R = object_words(result);
  R[2] = nil;
  // The target: the index given, else the first element that is no table marker.
  int64_t holder_length = long_vector_length(holder);
  int64_t at = index == nil ? -1 : fixnum_value(index);
  for (int64_t i = 0; at < 0 && i < holder_length; ++i)
    if (!table_marker(nil, element(holder, uint64_t(i)))) at = i;

  // The whole of old space is opened for the trace: the bitmap covers it.
  const uint64_t fence = GsOpenOldAreaFence;
  const uint64_t saved_fence = ggc_fence, saved_end = ggc_new_end;
  GsOpenOldAreaFence = GsOldAreas;
  setGsNewFrom();
  // No visited set (inside a collection, or no memory for it): no search.
  bool bitmap = at >= 0 && ggc_mark_bitmap == nullptr && ggc_setup_bitmap();
  if (bitmap) {
    ggc_new_end = GsNewTop;
    tether_trace T{R, length, holder, uint64_t(at), element(holder, uint64_t(at)), excluded, nil,
                   global_cell(nil, GC_T)};
    tether_premark_packages(packages, nil);
    tether_build_from_roots(T, packages, fence);
    ggc_remove_bitmap();
    // The tail after the path (from word 1 when there is none) is nil.
    uint64_t used = fixnump(R[2]) && fixnum_value(R[2]) >= 8 ? uint64_t(fixnum_value(R[2])) : 1;
    if (used == 1) R[2] = nil;
    for (uint64_t k = used; k < length; ++k) R[2 + k] = nil;
    // A result in an open old area: the cards of its used words are roots,
    // so the next scavenge sees the new-space objects the path names.
    uint64_t r = object_start(result);
    if (used > 1 && fence != 0 && r >= fence && r < GsNewFence)
      for (uint64_t a = uint64_t(&R[2 + used - 1]); a >= uint64_t(&R[2]); a -= 800) noteroot(P(a));
  }
  clear_lispstatic_marks();
  ggc_fence = saved_fence;
  ggc_new_end = saved_end;
  GsOpenOldAreaFence = fence;
}

void serve_tether_request(void) {
  std::atomic_ref<uint64_t> ctl(tether_ctl);
  uint64_t request = ctl.load();
  if (request != 0) record_tether(request);
  ctl.store(0);
}
}
