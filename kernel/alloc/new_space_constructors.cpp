// The constructors that carry their own allocation steps: bignums, values
// vectors, simple general vectors, weak and weak-key vectors, finalizations,
// strings and structures; and the boxing of raw integers.
//
// Each reads its arguments from the entry frame after its one allocation
// (the collector may have moved them), writes the header first, then the
// body. Sizes are unsigned and checked before rounding.
#include <cstring>

#include "global_table.h"
#include "kernel/alloc/object_alloc.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));
}

// Only a refused size writes *result; on success it is left unset, so callers test the returned
// pointer first. The header sits 16 bytes past the prefix: prefix p gives header p + 0x10, and
// other_reference then yields p + 0x22, the same value prefix_reference(p) gives.
uint64_t* gs_object(uint64_t tb, uint64_t size, uint16_t flags, lisp_obj* result) {
  uint64_t p = gs_allocate_prefix(tb, size, flags);
  if (p == 0) {
    *result = raise_internal_error(tb, InternalError::VectorTooLong, {gs_size_datum(size)});
    return nullptr;
  }
  return reinterpret_cast<uint64_t*>(p + kPrefixBytes);
}

// *n is written only when both tests pass. The fixnum test must come first, since fixnum_value has
// a meaning only for a fixnum.
bool gs_count_argument(uint64_t tb, lisp_obj arg, uint64_t* n, lisp_obj* result) {
  if (!fixnump(arg)) {
    *result = raise_internal_error(tb, InternalError::SubscriptNotFixnum, {arg});
    return false;
  }
  if (fixnum_value(arg) < 0) {
    *result = raise_internal_error(tb, InternalError::SubscriptRange, {arg});
    return false;
  }
  *n = uint64_t(fixnum_value(arg));
  return true;
}

// The error's datum is the count n and not a byte size, because *size holds nothing usable once
// the arithmetic has been refused.
bool gs_sized(uint64_t tb, uint64_t base, uint64_t n, uint64_t unit, uint64_t* size,
              lisp_obj* result) {
  if (gs_checked_size(base, n, unit, size)) return true;
  *result = raise_internal_error(tb, InternalError::VectorTooLong, {gs_size_datum(n)});
  return false;
}

// The limit comes from the header, whose count is passed as a uint16_t: 0x10000 digits would be
// recorded as 0. Digits are 4 bytes after an 8-byte header, so d = 2 takes 16 bytes. Callers tell
// a bignum from an error's value with otherp before they touch the digits.
lisp_obj gs_newbignum(uint64_t tb, uint64_t d) {
  if (d > 0xffff) return raise_internal_error(tb, InternalError::BignumTooLong, {gs_size_datum(d)});
  lisp_obj r;
  uint64_t* w = gs_object(tb, 8 + 4 * d, kPrefixOrdinary, &r);
  if (!w) return r;
  w[0] = make_header(TYPE_BIGNUM, 0, uint16_t(d));
  return other_reference(w);
}

lisp_obj gs_box_unsigned(uint64_t tb, uint64_t v) {
  if (v <= uint64_t(MOST_POSITIVE_FIXNUM)) return make_fixnum(int64_t(v));
  lisp_obj b = gs_newbignum(tb, 2);
  if (!otherp(b)) return b;
  // Both 32-bit digits are written as one 64-bit word, which puts the low half in digit 0 and the
  // high half in digit 1.
  object_words(b)[1] = v;
  return b;
}

lisp_obj gs_box_signed(uint64_t tb, int64_t v) {
  lisp_obj b = gs_newbignum(tb, 2);
  if (v >= MOST_NEGATIVE_FIXNUM && v <= MOST_POSITIVE_FIXNUM) return make_fixnum(v);
  if (!otherp(b)) return b;
  uint64_t* w = object_words(b);
  // A bignum holds a magnitude with its sign apart. Negating in unsigned arithmetic keeps the most
  // negative int64_t defined: it gives the magnitude 2^63, where -v would overflow.
  w[1] = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  if (v < 0) w[0] |= uint64_t(BIGNUM_NEGATIVE) << HEADER_FLAGS_SHIFT;
  return b;
}

