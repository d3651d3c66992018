// Lisp strings from native text: buftostr (UTF-8 bytes, through
// new_lisp_obj's native-callable frame) and gs_lisp_string (ASCII text, from
// a C++ body already behind a call record).
//
// Bytes that end inside a multi-byte character are refused before anything
// is decoded or allocated (internal error 13 with the length -1, as the
// vector constructor would give for the negative count).
#include <cstdlib>
#include <cstring>

#include "global_table.h"
#include "kernel/alloc/native_body.h"
#include "kernel/alloc/old_space.h"
#include "kernel/alloc/vectors.h"
#include "kernel/objects/case_tables.h"
#include "kernel/objects/utf8_codec.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

extern "C" __attribute__((weak)) lisp_obj find_cached_string(const uint16_t* units,
                                                             uint64_t count);

namespace {

constexpr uint64_t kStackUnits = 254;

uint16_t* string_units(lisp_obj s) {
  uint64_t* w = object_words(s);
  return reinterpret_cast<uint16_t*>(header_type(w[0]) == TYPE_LONG_STRING ? &w[2] : &w[1]);
}

struct buftostr_args {
  const uint8_t* bytes;
  uint64_t length;
  bool long_p, pure_p;
  uint64_t mode;
};

lisp_obj buftostr_body(native_body_frame*, uint64_t tb, lisp_obj nil, uint64_t a0, uint64_t,
                       uint64_t) {
  const buftostr_args& a = *reinterpret_cast<const buftostr_args*>(a0);
  int64_t n = utf8_to_unicode(nullptr, 0, a.bytes, a.length);
  if (n < 0) return raise_internal_error(tb, InternalError::SubscriptRange, {make_fixnum(n)});
  uint16_t stack_buffer[kStackUnits + 1];
  uint16_t* units = uint64_t(n) <= kStackUnits
                        ? stack_buffer
                        : static_cast<uint16_t*>(std::malloc(2 * uint64_t(n) + 2));
  if (!units) return nil;
  utf8_to_unicode(units, uint64_t(n), a.bytes, a.length);
  units[n] = 0;
  if (a.mode == 1) cvttolower(units, uint64_t(n));
  if (a.mode == 2) cvttoupper(units, uint64_t(n));
  lisp_obj s = nil;
  if (a.long_p && a.pure_p && find_cached_string != nullptr)
    s = find_cached_string(units, uint64_t(n));
  if (s == nil || s == 0) {
    s = gs_make_svector(tb, make_fixnum(n),
                        make_fixnum(a.long_p ? TYPE_LONG_STRING : TYPE_SHORT_STRING), nil);
    if (otherp(s)) std::memcpy(string_units(s), units, 2 * uint64_t(n));
  }
  if (units != stack_buffer) std::free(units);
  return s;
}

}  // namespace

lisp_obj gs_lisp_string(uint64_t tb, const char* text) {
  uint64_t n = std::strlen(text);
  lisp_obj s = gs_make_svector(tb, make_fixnum(int64_t(n)), make_fixnum(TYPE_LONG_STRING),
                               globs[1]);
  if (!otherp(s)) return s;
  uint16_t* u = string_units(s);
  for (uint64_t i = 0; i < n; ++i) u[i] = uint8_t(text[i]);
  return s;
}

extern "C" lisp_obj buftostr(const uint8_t* bytes, uint64_t length, uint64_t long_p,
                             uint64_t pure_p, uint64_t mode) {
  buftostr_args a{bytes, length, long_p != 0, pure_p != 0, mode};
  return zyl_native_body_call(buftostr_body, reinterpret_cast<uint64_t>(&a), 0, 0);
}
