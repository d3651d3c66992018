// Tagged references and object headers: the encoding shared by compiled Lisp
// code, images, both collectors, the loader and the printer. Every number here
// is fixed by code already compiled into images; none may change.
//
// A `lisp_obj` is one 64-bit word. Low 3 bits zero: a fixnum (value = word >> 3,
// arithmetic). Otherwise the low 4 bits are the object tag:
//
//   tag  | meaning
//   -----+----------------------------------------------------------------
//   0, 8 | fixnum
//   0x1  | cons: 16 bytes, car then cdr
//   0x2  | other heap object, starts with an object header
//   0x3  | never a reference: a collector marks a moved cons's car with it
//   0x6  | immediate: character = code << 4 | 6
//   0x9  | nil and nothing else
//   0xb  | symbol, and the value locative (type 0x87)
//   0xe  | remote object (type 0x0e)
//   else | not a valid reference
//
// Heap objects start on a 16-byte boundary S and are referenced as
// S + 0x10 + tag, so S = (p & ~0xf) - 0x10 whatever the tag, and word k of an
// object is at p + 8k - 0x10 - tag.
//
// Object header (word 0 of every non-cons object):
//
//   bits   | field
//   -------+--------------------------------------------------------------
//   0-7    | type code (include/type_table.h)
//   8-15   | flags; the sign of a bignum (0 or 0x80); the kind of a function
//          | object (0x80 compiled, 0xc8 byte-compiled, 0x48 interpreted)
//   16-31  | 16-bit field: bignum digit count, array rank, symbol package,
//          | slot count of function objects and closures
//   32-63  | serial of remote objects and standard instances; zero in
//          | function objects and closures
//   8-63   | short vectors: element count (no flags byte); sysvectors: byte
//          | count of the object less its header word; gc_info: table words
//
// A function object's flags proper (argument representation codes, unusable,
// closure template) live in byte 0 of its word 2, not in the header.
#pragma once
#include <cstdint>

using lisp_obj = uint64_t;