namespace {

// Header and length take one word each, hence the base of 16, and element i lies at word 2 + i: n
// = 3 asks for 40 bytes. With init false a second argument is ignored and the elements are nil,
// which lets the weak-key constructor give that argument another use.
lisp_obj general_vector(entry_frame* f, uint64_t tb, lisp_obj nil, uint16_t flags, bool init) {
  lisp_obj r;
  uint64_t n, size;
  if (!gs_count_argument(tb, f->arg(0), &n, &r) || !gs_sized(tb, 16, n, 8, &size, &r)) return r;
  uint64_t* w = gs_object(tb, size, flags, &r);
  if (!w) return r;
  lisp_obj fill = init && f->nargs() == 2 ? f->arg(1) : nil;
  w[0] = TYPE_LONG_GENERAL_VECTOR;
  w[1] = make_fixnum(int64_t(n));
  for (uint64_t i = 0; i < n; ++i) w[2 + i] = fill;
  return other_reference(w);
}

}  // namespace

extern "C" {

// These two entries receive no thread block, so they read the current one from the thread-local
// slot.
lisp_obj newbignum(uint64_t digits) { return gs_newbignum(lisp_thread_block_slot, digits); }
lisp_obj unsigned_fixnum_or_bignum_value(uint64_t v) {
  return gs_box_unsigned(lisp_thread_block_slot, v);
}

lisp_obj new_bignum_body(entry_frame* f, uint64_t tb, lisp_obj) {
  lisp_obj r;
  uint64_t n;
  if (!gs_count_argument(tb, f->arg(0), &n, &r)) return r;
  lisp_obj b = gs_newbignum(tb, n);
  if (!otherp(b)) return b;
  // Preset to 2^60 (as two digits): the loader fills the digits afterwards.
  // Digits 0 and 1 lie in the object's first 16-byte unit whatever n is.
  uint32_t* digits = reinterpret_cast<uint32_t*>(object_words(b) + 1);
  digits[0] = 0;
  // 0x10000000 is 2^28, and digit 1 counts in units of 2^32, which together make 2^60.
  digits[1] = 0x10000000;
  return b;
}

// Slots 8 and 22: the raw word in rcx (not homed: a raw word).
lisp_obj box_to_new_bignum_body(entry_frame* f, uint64_t tb, lisp_obj) {
  return gs_box_signed(tb, int64_t(f->values[0]));
}
lisp_obj unsigned_fixnum_or_bignum_body(entry_frame* f, uint64_t tb, lisp_obj) {
  return gs_box_unsigned(tb, f->values[0]);
}

// The element count is packed into the header word, so the base is 8 and element i lies at word 1
// + i. Element 0 starts as fixnum 0 and the others as nil.
lisp_obj new_mv_vector_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj r;
  uint64_t n, size;
  if (!gs_count_argument(tb, f->arg(0), &n, &r) || !gs_sized(tb, 8, n, 8, &size, &r)) return r;
  uint64_t* w = gs_object(tb, size, kPrefixNeverTenure, &r);
  if (!w) return r;
  w[0] = make_short_vector_header(TYPE_MV_VECTOR, n);
  if (n) w[1] = make_fixnum(0);
  for (uint64_t i = 1; i < n; ++i) w[1 + i] = nil;
  // An empty vector asks for 8 bytes but occupies a 16-byte unit; its second word is padding and
  // is cleared.
  if (!n) w[1] = 0;
  return other_reference(w);
}

lisp_obj new_simple_vector_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return general_vector(f, tb, nil, kPrefixOrdinary, true);
}
lisp_obj new_weak_vector_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return general_vector(f, tb, nil, kPrefixWeak | kPrefixNeverTenure, false);
}
lisp_obj new_weak_key_vector_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  // 0x16 is kPrefixWeakKeys, kPrefixWeak and kPrefixNeverTenure together; 0x14 is the same without
  // kPrefixNeverTenure. The presence of a second argument makes the choice, whatever its value.
  uint16_t flags = f->nargs() == 2 ? 0x14 : 0x16;
  return general_vector(f, tb, nil, flags, false);
}

