// Names and hooks of the fasl loader (contract in fasl_names.h), with the
// runtime entry fasl_strcvt_mode(world mode, fasl mode, override, kind).
#include "kernel/fasl/fasl_names.h"

#include <cstring>
#include <vector>

#include "global_table.h"
#include "kernel/alloc/constructors.h"
#include "kernel/alloc/vectors.h"
#include "kernel/fasl/fasl_scan.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/objects/case_tables.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

int fasl_strcvt_mode(int w, int f, int o, int kind) {
  if (kind != 0) return 0;
  if (o == 1) w = 0;
  if (o == 2) w = 3;
  if (w < 0 || w > 3 || f < 0 || f > 3) return -1;
  static constexpr int table[4][4] = {{0, 0, 1, 1}, {1, 0, 1, 1}, {2, 2, 0, 0}, {2, 2, 2, 0}};
  return table[w][f];
}

lisp_obj fasl_ustr_to_str(uint64_t tb, lisp_obj nil, std::span<const uint8_t> bytes, int mode,
                          bool to_string_file) {
  // The characters are made outside the heap first: a pure copy, when the
  // pure library holds one, is taken without allocating. No byte makes more
  // than one unit, so the bytes' count bounds the units; a short name is
  // decoded on the stack.
  constexpr size_t kStackUnits = 256;
  uint16_t stack_units[kStackUnits];
  std::vector<uint16_t> long_units;
  uint16_t* units = stack_units;
  if (bytes.size() >= kStackUnits) {
    long_units.resize(bytes.size() + 1);
    units = long_units.data();
  }
  int64_t n = fasl_utf8_to_unicode(reinterpret_cast<char16_t*>(units), bytes.data(), bytes.size());
  if (n < 0) return nil;
  units[n] = 0;
  if (mode == 1) cvttolower(units, size_t(n));
  if (mode == 2) cvttoupper(units, size_t(n));
  if (to_string_file && global_cell(nil, GC_STRING_FILE) != 0)
    write_str_file_units(units, uint64_t(n), 0);
  if (lisp_obj pure = find_cached_string(units, uint64_t(n)); pure != 0) return pure;
  lisp_obj s = gs_make_svector(tb, make_fixnum(n), make_fixnum(TYPE_LONG_STRING), nil);
  if (!otherp(s) || header_type(*object_words(s)) != TYPE_LONG_STRING) return nil;
  std::memcpy(reinterpret_cast<void*>(s + LONG_VECTOR_DATA_DISPLACEMENT), units, 2 * size_t(n));
  return s;
}

bool hook_defined(lisp_obj nil, lisp_obj hook) {
  if ((hook & TAG_MASK) == TAG_SYMBOL) {
    lisp_obj fn = symbol_words(hook)[3];
    return fn != global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT) && fn != nil && fn != 0;
  }
  if (!otherp(hook)) return false;
  uint8_t type = header_type(*object_words(hook));
  return type == TYPE_FUNCTION || type == TYPE_CLOSURE;
}

extern "C" lisp_obj fasl_strcvt_mode_body(entry_frame* f, uint64_t, lisp_obj nil) {
  int v[4];
  for (size_t i = 0; i < 4; ++i) {
    lisp_obj a = i < f->nargs() ? f->arg(i) : make_fixnum(0);
    if (!fixnump(a)) return nil;
    v[i] = int(fixnum_value(a));
  }
  int m = fasl_strcvt_mode(v[0], v[1], v[2], v[3]);
  return m < 0 ? nil : make_fixnum(m);
}
