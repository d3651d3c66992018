// Bodies of the runtime entries through which Lisp tunes and observes the
// collector (gc_control_entries.S): the control vector, allocation totals,
// the area map, pinning, storage types and per-type counts. Each runs on the
// calling thread with the heap kept; only gsgc_control (a fence move) and
// gsgc_build_map (a new vector) may collect, and neither holds a reference
// across that.
#include "global_table.h"
#include "kernel/alloc/vectors.h"
#include "kernel/gc/scavenger/gc_control.h"
#include "kernel/gc/scavenger/space_policy.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

extern "C" void gs_entry_request(uint64_t tb, uint64_t code, uint64_t a1, uint64_t a2);

namespace {

lisp_obj arg_or(entry_frame* f, size_t i, lisp_obj nil) { return f->nargs() > i ? f->arg(i) : nil; }

// The data words of a 64-bit vector (type 0xf0 or 0xf1) of at least `n`
// words, or null: the fillers write raw words.
uint64_t* words64(lisp_obj v, uint64_t n) {
  if (!otherp(v)) return nullptr;
  uint64_t* w = object_words(v);
  uint8_t type = header_type(w[0]);
  if (type != TYPE_LONG_UB64_VECTOR && type != TYPE_LONG_SB64_VECTOR) return nullptr;
  if (!fixnump(w[1]) || vector_length(w) < n) return nullptr;
  return &w[2];
}

}  // namespace

extern "C" {

// gsgc_control(write): nil reads the parameters into the control vector,
// anything else writes them from it; returns the vector (nil when the cell
// holds no control vector).
lisp_obj gsgc_control_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj write = arg_or(f, 0, nil);
  uint64_t* data = words64(global_cell(nil, GC_GSGC_CONTROL_VECTOR), kControlWords);
  if (data == nullptr) return nil;
  if (write == nil) {
    GsReadCtl(data);
  } else if (GsWriteCtl(reinterpret_cast<const int64_t*>(data))) {
    // The fence moves with the world stopped, before this returns.
    gs_entry_request(tb, 2, 0, 0);
  }
  return global_cell(nil, GC_GSGC_CONTROL_VECTOR);
}

// gsgc_totalloc(vector, total): four allocation counts; nil for a vector
// that cannot take them.
lisp_obj gsgc_totalloc_body(entry_frame* f, uint64_t, lisp_obj nil) {
  lisp_obj v = arg_or(f, 0, nil);
  uint64_t* data = words64(v, 4);
  if (data == nullptr) return nil;
  GsReportAlloc(data, arg_or(f, 1, nil) != nil);
  return v;
}

// gsgc_build_map(mode [, vector]): mode 0 the fullness in twentieths;
// otherwise the area map in the vector when it is long enough, else in a
// new one (full figures unless mode is nil).
lisp_obj gsgc_build_map_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj mode = arg_or(f, 0, nil);
  if (mode == make_fixnum(0)) return make_fixnum(int64_t(GsNewspaceFullness()));
  lisp_obj v = arg_or(f, 1, nil);
  // A collection while making the vector may add areas: measure again.
  while (words64(v, GsMapWords()) == nullptr)
    v = gs_make_svector(tb, make_fixnum(int64_t(GsMapWords())), make_fixnum(TYPE_LONG_UB64_VECTOR), nil);
  GsBuildMap(words64(v, 0), mode != nil);
  return v;
}

lisp_obj panify_body(entry_frame* f, uint64_t, lisp_obj nil) { return GsgcPanify(arg_or(f, 0, nil)); }

lisp_obj unpanify_body(entry_frame* f, uint64_t, lisp_obj nil) {
  return GsgcUnpanify(arg_or(f, 0, nil));
}

lisp_obj pointer_storage_type_body(entry_frame* f, uint64_t, lisp_obj nil) {
  return gsgc_pointer_storage_type(arg_or(f, 0, nil));
}

// gsgc_type_counts(counts, sizes, kind): fixnum 0, or nil for vectors too
// short or of another type, a kind that is no fixnum, or one not served.
lisp_obj gsgc_type_counts_body(entry_frame* f, uint64_t, lisp_obj nil) {
  uint64_t* counts = words64(arg_or(f, 0, nil), kTypeCountWords);
  uint64_t* sizes = words64(arg_or(f, 1, nil), kTypeCountWords);
  lisp_obj kind = arg_or(f, 2, nil);
  if (counts == nullptr || sizes == nullptr || !fixnump(kind)) return nil;
  return gcs_type_counts(counts, sizes, fixnum_value(kind)) == 0 ? make_fixnum(0) : nil;
}
}