lisp_obj new_finalization_body(entry_frame*, uint64_t tb, lisp_obj nil) {
  lisp_obj r;
  uint64_t* w = gs_object(tb, 32, kPrefixFinalization | kPrefixNeverTenure, &r);
  if (!w) return r;
  // Three elements after the one-word header: 8 + 3 * 8 gives the 32 bytes requested above.
  w[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 3);
  w[1] = w[2] = w[3] = nil;
  return other_reference(w);
}

// The base of 18 is header and length plus one 2-byte terminator. For n = 5 the size is 28: units
// at bytes 16 to 25 and the zero at 26. The length word counts 5, without the terminator.
lisp_obj new_simple_string_body(entry_frame* f, uint64_t tb, lisp_obj) {
  lisp_obj r;
  uint64_t n, size;
  if (!gs_count_argument(tb, f->arg(0), &n, &r) || !gs_sized(tb, 18, n, 2, &size, &r)) return r;
  uint64_t* w = gs_object(tb, size, kPrefixOrdinary, &r);
  if (!w) return r;
  w[0] = TYPE_LONG_STRING;
  w[1] = make_fixnum(int64_t(n));
  uint16_t* units = reinterpret_cast<uint16_t*>(&w[2]);
  if (f->nargs() != 1) {
    // The shift drops the reference's low four bits, and the cast keeps the next sixteen as the
    // code unit.
    uint16_t c = uint16_t(f->arg(1) >> 4);
    for (uint64_t i = 0; i < n; ++i) units[i] = c;
  }
  units[n] = 0;
  return other_reference(w);
}

// Element 0: the type, or with the struct-type switch on, word 13 of the
// value its property list holds under the struct-type indicator; a value too
// short to have a word 13 leaves the type itself.
lisp_obj new_struct_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  // k counts the slots after the type. The test keeps a call without arguments from wrapping to a
  // huge count; it makes a structure of one element, nil.
  size_t k = f->nargs() ? f->nargs() - 1 : 0;
  lisp_obj r;
  uint64_t size;
  if (!gs_sized(tb, 16, k, 8, &size, &r)) return r;
  uint64_t* w = gs_object(tb, size, kPrefixOrdinary, &r);
  if (!w) return r;
  // The count includes element 0: with three slots it is 4 and the size is 16 + 24 = 40 bytes, the
  // type in word 1 and the slots in words 2 to 4.
  w[0] = make_short_vector_header(TYPE_STRUCTURE, k + 1);
  lisp_obj type = f->nargs() ? f->arg(0) : nil;
  lisp_obj slot0 = type;
  if (global_cell(nil, GC_STRUCT_TYPE_SWITCH) != nil && (type & 0xf) == 0xb && type != nil) {
    lisp_obj indicator = global_cell(nil, GC_STRUCT_TYPE_INDICATOR);
    lisp_obj plist = object_words(type)[5];
    // Walks the list two conses at a time, key then value. The step limit ends the walk on a
    // circular list, and a key with no cons after it stops the search; in both cases the type
    // itself stays in element 0.
    for (int steps = 0; consp(plist) && steps < 100000; ++steps) {
      lisp_obj key = *reinterpret_cast<lisp_obj*>(plist - 0x11);
      lisp_obj rest = *reinterpret_cast<lisp_obj*>(plist - 0x9);
      if (!consp(rest)) break;
      if (key == indicator) {
        lisp_obj v = *reinterpret_cast<lisp_obj*>(rest - 0x11);
        // Word 13 covers bytes 104 to 111, so the object must span at least 112 bytes before it is
        // read.
        if (otherp(v) && object_size_bytes(object_words(v)[0], object_words(v)[1]) >= 14 * 8)
          slot0 = object_words(v)[13];
        break;
      }
      plist = *reinterpret_cast<lisp_obj*>(rest - 0x9);
    }
  }
  w[1] = slot0;
  for (size_t i = 1; i <= k; ++i) w[1 + i] = f->arg(i);
  return other_reference(w);
}

}  // extern "C"
