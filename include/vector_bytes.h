// A Lisp vector's data as native code reads and writes it, and the string
// test native services share.
//
// Invariants:
// - Anything that is not a simple vector (with long_only, not a long
//   vector) gives no data: a null address and 0 bytes, so a caller handed a
//   wrong word touches nothing.
// - bytes is the room after the header words (the elements and any extra
//   unit of the type); length is the element count.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "type_table.h"

struct vector_bytes {
  char* data = nullptr;
  uint64_t bytes = 0;
  uint64_t length = 0;
  uint8_t type = 0;
};

inline vector_bytes vector_bytes_of(lisp_obj v, bool long_only = false) {
  using namespace lisp;
  vector_bytes b;
  if (!otherp(v)) return b;
  const uint64_t* w = object_words(v);
  uint8_t type = header_type(w[0]);
  bool is_long = long_form_p(type);
  if (!is_long && (long_only || !simple_vector_type_p(type) || !short_form_p(type))) return b;
  uint64_t raw = object_raw_bytes(w[0], is_long ? w[1] : 0);
  uint64_t base = TYPE_TABLE[type].base_bytes;
  b.bytes = raw > base ? raw - base : 0;
  b.length = vector_length(w);
  b.type = type;
  b.data = reinterpret_cast<char*>(v + uint64_t(is_long ? LONG_VECTOR_DATA_DISPLACEMENT
                                                         : SHORT_VECTOR_DATA_DISPLACEMENT));
  return b;
}

// A string of either length form.
inline bool lisp_string_p(lisp_obj x) {
  using namespace lisp;
  if (!otherp(x)) return false;
  uint8_t type = header_type(*object_words(x));
  return type == TYPE_LONG_STRING || type == TYPE_SHORT_STRING;
}
