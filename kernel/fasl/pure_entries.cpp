// Bodies of the pure library's runtime entries: purep, get_pure_string and
// set_boot_mode.
//
// Invariants: purep tests the address range only; get_pure_string reads the
// characters of a string it has checked (type and length) and allocates
// nothing; boot mode 0 drops the start-up oblist in both places that hold it
// (its global cell and the kernel's pointer to its first entry).
#include "global_table.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

extern "C" lisp_obj purep_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 1) return nil;
  return pure_address(f->arg(0)) ? nil - 0x7e : nil;
}

// (string count): the pure copy of the string's first count characters.
extern "C" lisp_obj get_pure_string_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 2) return nil;
  lisp_obj s = f->arg(0), count = f->arg(1);
  if (!otherp(s) || !fixnump(count)) return nil;
  uint64_t* w = object_words(s);
  uint8_t type = header_type(w[0]);
  const uint16_t* units;
  int64_t length;
  if (type == TYPE_LONG_STRING) {
    units = reinterpret_cast<const uint16_t*>(&w[2]);
    length = fixnum_value(w[1]);
  } else if (type == TYPE_SHORT_STRING) {
    units = reinterpret_cast<const uint16_t*>(&w[1]);
    length = int64_t(w[0] >> 8);
  } else {
    return nil;
  }
  int64_t n = fixnum_value(count);
  if (n < 0 || n > length) return nil;
  lisp_obj r = find_cached_string(units, uint64_t(n));
  return r == 0 ? nil : r;
}

extern "C" lisp_obj set_boot_mode_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 1 || !fixnump(f->arg(0))) return nil;
  int64_t mode = fixnum_value(f->arg(0));
  global_cell(nil, GC_BOOT_MODE) = uint64_t(mode);
  if (mode == 0) {
    global_cell(nil, GC_OBLIST_VECTOR) = nil;
    oblist = nullptr;
  }
  return nil;
}
