// Machine words that Lisp objects stand for, shared by the native-call
// conversions and the callback argument blocks: a bignum's low 64 bits with
// its sign, the data address of a simple vector, and the data address of an
// array header after its displacement chain, scaled by the element size of
// the vector at the end.
//
// Invariants: the readers only read the object and allocate nothing; a
// chain of array headers longer than kMaxDisplacements, or one that does not
// end in a simple vector, is "bad" (the caller decides what that means).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/alloc/object_alloc.h"
#include "lisp_object.h"
#include "type_table.h"

namespace foreign_values {

using namespace lisp;

constexpr size_t kMaxDisplacements = 64;  // array headers followed before giving up

inline uint64_t header_of(lisp_obj x) { return object_words(x)[0]; }
inline uint8_t type_of(lisp_obj x) { return header_type(header_of(x)); }

// The low 64 bits of a bignum, negated when it is negative.
inline uint64_t bignum_low(lisp_obj x) {
  uint64_t h = header_of(x);
  uint64_t digits = header_field16(h);
  const uint32_t* d = reinterpret_cast<const uint32_t*>(object_words(x) + 1);
  uint64_t v = digits == 0 ? 0 : digits == 1 ? d[0] : (uint64_t(d[1]) << 32) | d[0];
  return (header_flags(h) & BIGNUM_NEGATIVE) ? uint64_t(0) - v : v;
}

// The machine word a number or a character stands for: a fixnum's value, a
// character's code, a bignum's low 64 bits (kind integer); a float's bits
// (a single float's 32 bits) and its value. Anything else is kind other,
// its bits the object itself, for the caller's own rules.
struct scalar_word {
  enum kind_t { integer, single_float, double_float, other } kind = other;
  uint64_t bits = 0;
  double value = 0;  // floats only
};

[[gnu::always_inline]] inline scalar_word scalar_word_of(lisp_obj x) {
  scalar_word s;
  s.bits = x;
  if (fixnump(x)) {
    s.kind = scalar_word::integer;
    s.bits = uint64_t(fixnum_value(x));
  } else if (characterp(x)) {
    s.kind = scalar_word::integer;
    s.bits = uint64_t(int64_t(x << 20) >> 24);
  } else if (otherp(x)) {
    uint8_t t = type_of(x);
    const uint64_t* w = object_words(x);
    if (t == TYPE_SINGLE_FLOAT) {
      float f;
      std::memcpy(&f, &w[1], 4);
      s.kind = scalar_word::single_float;
      s.bits = uint32_t(w[1]);
      s.value = f;
    } else if (t == TYPE_DOUBLE_FLOAT) {
      s.kind = scalar_word::double_float;
      s.bits = w[1];
      std::memcpy(&s.value, &w[1], 8);
    } else if (t == TYPE_BIGNUM) {
      s.kind = scalar_word::integer;
      s.bits = bignum_low(x);
    }
  }
  return s;
}

// Element size of vector data by type code: shift of the index (negative:
// right shift for sub-byte elements), data offset from the object start;
// false when the type has no element size.
inline bool element_layout(uint8_t type, int* log2size, unsigned* data_offset) {
  struct row {
    int log2;
    uint8_t short_types[7];
    uint8_t long_types[7];
  };
  static constexpr row kRows[] = {
      {-3, {0x61}, {0x76}},
      {-1, {0x6a}, {0x7c}},
      {0, {0x62, 0x68}, {0x6f, 0x79, 0x7d}},
      {1, {0x63, 0x65, 0x69}, {0x75, 0x77, 0x7a, 0x7e}},
      {2, {0x64, 0x66, 0x6b}, {0x71, 0x7b, 0x7f}},
      {3, {0x60, 0x67, 0x6d, 0x80, 0x8f, 0xe0, 0xe1}, {0x70, 0x72, 0x73, 0x78, 0x85, 0xf0, 0xf1}},
      {4, {0x6e}, {0x74}},
  };
  for (const row& r : kRows) {
    for (uint8_t t : r.short_types)
      if (t && t == type) return *log2size = r.log2, *data_offset = 8, true;
    for (uint8_t t : r.long_types)
      if (t && t == type) return *log2size = r.log2, *data_offset = 16, true;
  }
  return false;
}

inline bool simple_vector_type(uint8_t t) { return (t & 0x60) == 0x60 && t < 0x80; }
inline bool long_vector_type(uint8_t t) { return simple_vector_type(t) && (t & 0x10); }
inline bool array_header_type(uint8_t t) { return (t & 0xe0) == 0x40; }

inline uint64_t vector_data(lisp_obj v) {
  uint8_t t = type_of(v);
  uint64_t start = object_start(v);
  if (long_vector_type(t) || t == 0x6f) return start + 16;
  return start + 8;
}

enum class addr_status { ok, no_size, bad };

// The data address an array header stands for: the displacements of the
// chain summed, scaled by the element size of the vector at its end.
inline addr_status displaced_data(lisp_obj a, uint64_t* out) {
  int64_t displacement = 0;
  for (size_t steps = 0; steps < kMaxDisplacements; ++steps) {
    uint64_t* w = object_words(a);
    lisp_obj d = lisp_obj(w[3]);
    if (fixnump(d)) displacement += fixnum_value(d);
    lisp_obj next = lisp_obj(w[2]);
    if (consp(next)) {
      lisp_obj v = *reinterpret_cast<lisp_obj*>(next - 0x9);
      if (!otherp(v) || !simple_vector_type(type_of(v))) return addr_status::bad;
      int log2;
      unsigned offset;
      if (!element_layout(type_of(v), &log2, &offset)) {
        *out = object_start(v) + 8 + uint64_t(displacement);
        return addr_status::no_size;
      }
      int64_t bytes = log2 >= 0 ? displacement << log2 : displacement >> -log2;
      *out = object_start(v) + offset + uint64_t(bytes);
      return addr_status::ok;
    }
    if (!otherp(next) || !array_header_type(type_of(next))) return addr_status::bad;
    a = next;
  }
  return addr_status::bad;
}

// The elements of a vector of 64-bit words (general vectors and the raw
// word vectors, short or long form) and their number; null for anything else.
inline uint64_t* word_vector(lisp_obj v, uint64_t* length) {
  if (!otherp(v)) return nullptr;
  uint64_t* w = object_words(v);
  uint8_t type = header_type(w[0]);
  if (type == 0x70 || type == 0x72 || type == 0x73) {
    if (!fixnump(w[1]) || fixnum_value(w[1]) < 0) return nullptr;
    *length = uint64_t(fixnum_value(w[1]));
    return w + 2;
  }
  if (type == 0x60 || type == 0x67 || type == 0x6d) {
    *length = header_count(w[0]);
    return w + 1;
  }
  return nullptr;
}

// A fresh float object of the type (single or double), its value 0; may
// stop for a collection.
inline lisp_obj make_float(uint64_t tb, uint8_t type) {
  lisp_obj r;
  uint64_t* w = gs_object(tb, 16, kPrefixOrdinary, &r);
  if (!w) return r;
  w[0] = make_header(type);
  w[1] = 0;
  return other_reference(w);
}

}  // namespace foreign_values
