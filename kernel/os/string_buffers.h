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
#include "vector_bytes.h"

struct string_buffer {
  char* data = nullptr;
  size_t capacity = 0;
};

inline string_buffer string_buffer_of(lisp_obj v) {
  vector_bytes b = vector_bytes_of(v);
  return {b.data, size_t(b.bytes)};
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
