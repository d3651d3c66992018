// A Lisp string buffer as native services fill it: the data address and the
// byte capacity of a simple vector the switch has already checked.
//
// Invariants:
// - Anything that is not a simple vector gives no buffer (capacity 0), so a
//   service handed a wrong word writes nothing.
// - Writers keep within capacity and leave the text NUL-terminated when any
//   byte fits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lisp_object.h"
#include "type_table.h"

struct string_buffer {
  char* data = nullptr;
  size_t capacity = 0;
};

inline string_buffer string_buffer_of(lisp_obj v) {
  using namespace lisp;
  string_buffer b;
  if (!otherp(v)) return b;
  const uint64_t* w = object_words(v);
  uint8_t type = header_type(w[0]);
  bool is_long = long_form_p(type);
  if (!is_long && (!simple_vector_type_p(type) || !short_form_p(type))) return b;
  uint64_t raw = object_raw_bytes(w[0], is_long ? w[1] : 0);
  uint64_t base = TYPE_TABLE[type].base_bytes;
  b.capacity = raw > base ? raw - base : 0;
  b.data = reinterpret_cast<char*>(v + uint64_t(is_long ? LONG_VECTOR_DATA_DISPLACEMENT
                                                         : SHORT_VECTOR_DATA_DISPLACEMENT));
  return b;
}

// Copies text, cut to the capacity; false when it had to be cut.
inline bool string_buffer_put(const string_buffer& b, const char* text) {
  if (b.capacity == 0) return false;
  size_t n = std::strlen(text);
  bool whole = n < b.capacity;
  if (!whole) n = b.capacity - 1;
  std::memcpy(b.data, text, n);
  b.data[n] = 0;
  return whole;
}
