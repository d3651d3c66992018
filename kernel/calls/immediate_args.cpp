// immed_arg_hook: the entry of a function whose code takes machine values.
// Word 7 of the function (a fixnum) holds its codes: bits 0-1 the result
// code, then two bits per argument, argument k (from 1) at bits 2k and
// 2k + 1. Argument code 0 passes the tagged word; any other converts by the
// value (fixnum, character, bignum to integers, floats to their bit
// patterns, anything else its tagged word), the first four floats also
// going to xmm0-3 as doubles. The code proper, 16 bytes after the entry,
// runs with the machine words in rcx, rdx, r8, r9 and rax the count.
// Result code 0 gives rcx as it is, 1 and 2 xmm0 in a single or double made
// before the call, 3 rcx boxed as a signed 64-bit integer.
//
// Invariants: the float box is made before any argument is converted (the
// allocation may move them); machine words travel only in registers: more
// than four arguments are refused (internal error 55), as raw words in
// frame slots would meet the collector's scan.
#include <cstdint>
#include <cstring>

#include "kernel/calls/foreign_values.h"
#include "kernel/calls/native_entry.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;
using namespace foreign_values;

namespace {
constexpr unsigned kCodesWord = 7;
constexpr size_t kRegisterWords = 4;
constexpr size_t kRootBox = 0;
}  // namespace

// f->symbol: the function (immed_arg_hook's front put r14 there).
extern "C" lisp_obj immed_arg_hook_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  (void)nil;
  size_t n = f->nargs();
  if (n > kRegisterWords)
    return raise_internal_error(tb, InternalError::RuntimeArgCount, {make_fixnum(int64_t(n))});
  lisp_obj codes_word = object_words(f->symbol)[kCodesWord];
  uint64_t codes = fixnump(codes_word) ? uint64_t(fixnum_value(codes_word)) : 0;
  unsigned result_code = codes & 3;
  if (result_code == 1) f->root(kRootBox) = make_float(tb, TYPE_SINGLE_FLOAT);
  if (result_code == 2) f->root(kRootBox) = make_float(tb, TYPE_DOUBLE_FLOAT);
  lisp_obj words[kRegisterWords] = {0, 0, 0, 0};
  double xmm[4] = {0, 0, 0, 0};
  size_t floats = 0;
  for (size_t i = 0; i < n; ++i) {
    lisp_obj x = f->arg(i);
    words[i] = x;
    if (((codes >> (2 * (i + 1))) & 3) == 0) continue;
    const scalar_word s = scalar_word_of(x);
    words[i] = s.bits;
    if ((s.kind == scalar_word::single_float || s.kind == scalar_word::double_float) && floats < 4)
      xmm[floats++] = s.value;
  }
  lisp_obj fn = f->symbol;
  uint64_t r = zyl_call_lisp_machine(fn, n, words, nullptr, object_words(fn)[1] + 16, xmm);
  lisp_obj box = f->root(kRootBox);
  switch (result_code) {
    case 1: {
      float s = float(xmm[0]);
      std::memcpy(&object_words(box)[1], &s, 4);
      return box;
    }
    case 2:
      std::memcpy(&object_words(box)[1], &xmm[0], 8);
      return box;
    case 3:
      return gs_box_signed(tb, int64_t(r));
    default:
      return r;
  }
}
