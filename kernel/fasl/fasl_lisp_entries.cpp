// The fasl runtime entries that take their names from Lisp:
// load_fasl_name(path address, selector, case mode, verbose),
// load_fasl_for_build(directory, name, case mode, quiet, newest),
// bundle_find_fd(name, loose path or 0), bundle_lookup(name); and
// startfasl_prep, the cold road's native entry into the start-up fasl.
//
// Invariants: Lisp strings are copied into 1024-byte buffers before any file
// operation; a name that does not fit is "not found", never truncated into
// another name; an address argument that is neither a fixnum nor a bignum
// of one digit pair is "not a fasl".
#include <cstring>

#include "global_table.h"
#include "kernel/alloc/native_body.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/calls/native_entry.h"
#include "kernel/fasl/cold_build_start.h"
#include "kernel/fasl/fasl_bundle.h"
#include "kernel/fasl/fasl_scan.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/thread_cells.h"
#include "runtime_entry.h"
#include "type_table.h"
#include "vector_bytes.h"

using namespace lisp;

namespace {

constexpr size_t kNameBytes = 1024;

// The string into the buffer; false when it is no string or does not fit.
bool copy_name(lisp_obj s, char* buffer) {
  if (!lisp_string_p(s)) return false;
  return strtobufa(s, buffer, kNameBytes) < kNameBytes - 4;
}

// A native address given as a Lisp integer.
bool address_of(lisp_obj x, uint64_t* out) {
  if (fixnump(x)) {
    *out = uint64_t(fixnum_value(x));
    return *out != 0;
  }
  if (!otherp(x) || header_type(*object_words(x)) != TYPE_BIGNUM) return false;
  uint64_t* w = object_words(x);
  unsigned digits = header_field16(w[0]);
  if (digits == 0 || digits > 2 || header_flags(w[0]) != 0) return false;
  *out = digits == 1 ? uint64_t(uint32_t(w[1])) : w[1];
  return true;
}

}  // namespace

extern "C" {

lisp_obj load_fasl_name_body(entry_frame* f, uint64_t, lisp_obj nil) {
  uint64_t path;
  if (f->nargs() < 1 || !address_of(f->arg(0), &path)) return make_fixnum(fasl_not_fasl);
  lisp_obj mode = f->nargs() > 2 ? f->arg(2) : make_fixnum(0);
  const char* p = reinterpret_cast<const char*>(path);
  if (strnlen(p, kNameBytes) >= kNameBytes) return make_fixnum(fasl_not_fasl);
  bool verbose = f->nargs() > 3 && f->arg(3) != nil && f->arg(3) != make_fixnum(0);
  return make_fixnum(rs_load_fasl_name(p, f->nargs() > 1 ? f->arg(1) : nil,
                                       fixnump(mode) ? fixnum_value(mode) : 0, verbose));
}

lisp_obj load_fasl_for_build_body(entry_frame* f, uint64_t, lisp_obj nil) {
  char directory[kNameBytes], name[kNameBytes];
  if (f->nargs() < 2 || !copy_name(f->arg(0), directory) || !copy_name(f->arg(1), name))
    return make_fixnum(fasl_not_fasl);
  auto arg = [&](size_t i) { return i < f->nargs() ? f->arg(i) : nil; };
  int64_t mode = fixnump(arg(2)) ? fixnum_value(arg(2)) : 0;
  bool quiet = arg(3) != nil && arg(3) != make_fixnum(0);
  bool newest = arg(4) != nil && arg(4) != make_fixnum(0);
  return make_fixnum(load_fasl_for_build_native(directory, name, mode, quiet, newest));
}

lisp_obj bundle_find_fd_body(entry_frame* f, uint64_t, lisp_obj) {
  char name[kNameBytes], loose[kNameBytes];
  if (f->nargs() < 1 || !copy_name(f->arg(0), name)) return make_fixnum(-1);
  const char* path = nullptr;
  if (f->nargs() > 1 && f->arg(1) != make_fixnum(0)) {
    if (!copy_name(f->arg(1), loose)) return make_fixnum(-1);
    path = loose;
  }
  return make_fixnum(bundlefind_fd_int(name, path));
}

lisp_obj bundle_lookup_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  char name[kNameBytes];
  if (f->nargs() < 1 || !copy_name(f->arg(0), name)) return nil;
  int64_t word = search_bundle_name(name);
  if (word == -1) return nil;
  return gs_box_unsigned(tb, uint64_t(word));
}

}  // extern "C"

namespace {

lisp_obj startfasl_body(native_body_frame*, uint64_t, lisp_obj nil, uint64_t, uint64_t, uint64_t) {
  start_fasl();
  // The world's start function, as first_lisp_thread calls it on the cold
  // road: (thread, 0).
  lisp_obj start = lisp_obj(global_cell(nil, GC_THREAD_START_SYMBOL));
  lisp_obj args[2] = {nil, make_fixnum(0)};
  return lisp_obj(zyl_call_lisp(start, 2, args, nullptr));
}

}  // namespace

// The image road's first_lisp_thread completes the first thread and calls
// the start function; until it is linked in, the start function is called
// here directly.
extern "C" __attribute__((weak)) lisp_obj first_lisp_thread(lisp_obj flag);

extern "C" __attribute__((weak)) lisp_obj startfasl_prep(void) {
  if (first_lisp_thread) {
    zyl_native_body_call(
        [](native_body_frame*, uint64_t, lisp_obj, uint64_t, uint64_t, uint64_t) -> lisp_obj {
          start_fasl();
          return first_lisp_thread(make_fixnum(0));
        },
        0, 0, 0);
    return 0;
  }
  return zyl_native_body_call(startfasl_body, 0, 0, 0);
}
