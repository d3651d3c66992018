// The type-code table: for each of the 256 header type codes, its form, its
// size rule, which words hold Lisp references and how vector elements read.
// This is the one copy every subsystem uses (sizer, collectors, walkers,
// constructors, accessors, printer); nothing else restates a size rule.
//
// Invariants:
// - Every heap object occupies a multiple of 16 bytes: the byte count of its
//   rule rounded up to 16. A code with no rule is invalid: it is a bad object
//   and sizes as 0.
// - Short vectors keep their count in header bits 8-63 and data from word 1;
//   long vectors keep the count as a fixnum in word 1 and data from word 2.
//   Within 0x60-0x7f and 0xe0-0xff a vector kind is long exactly when bit
//   0x10 of its code is set.
// - Array headers carry the type of their data vector minus 0x20; their words
//   are 1 fill pointer, 2 data, 3 displacement, 4 dimensions (references) and
//   5 serial (fixnum).
// - 0xe5 is the short vector of 8-bit elements that every collector sizes.
//   0xf5 has no rule and is invalid: constructors refuse it, so no 0xf5 object
//   can reach a collector.
// - 0x6c is sized as a short 64-bit vector but accepted by no constructor or
//   accessor (a sift remnant).
#pragma once
#include <array>
#include <cstdint>

#include "lisp_object.h"

