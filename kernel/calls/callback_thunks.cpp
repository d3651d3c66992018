// Callback thunks and the Lisp side of foreign-callable functions.
//
// Invariants:
// - A thunk is 30 bytes of zylmalloc memory (mapped executable) that only
//   Lisp code frees; its target is lisp_addr_call's address at the time it
//   was written, brought up to date by relocate_foreign_callback when the
//   kernel lies elsewhere (before any thread calls it).
// - foreign_callable_hook gives a foreign-callable function called from
//   Lisp the same argument block a native caller would give it
//   (callback_block.h): integer-class words in the register words then the
//   stack words, floats in the xmm words then the stack words. The block is
//   built after the last allocation and lives in this body's native frame;
//   the function runs with the heap kept (no gc-state change).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "callback_block.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/calls/foreign_values.h"
#include "kernel/calls/native_entry.h"
#include "kernel/startup/zylmalloc.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;
using namespace foreign_values;

extern "C" void lisp_addr_call();

namespace {

// Block words a Lisp caller may fill beyond the registers.
constexpr size_t kMaxBlockStackWords = 256;

void write_thunk(uint8_t* p, int32_t index) {
  uint8_t bytes[CB_THUNK_SIZE] = {0x48, 0x8d, 0x44, 0x24, 0x08, 0x49, 0xc7, 0xc3, 0, 0, 0, 0,
                                  0x4c, 0x8b, 0x15, 0x03, 0x00, 0x00, 0x00, 0x49, 0xff, 0xe2};
  std::memcpy(bytes + CB_THUNK_INDEX_OFFSET, &index, 4);
  uint64_t target = reinterpret_cast<uint64_t>(&lisp_addr_call);
  std::memcpy(bytes + CB_THUNK_TARGET_OFFSET, &target, 8);
  // Fifteen 16-bit stores, as the thunk's layout is defined.
  for (int i = 0; i < CB_THUNK_SIZE / 2; ++i) {
    uint16_t w;
    std::memcpy(&w, bytes + 2 * i, 2);
    std::memcpy(p + 2 * i, &w, 2);
  }
}

// The machine integer an integer object stands for, or false.
bool integer_word(lisp_obj x, uint64_t* out) {
  if (fixnump(x)) return *out = uint64_t(fixnum_value(x)), true;
  if (otherp(x) && type_of(x) == TYPE_BIGNUM) return *out = bignum_low(x), true;
  return false;
}

}  // namespace

extern "C" {

lisp_obj new_foreign_callback_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj index = f->arg(0);
  if (f->nargs() != 1 || !fixnump(index))
    return raise_internal_error(tb, InternalError::RuntimeArgCount, {make_fixnum(int64_t(f->nargs()))});
  auto* p = static_cast<uint8_t*>(zylmalloc(CB_THUNK_SIZE, 0, 0));
  if (!p) return nil;
  write_thunk(p, int32_t(fixnum_value(index)));
  return gs_box_unsigned(tb, reinterpret_cast<uint64_t>(p));
}

lisp_obj relocate_foreign_callback_body(entry_frame* f, uint64_t, lisp_obj nil) {
  uint64_t address = 0;
  if (f->nargs() != 1 || !integer_word(f->arg(0), &address) || address == 0) return nil;
  uint64_t target = reinterpret_cast<uint64_t>(&lisp_addr_call);
  std::memcpy(reinterpret_cast<uint8_t*>(address) + CB_THUNK_TARGET_OFFSET, &target, 8);
  return nil;
}

// f->symbol: the foreign-callable function (foreign_callable_hook put r14
// there).
lisp_obj foreign_callable_hook_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  (void)nil;
  struct {
    uint64_t xmm[8];
    uint64_t words[CB_GPR_WORDS + kMaxBlockStackWords];
  } area;
  static_assert(offsetof(decltype(area), words) == -CB_XMM_OFFSET);
  std::memset(area.xmm, 0, sizeof area.xmm);
  uint64_t stack[kMaxBlockStackWords];
  size_t ngpr = 0, nxmm = 0, nstack = 0;
  size_t n = f->nargs();
  if (n > CB_GPR_WORDS + kMaxBlockStackWords)
    return raise_internal_error(tb, InternalError::RuntimeArgCount, {make_fixnum(int64_t(n))});
  // Arrays whose element type has no size are reported first: the raise
  // may collect, and no data address is formed before it.
  for (size_t i = 0; i < n; ++i) {
    lisp_obj x = f->arg(i);
    uint64_t w;
    if (otherp(x) && array_header_type(type_of(x)) && displaced_data(x, &w) == addr_status::no_size)
      raise_internal_error(tb, InternalError::UnhandledCase, {x});
  }
  auto to_stack = [&](uint64_t w) {
    if (nstack < kMaxBlockStackWords) stack[nstack++] = w;
  };
  for (size_t i = 0; i < n; ++i) {
    lisp_obj x = f->arg(i);
    const scalar_word s = scalar_word_of(x);
    uint64_t w = s.bits;
    bool floating = s.kind == scalar_word::single_float || s.kind == scalar_word::double_float;
    if (s.kind == scalar_word::other && otherp(x)) {
      uint8_t t = type_of(x);
      if (simple_vector_type(t)) {
        w = vector_data(x);
      } else if (array_header_type(t)) {
        if (displaced_data(x, &w) == addr_status::bad) w = x;
      }
    }
    if (floating) {
      if (nxmm < 8) area.xmm[nxmm++] = w;
      else to_stack(w);
    } else {
      if (ngpr < CB_GPR_WORDS) area.words[ngpr++] = w;
      else to_stack(w);
    }
  }
  for (size_t i = ngpr; i < CB_GPR_WORDS; ++i) area.words[i] = 0;
  std::memcpy(&area.words[CB_GPR_WORDS], stack, 8 * nstack);
  lisp_obj fn = f->symbol;
  lisp_obj block = reinterpret_cast<uint64_t>(&area.words[0]);
  return zyl_call_lisp_at(fn, 1, &block, nullptr, object_words(fn)[1] + 16);
}

}  // extern "C"