namespace lisp {

// ---- tags ------------------------------------------------------------------
inline constexpr uint64_t TAG_MASK = 0xf;
inline constexpr uint64_t FIXNUM_MASK = 0x7;
inline constexpr unsigned FIXNUM_SHIFT = 3;

enum object_tag : uint8_t {
  TAG_FIXNUM_EVEN = 0x0,
  TAG_CONS = 0x1,
  TAG_OTHER = 0x2,
  TAG_FORWARDED_CONS = 0x3,
  TAG_IMMEDIATE = 0x6,
  TAG_FIXNUM_ODD = 0x8,
  TAG_NIL = 0x9,
  TAG_SYMBOL = 0xb,
  TAG_REMOTE = 0xe,
};

inline constexpr int64_t MOST_POSITIVE_FIXNUM = (int64_t(1) << 60) - 1;
inline constexpr int64_t MOST_NEGATIVE_FIXNUM = -(int64_t(1) << 60);

constexpr unsigned tag_of(lisp_obj p) { return unsigned(p & TAG_MASK); }
constexpr bool fixnump(lisp_obj p) { return (p & FIXNUM_MASK) == 0; }
constexpr bool characterp(lisp_obj p) { return (p & TAG_MASK) == TAG_IMMEDIATE; }
constexpr bool consp(lisp_obj p) { return (p & TAG_MASK) == TAG_CONS; }
constexpr bool otherp(lisp_obj p) { return (p & TAG_MASK) == TAG_OTHER; }
constexpr bool remotep(lisp_obj p) { return (p & TAG_MASK) == TAG_REMOTE; }
// True for nil, symbols and value locatives (tags 9 and 0xb) only.
constexpr bool symbol_or_nil_p(lisp_obj p) { return (p & 0xd) == 9; }
// Never a heap reference: the store barrier skips these.
constexpr bool immediatep(lisp_obj p) { return fixnump(p) || characterp(p); }
// A tag that names a heap object (cons, other, symbol, remote).
constexpr bool heap_tag_p(unsigned tag) {
  return tag == TAG_CONS || tag == TAG_OTHER || tag == TAG_SYMBOL || tag == TAG_REMOTE;
}
// A word that is some valid reference (nil is checked by tag only here).
constexpr bool valid_tag_p(lisp_obj p) {
  unsigned t = tag_of(p);
  return fixnump(p) || t == TAG_IMMEDIATE || t == TAG_NIL || heap_tag_p(t);
}

constexpr lisp_obj make_fixnum(int64_t v) { return lisp_obj(uint64_t(v) << FIXNUM_SHIFT); }
constexpr int64_t fixnum_value(lisp_obj p) { return int64_t(p) >> FIXNUM_SHIFT; }
constexpr bool fits_fixnum(int64_t v) {
  return v >= MOST_NEGATIVE_FIXNUM && v <= MOST_POSITIVE_FIXNUM;
}
constexpr lisp_obj make_character(uint16_t code) { return (lisp_obj(code) << 4) | TAG_IMMEDIATE; }
constexpr uint16_t character_code(lisp_obj p) { return uint16_t(p >> 4); }

// ---- heap addressing ---------------------------------------------------------
// Start S of the object a heap reference names (its header, or a cons's car).
constexpr uint64_t object_start(lisp_obj p) { return (p & ~TAG_MASK) - 0x10; }
constexpr lisp_obj tagged_reference(uint64_t start, unsigned tag) { return start + 0x10 + tag; }
inline uint64_t* object_words(lisp_obj p) { return reinterpret_cast<uint64_t*>(object_start(p)); }
// Displacement from a reference of tag `tag` to word k of its object.
constexpr int64_t word_displacement(unsigned tag, unsigned k) {
  return int64_t(8 * k) - 0x10 - int64_t(tag);
}
static_assert(word_displacement(TAG_CONS, 0) == -0x11 && word_displacement(TAG_CONS, 1) == -0x9);
static_assert(word_displacement(TAG_OTHER, 0) == -0x12 && word_displacement(TAG_OTHER, 4) == 0xe);
static_assert(word_displacement(TAG_SYMBOL, 0) == -0x1b && word_displacement(TAG_SYMBOL, 4) == 0x5);
static_assert(word_displacement(TAG_REMOTE, 3) == -0x6);

// Short-vector data begin at word 1 (p - 0xa), long-vector data at word 2 (p - 2).
inline constexpr int64_t SHORT_VECTOR_DATA_DISPLACEMENT = -0xa;
inline constexpr int64_t LONG_VECTOR_DATA_DISPLACEMENT = -0x2;

// ---- object header -----------------------------------------------------------
inline constexpr uint64_t HEADER_TYPE_MASK = 0xff;
inline constexpr unsigned HEADER_FLAGS_SHIFT = 8;
inline constexpr uint64_t HEADER_FLAGS_MASK = uint64_t(0xff) << HEADER_FLAGS_SHIFT;
inline constexpr unsigned HEADER_FIELD16_SHIFT = 16;
inline constexpr uint64_t HEADER_FIELD16_MASK = uint64_t(0xffff) << HEADER_FIELD16_SHIFT;
inline constexpr unsigned HEADER_SERIAL_SHIFT = 32;
inline constexpr uint64_t HEADER_SERIAL_MASK = uint64_t(0xffffffff) << HEADER_SERIAL_SHIFT;
inline constexpr unsigned HEADER_COUNT_SHIFT = 8;  // short vectors, sysvectors, gc_info
static_assert((HEADER_TYPE_MASK & HEADER_FLAGS_MASK) == 0);
static_assert((HEADER_FLAGS_MASK & HEADER_FIELD16_MASK) == 0);
static_assert((HEADER_FIELD16_MASK & HEADER_SERIAL_MASK) == 0);
static_assert((HEADER_TYPE_MASK | HEADER_FLAGS_MASK | HEADER_FIELD16_MASK | HEADER_SERIAL_MASK) ==
              ~uint64_t(0));

constexpr uint8_t header_type(uint64_t h) { return uint8_t(h & HEADER_TYPE_MASK); }
constexpr uint8_t header_flags(uint64_t h) { return uint8_t(h >> HEADER_FLAGS_SHIFT); }
constexpr uint16_t header_field16(uint64_t h) { return uint16_t(h >> HEADER_FIELD16_SHIFT); }
constexpr uint32_t header_serial(uint64_t h) { return uint32_t(h >> HEADER_SERIAL_SHIFT); }
constexpr uint64_t header_count(uint64_t h) { return h >> HEADER_COUNT_SHIFT; }
constexpr uint64_t make_header(uint8_t type, uint8_t flags = 0, uint16_t field16 = 0,
                               uint32_t serial = 0) {
  return uint64_t(type) | uint64_t(flags) << HEADER_FLAGS_SHIFT |
         uint64_t(field16) << HEADER_FIELD16_SHIFT | uint64_t(serial) << HEADER_SERIAL_SHIFT;
}
constexpr uint64_t make_short_vector_header(uint8_t type, uint64_t count) {
  return count << HEADER_COUNT_SHIFT | type;
}

// Flag bits of header byte 1 with a fixed meaning.
inline constexpr uint8_t BIGNUM_NEGATIVE = 0x80;
inline constexpr uint8_t RAW_LAST_WORD_FLAG = 0x80;  // remote objects, standard instances
inline constexpr uint8_t FUNCTION_KIND_COMPILED = 0x80;
inline constexpr uint8_t FUNCTION_KIND_BYTE_COMPILED = 0xc8;
inline constexpr uint8_t FUNCTION_KIND_INTERPRETED = 0x48;
inline constexpr uint8_t FUNCTION_KIND_FOREIGN_CALLABLE = 0x10;
inline constexpr uint8_t FUNCTION_UNDEFINED_MARK = 0x08;
inline constexpr uint8_t CLOSURE_SPECIAL_OPERATOR = 0x10;
inline constexpr uint8_t CLOSURE_MACRO = 0x20;
// Byte 0 of a function object's word 2.
inline constexpr uint8_t FUNCTION_HAS_ARG_CODES = 0x80;
inline constexpr uint8_t FUNCTION_NOT_USABLE = 0x40;
inline constexpr uint8_t FUNCTION_CLOSURE_TEMPLATE = 0x04;

// Kind of any value: the tag, or the header's type byte when the tag is 2.
// 0x00-0x0f are tags, 0x10 and above header type codes.
inline unsigned value_kind(lisp_obj p) {
  unsigned t = tag_of(p);
  if (t == TAG_OTHER) return header_type(*object_words(p));
  return t;
}

}  // namespace lisp