namespace lisp {

enum type_code : uint8_t {
  TYPE_SYMBOL = 0x0b,
  TYPE_REMOTE_OBJECT = 0x0e,
  TYPE_SINGLE_FLOAT = 0x10,
  TYPE_DOUBLE_FLOAT = 0x11,
  TYPE_BIGNUM = 0x12,
  TYPE_RATIO = 0x13,
  TYPE_COMPLEX = 0x14,
  TYPE_SHORT_GENERAL_VECTOR = 0x60,
  TYPE_SHORT_BIT_VECTOR = 0x61,
  TYPE_SHORT_UB8_VECTOR = 0x62,
  TYPE_SHORT_UB16_VECTOR = 0x63,
  TYPE_SHORT_UB32_VECTOR = 0x64,
  TYPE_SHORT_STRING = 0x65,
  TYPE_SHORT_SINGLE_VECTOR = 0x66,
  TYPE_SHORT_DOUBLE_VECTOR = 0x67,
  TYPE_SHORT_SB8_VECTOR = 0x68,
  TYPE_SHORT_SB16_VECTOR = 0x69,
  TYPE_SHORT_UB4_VECTOR = 0x6a,
  TYPE_SHORT_SB32_VECTOR = 0x6b,
  TYPE_SHORT_RESERVED = 0x6c,
  TYPE_SHORT_COMPLEX_SINGLE_VECTOR = 0x6d,
  TYPE_SHORT_COMPLEX_DOUBLE_VECTOR = 0x6e,
  TYPE_SHORT_MIXED_VECTOR = 0x6f,
  TYPE_LONG_GENERAL_VECTOR = 0x70,
  TYPE_LONG_SINGLE_VECTOR = 0x71,
  TYPE_LONG_DOUBLE_VECTOR = 0x72,
  TYPE_LONG_COMPLEX_SINGLE_VECTOR = 0x73,
  TYPE_LONG_COMPLEX_DOUBLE_VECTOR = 0x74,
  TYPE_LONG_STRING = 0x75,
  TYPE_LONG_BIT_VECTOR = 0x76,
  TYPE_CODE_VECTOR = 0x77,
  TYPE_LONG_FIXNUM_VECTOR = 0x78,
  TYPE_LONG_SB8_VECTOR = 0x79,
  TYPE_LONG_SB16_VECTOR = 0x7a,
  TYPE_LONG_SB32_VECTOR = 0x7b,
  TYPE_LONG_UB4_VECTOR = 0x7c,
  TYPE_LONG_UB8_VECTOR = 0x7d,  // also the filler of unused heap
  TYPE_LONG_UB16_VECTOR = 0x7e,
  TYPE_LONG_UB32_VECTOR = 0x7f,
  TYPE_INSTANCE_0 = 0x80,
  TYPE_INSTANCE_1 = 0x81,
  TYPE_MV_VECTOR = 0x82,
  TYPE_NODRIX_UPI = 0x83,
  TYPE_NODRIX_TRIPLE = 0x84,
  TYPE_SYMBOL_VALUE_VECTOR = 0x85,
  TYPE_GC_INFO = 0x86,
  TYPE_LOCATIVE = 0x87,
  TYPE_FUNCTION = 0x88,
  TYPE_CLOSURE = 0x89,
  TYPE_HASH_TABLE = 0x8a,
  TYPE_READTABLE = 0x8b,
  TYPE_STANDARD_INSTANCE = 0x8c,
  TYPE_SYSVECTOR = 0x8d,
  TYPE_STRUCTURE = 0x8f,
  TYPE_SHORT_UB64_VECTOR = 0xe0,
  TYPE_SHORT_SB64_VECTOR = 0xe1,
  TYPE_SHORT_8BIT_VECTOR = 0xe5,
  TYPE_LONG_UB64_VECTOR = 0xf0,
  TYPE_LONG_SB64_VECTOR = 0xf1,
  TYPE_LONG_REFUSED_8BIT_VECTOR = 0xf2,
};

// How the size of an object is found from its header (and word 1).
enum class object_form : uint8_t {
  invalid,       // no rule: a bad object, size 0
  fixed,         // base bytes
  short_vector,  // n = header >> 8; base 8
  long_vector,   // n = word 1 >> 3; base 16
  digits,        // n = header bytes 2-3 (bignum digits, 32 bits each)
  slot_count,    // n = header bits 16-31 (function objects, closures)
  count_field,   // n = header >> 8, not a vector (gc_info words, sysvector bytes)
};

// Which words a collector scans as Lisp references (word 0 is the header).
enum class ref_rule : uint8_t {
  none,
  words,          // words ref_first .. ref_last
  all_elements,   // every element of a short or long vector
  raw_last_flag,  // words 1-3, or 1-2 when header flag 0x80 is set
  element0,       // word 1 only (short mixed vector)
  mv_vector,      // words 2 .. 1 + (word 1 >> 3)
  symbol,         // word 1 (value, scanned specially) and words 3-7
  function,       // word 1 (entry, specially), words 3 .. 8 + n
  closure,        // word 1 (entry, specially), words 2 .. 3 + n
  sysvector,      // as the lispstatic collector decides
};

// How element i of a simple vector reads as a lisp_obj.
enum class element_rep : uint8_t {
  none,
  lisp_object,
  fixnum_tagged,
  ub1, ub4, ub8, sb8, ub16, sb16, ub32, sb32, ub64, sb64,
  char16,
  single_float, double_float, complex_single, complex_double,
  mixed,  // element 0 a Lisp object, the rest unsigned 64
};

struct type_info {
  object_form form = object_form::invalid;
  uint8_t base_bytes = 0;    // bytes before the elements (the whole size when fixed)
  uint8_t element_bits = 0;  // width of one counted unit
  uint8_t extra_units = 0;   // units counted in the size and not the length (string zero)
  ref_rule refs = ref_rule::none;
  uint8_t ref_first = 0, ref_last = 0;  // for ref_rule::words
  element_rep rep = element_rep::none;
};

namespace detail {

constexpr type_info fixed(uint8_t bytes, ref_rule r = ref_rule::none, uint8_t a = 0, uint8_t b = 0) {
  return {object_form::fixed, bytes, 0, 0, r, a, b, element_rep::none};
}
constexpr type_info shortv(uint8_t bits, element_rep rep, ref_rule r = ref_rule::none, uint8_t extra = 0) {
  return {object_form::short_vector, 8, bits, extra, r, 0, 0, rep};
}
constexpr type_info longv(uint8_t bits, element_rep rep, ref_rule r = ref_rule::none, uint8_t extra = 0) {
  return {object_form::long_vector, 16, bits, extra, r, 0, 0, rep};
}

constexpr std::array<type_info, 256> build_type_table() {
  std::array<type_info, 256> t{};
  using R = ref_rule;
  using E = element_rep;
  t[TYPE_SYMBOL] = fixed(64, R::symbol);
  t[TYPE_REMOTE_OBJECT] = fixed(32, R::raw_last_flag);
  t[TYPE_SINGLE_FLOAT] = fixed(16);
  t[TYPE_DOUBLE_FLOAT] = fixed(16);
  t[TYPE_BIGNUM] = {object_form::digits, 8, 32, 0, R::none, 0, 0, E::none};
  t[TYPE_RATIO] = fixed(32, R::words, 1, 2);
  t[TYPE_COMPLEX] = fixed(32, R::words, 1, 2);
  // Short vectors.
  t[0x60] = shortv(64, E::lisp_object, R::all_elements);
  t[0x61] = shortv(1, E::ub1);
  t[0x62] = shortv(8, E::ub8);
  t[0x63] = shortv(16, E::ub16);
  t[0x64] = shortv(32, E::ub32);
  t[0x65] = shortv(16, E::char16, R::none, 1);
  t[0x66] = shortv(32, E::single_float);
  t[0x67] = shortv(64, E::double_float);
  t[0x68] = shortv(8, E::sb8);
  t[0x69] = shortv(16, E::sb16);
  t[0x6a] = shortv(4, E::ub4);
  t[0x6b] = shortv(32, E::sb32);
  t[0x6c] = shortv(64, E::none);
  t[0x6d] = shortv(64, E::complex_single);
  t[0x6e] = shortv(128, E::complex_double);
  t[0x6f] = shortv(64, E::mixed, R::element0);
  // Long vectors.
  t[0x70] = longv(64, E::lisp_object, R::all_elements);
  t[0x71] = longv(32, E::single_float);
  t[0x72] = longv(64, E::double_float);
  t[0x73] = longv(64, E::complex_single);
  t[0x74] = longv(128, E::complex_double);
  t[0x75] = longv(16, E::char16, R::none, 1);
  t[0x76] = longv(1, E::ub1);
  t[0x77] = longv(16, E::ub16);
  t[0x78] = longv(64, E::fixnum_tagged);
  t[0x79] = longv(8, E::sb8);
  t[0x7a] = longv(16, E::sb16);
  t[0x7b] = longv(32, E::sb32);
  t[0x7c] = longv(4, E::ub4);
  t[0x7d] = longv(8, E::ub8);
  t[0x7e] = longv(16, E::ub16);
  t[0x7f] = longv(32, E::ub32);
  // Records and short-form objects.
  t[0x80] = shortv(64, E::lisp_object, R::all_elements);
  t[0x81] = shortv(64, E::lisp_object, R::all_elements);
  t[0x82] = shortv(64, E::lisp_object, R::mv_vector);
  t[0x83] = fixed(16);
  t[0x84] = fixed(64);
  t[0x85] = longv(64, E::lisp_object, R::all_elements);
  t[0x86] = {object_form::count_field, 64, 64, 0, R::none, 0, 0, E::none};
  t[0x87] = fixed(32, R::words, 1, 3);
  t[0x88] = {object_form::slot_count, 72, 64, 0, R::function, 0, 0, E::none};
  t[0x89] = {object_form::slot_count, 32, 64, 0, R::closure, 0, 0, E::none};
  t[0x8a] = fixed(96, R::words, 1, 11);
  t[0x8b] = fixed(32, R::words, 1, 3);
  t[0x8c] = fixed(32, R::raw_last_flag);
  t[0x8d] = {object_form::count_field, 8, 8, 0, R::sysvector, 0, 0, E::none};
  t[0x8f] = shortv(64, E::lisp_object, R::all_elements);
  t[0xe0] = shortv(64, E::ub64);
  t[0xe1] = shortv(64, E::sb64);
  t[0xe5] = shortv(8, E::ub8);
  t[0xf0] = longv(64, E::ub64);
  t[0xf1] = longv(64, E::sb64);
  t[0xf2] = longv(8, E::ub8);
  // Array headers: the data vector's type minus 0x20.
  for (unsigned c = 0; c < 256; ++c) {
    bool header = (c >= 0x40 && c <= 0x5f && c != 0x4c) || c == 0xc0 || c == 0xc1 || c == 0xc5 ||
                  (c >= 0xd0 && c <= 0xd2);
    if (header) t[c] = fixed(48, R::words, 1, 4);
  }
  return t;
}

}  // namespace detail

inline constexpr std::array<type_info, 256> TYPE_TABLE = detail::build_type_table();

constexpr const type_info& type_info_of(uint8_t code) { return TYPE_TABLE[code]; }
constexpr bool valid_type_code_p(uint8_t code) {
  return TYPE_TABLE[code].form != object_form::invalid;
}
constexpr bool array_header_type_p(uint8_t code) {
  return valid_type_code_p(code) && (code & 0x60) == 0x40;
}
// Simple vectors: 0x60-0x7f and 0xe0-0xff that have a rule.
constexpr bool simple_vector_type_p(uint8_t code) {
  return valid_type_code_p(code) && (code & 0x60) == 0x60;
}
// The kinds counted in header bits 8-63 (simple short vectors and the
// instance, values-vector and structure records).
constexpr bool short_form_p(uint8_t code) {
  return TYPE_TABLE[code].form == object_form::short_vector;
}
// Long vectors: count as a fixnum in word 1 (includes 0x85).
constexpr bool long_form_p(uint8_t code) {
  return TYPE_TABLE[code].form == object_form::long_vector;
}

static_assert(!valid_type_code_p(0x4c) && !valid_type_code_p(0x8e) && !valid_type_code_p(0xf5));
static_assert(array_header_type_p(0xc5) && !array_header_type_p(0x60));
static_assert(long_form_p(0x85) && short_form_p(0x8f) && !long_form_p(0x6f));

// Byte count of an object before rounding, from its header and word 1 (word 1
// is read only for long vectors). Saturates instead of overflowing for
// corrupt counts; 0 for an invalid type.
constexpr uint64_t object_raw_bytes(uint64_t header, uint64_t word1) {
  const type_info& ti = TYPE_TABLE[header_type(header)];
  uint64_t n = 0;
  switch (ti.form) {
    case object_form::invalid: return 0;
    case object_form::fixed: return ti.base_bytes;
    case object_form::short_vector:
    case object_form::count_field: n = header >> 8; break;
    case object_form::long_vector: n = word1 >> 3; break;
    case object_form::digits:
    case object_form::slot_count: n = header_field16(header); break;
  }
  unsigned __int128 bits = (unsigned __int128)(n + ti.extra_units) * ti.element_bits;
  unsigned __int128 bytes = ti.base_bytes + (bits + 7) / 8;
  constexpr uint64_t cap = ~uint64_t(0) & ~uint64_t(0xf);
  return bytes > cap ? cap : uint64_t(bytes);
}

// Size in bytes, rounded up to 16.
constexpr uint64_t object_size_bytes(uint64_t header, uint64_t word1) {
  return (object_raw_bytes(header, word1) + 15) & ~uint64_t(15);
}
// Size in 16-byte units, the unit the collectors count in.
constexpr uint64_t object_size_units(uint64_t header, uint64_t word1) {
  return object_size_bytes(header, word1) >> 4;
}
// Size of the non-cons object whose header is at `start`.
inline uint64_t object_size_units_at(const uint64_t* start) {
  uint8_t type = header_type(start[0]);
  return object_size_units(start[0], long_form_p(type) ? start[1] : 0);
}

// Element count of a short or long vector (0 for other kinds).
inline uint64_t vector_length(const uint64_t* start) {
  uint8_t type = header_type(start[0]);
  if (short_form_p(type)) return start[0] >> 8;
  if (long_form_p(type)) return start[1] >> 3;
  return 0;
}

// The run of words a collector scans as references, word numbers inclusive,
// for every rule but symbol and sysvector (which have their own walkers). The
// special word 1 of functions and closures is not included. `count` is 0 when
// nothing is scanned.
struct reference_words {
  uint64_t first;
  uint64_t count;
};

inline reference_words reference_words_of(const uint64_t* start) {
  uint64_t h = start[0];
  const type_info& ti = TYPE_TABLE[header_type(h)];
  switch (ti.refs) {
    case ref_rule::none:
    case ref_rule::sysvector: return {0, 0};
    case ref_rule::words: return {ti.ref_first, uint64_t(ti.ref_last - ti.ref_first + 1)};
    case ref_rule::all_elements:
      return ti.form == object_form::short_vector ? reference_words{1, h >> 8}
                                                  : reference_words{2, start[1] >> 3};
    case ref_rule::raw_last_flag:
      return {1, (header_flags(h) & RAW_LAST_WORD_FLAG) ? 2u : 3u};
    case ref_rule::element0: return {1, (h >> 8) ? 1u : 0u};
    case ref_rule::mv_vector: {
      uint64_t len = h >> 8, fill = start[1] >> 3;
      // Never beyond the vector itself, whatever its fill count says.
      uint64_t room = len > 1 ? len - 1 : 0;
      return {2, fill < room ? fill : room};
    }
    case ref_rule::symbol: return {3, 5};
    case ref_rule::function: return {3, uint64_t(header_field16(h)) + 6};
    case ref_rule::closure: return {2, uint64_t(header_field16(h)) + 2};
  }
  return {0, 0};
}

}  // namespace lisp
