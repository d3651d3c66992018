// Simple vectors and arrays: make_svector for every vector type, the
// generic reader aref and writer _inv_s_aref (one arm per element
// representation, array headers followed down their data chain),
// calc_index, make_array_header and the two shrinkers.
//
// Invariants:
// - Nothing is read or stored out of bounds: every index is checked against
//   the vector's length (or, for gc_info, its word count) first, and a
//   failed check raises the internal error and stops the operation.
// - Sizes are unsigned and checked before rounding (internal error 56 on
//   wrap); lengths are fixnums (16 otherwise), never negative (13).
// - Reference stores into a vector that may be old go through the store
//   barrier, including make_svector's fill of old and lispstatic vectors.
// - Readers that box (floats, complexes, wide integers) allocate; the vector
//   and subscripts are read before, never after, an allocation.
#include "kernel/alloc/vectors.h"

#include <cstring>

#include "global_table.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/alloc/old_space.h"
#include "kernel/calls/heap_hooks.h"
#include "type_table.h"

using namespace lisp;

extern "C" uint64_t other_from_static(uint64_t bytes, uint64_t old);

namespace {

using IE = InternalError;

// The lower and upper bounds come first, so the later narrowing to uint8_t loses nothing. A code
// inside a listed gap is refused even if valid_type_code_p would take it; whatever survives the
// gaps must still be a valid type code.
bool accepted_vector_type(unsigned t) {
  if (t < 0x60 || t > 0xf2) return false;
  if (t == 0x6c || t == 0x80 || t == 0x81 || t == 0x83 || t == 0x84) return false;
  if (t >= 0x86 && t <= 0x8e) return false;
  if (t >= 0x90 && t <= 0xdf) return false;
  if (t >= 0xe2 && t <= 0xef) return false;
  return valid_type_code_p(uint8_t(t));
}

// The short form keeps its length in the header above the low 8 bits, so data starts at word 1.
// The long form spends word 1 on a fixnum length, so data starts at word 2. length_of follows the
// same split.
uint64_t* data_of(uint64_t* w, uint8_t t) { return short_form_p(t) ? &w[1] : &w[2]; }
uint64_t length_of(uint64_t* w, uint8_t t) {
  return short_form_p(t) ? w[0] >> 8 : uint64_t(fixnum_value(w[1]));
}

// The 64-bit two's-complement value of an integer (a fixnum, or a bignum's
// low two digits with its sign).
bool integer_bits(lisp_obj v, uint64_t* out) {
  if (fixnump(v)) {
    *out = uint64_t(fixnum_value(v));
    return true;
  }
  if (otherp(v) && header_type(object_words(v)[0]) == TYPE_BIGNUM) {
    uint64_t* w = object_words(v);
    // The field counts 32-bit digits. A one-digit bignum uses only the low half of word 1, so the
    // upper half is masked off. A negative one is converted from sign and magnitude: magnitude 5
    // with the flag set becomes 0 - 5, the two's-complement -5. Digits beyond the second are
    // dropped, so a caller that cares about range must check the digit count itself, as
    // write_element does.
    uint16_t n = header_field16(w[0]);
    uint64_t mag = n >= 2 ? w[1] : n == 1 ? uint32_t(w[1]) : 0;
    *out = (header_flags(w[0]) & BIGNUM_NEGATIVE) ? uint64_t(0) - mag : mag;
    return true;
  }
  // *out is left untouched here, so a caller that ignores the result must set it beforehand, as
  // fill_vector does with bits = 0.
  return false;
}

// Despite the name this gives the header type of any other-tagged object, and 0 for everything
// else. write_element relies on that to test for a complex as well as for a float.
uint8_t float_type(lisp_obj v) { return otherp(v) ? header_type(object_words(v)[0]) : 0; }

// Reference and fixnum vectors are filled on every call, because the collector and the readers
// take their words as Lisp values. Raw representations are filled only when init_p is set;
// otherwise their elements keep whatever the allocated memory held.
void fill_vector(lisp_obj vec, uint64_t* w, uint8_t t, uint64_t n, lisp_obj init, bool init_p,
                 bool barrier) {
  uint64_t* d = data_of(w, t);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(d);
  const type_info& ti = type_info_of(t);
  auto put_ref = [&](uint64_t i, lisp_obj v) {
    if (barrier)
      calls_store_barrier(vec, reinterpret_cast<lisp_obj*>(&d[i]), v);
    else
      d[i] = v;
  };
  // init is stored here even when init_p is false; the caller without an initial element passes
  // nil, which gives nil elements.
  if (t == 0x60 || t == 0x70 || t == 0x82 || t == 0x85 || t == 0x8f) {
    for (uint64_t i = 0; i < n; ++i) put_ref(i, init);
    return;
  }
  // Elements of this type must be fixnums, so the default is fixnum 0 rather than nil.
  if (t == 0x78) {
    for (uint64_t i = 0; i < n; ++i) put_ref(i, init_p ? init : make_fixnum(0));
    return;
  }
  if (!init_p) return;
  uint64_t bits = 0;
  integer_bits(init, &bits);
  switch (ti.rep) {
    case element_rep::ub64:
    case element_rep::sb64:
    // This writes raw bits into element 0 too, although that element is a reference. make_svector
    // puts nil there afterwards.
    case element_rep::mixed:
      for (uint64_t i = 0; i < n; ++i) d[i] = bits;
      break;
    case element_rep::ub32:
    case element_rep::sb32:
      for (uint64_t i = 0; i < n; ++i) reinterpret_cast<uint32_t*>(d)[i] = uint32_t(bits);
      break;
    case element_rep::single_float:
      for (uint64_t i = 0; i < n; ++i)
        reinterpret_cast<uint32_t*>(d)[i] = uint32_t(object_words(init)[1]);
      break;
    case element_rep::double_float:
      for (uint64_t i = 0; i < n; ++i) d[i] = object_words(init)[1];
      break;
    case element_rep::complex_single: {
      // A complex holds references to its two part floats in words 1 and 2, and each float holds
      // its bits in its own word 1, hence the double step. The parts are then laid side by side,
      // real first, at positions 2i and 2i + 1.
      uint32_t re = uint32_t(object_words(object_words(init)[1])[1]);
      uint32_t im = uint32_t(object_words(object_words(init)[2])[1]);
      for (uint64_t i = 0; i < n; ++i) {
        reinterpret_cast<uint32_t*>(d)[2 * i] = re;
        reinterpret_cast<uint32_t*>(d)[2 * i + 1] = im;
      }
      break;
    }
    case element_rep::complex_double: {
      uint64_t re = object_words(object_words(init)[1])[1];
      uint64_t im = object_words(object_words(init)[2])[1];
      for (uint64_t i = 0; i < n; ++i) {
        d[2 * i] = re;
        d[2 * i + 1] = im;
      }
      break;
    }
    case element_rep::ub16:
    case element_rep::sb16:
      for (uint64_t i = 0; i < n; ++i) reinterpret_cast<uint16_t*>(d)[i] = uint16_t(bits);
      break;
    case element_rep::ub8:
    case element_rep::sb8:
      std::memset(bytes, int(uint8_t(bits)), n);
      break;
    case element_rep::char16:
      for (uint64_t i = 0; i < n; ++i) reinterpret_cast<uint16_t*>(d)[i] = character_code(init);
      break;
    case element_rep::ub4:
      // Multiplying by 0x11 copies the nibble into both halves of a byte: 5 becomes 0x55. The byte
      // count rounds up, so 3 elements fill 2 bytes and the spare upper nibble is filled as well.
      std::memset(bytes, int((bits & 0xf) * 0x11), (n + 1) / 2);
      break;
    case element_rep::ub1: {
      // Any initial value other than fixnum 0 sets every bit. Whole 32-bit words are written, so
      // 33 elements fill two words and the bits after the last element get the same value.
      uint32_t v = init == make_fixnum(0) ? 0 : 0xffffffffu;
      for (uint64_t i = 0; i < (n + 31) / 32; ++i) reinterpret_cast<uint32_t*>(d)[i] = v;
      break;
    }
    default:
      break;
  }
}

}  // namespace

namespace {

// Arguments are checked before anything is allocated, then the space is chosen from where, the
// header is written and the elements are filled. From the allocation on, the initial element may
// be read only through its rooted word.
lisp_obj make_svector(uint64_t tb, lisp_obj length, const rooted* initial, lisp_obj type,
                      bool init_p, lisp_obj where) {
  lisp_obj nil = globs[1];
  if (!fixnump(length)) return raise_internal_error(tb, IE::SubscriptNotFixnum, {length});
  if (fixnum_value(length) < 0) return raise_internal_error(tb, IE::SubscriptRange, {length});
  unsigned t = fixnump(type) ? unsigned(fixnum_value(type)) : 0;
  if (!fixnump(type) || fixnum_value(type) < 0 || !accepted_vector_type(t)) {
    raise_internal_error(tb, IE::UnhandledCase, {type});
    return nil;
  }
  // Code vectors are built by their own allocator; the initial element and where play no part for
  // them.
  if (t == TYPE_CODE_VECTOR) {
    return gs_new_code_vector(tb, length, nil);
  }
  uint64_t n = uint64_t(fixnum_value(length));
  const type_info& ti = type_info_of(uint8_t(t));
  // Elements of type 0xf2 cannot be set one by one: simple_index refuses every index into it. An
  // initial element is therefore accepted only when the length is 0.
  if (t == 0xf2 && init_p && n > 0) return raise_internal_error(tb, IE::SubscriptRange, {length});
  uint64_t size;
  // At 16 bytes an element, 2^59 elements would already come to 2^63 bytes, so such lengths are
  // turned away before the size is computed. Other widths rely on the checked size function alone.
  if ((ti.element_bits == 128 && n >= (uint64_t{1} << 59)) ||
      !gs_checked_bits_size(ti.base_bytes, n + ti.extra_units, ti.element_bits, &size))
    return raise_internal_error(tb, IE::VectorTooLong, {length});
  uint64_t* w;
  // The barrier is chosen by the space asked for, not the one obtained. It is still used when
  // other_from_old had to fall back to new space.
  bool barrier = where != nil;
  if (where == nil) {
    lisp_obj r;
    w = gs_object(tb, size, kPrefixOrdinary, &r);
    if (!w) return r;
  } else if (where == make_fixnum(0)) {
    w = reinterpret_cast<uint64_t*>(other_from_static(size, 0));
    if (!w) return raise_internal_error(tb, IE::StaticAllocation, {gs_size_datum(size)});
  } else {
    w = reinterpret_cast<uint64_t*>(other_from_old(tb, size));
    if (!w) return raise_internal_error(tb, IE::VectorTooLong, {length});
  }
  uint8_t tc = uint8_t(t);
  if (short_form_p(tc)) {
    w[0] = make_short_vector_header(tc, n);
    // With no elements, the fill below would never touch word 1, so it is zeroed here instead of
    // keeping old memory contents.
    if (n == 0) w[1] = 0;
  } else {
    w[0] = tc;
    w[1] = make_fixnum(int64_t(n));
  }
  lisp_obj v = other_reference(w);
  // Element n, one past the length, becomes a zero terminator. It is not part of the length, so
  // aref cannot reach it; shrink_lvector writes a new one when it shortens a vector of type 0x65
  // or 0x75.
  if (ti.rep == element_rep::char16) reinterpret_cast<uint16_t*>(data_of(w, tc))[n] = 0;
  // The initial element is fetched only now because the allocation above may have moved it.
  fill_vector(v, w, tc, n, initial ? initial->get() : nil, init_p, barrier);
  // Element 0 of this type is a reference while the rest are raw words. It needs a valid Lisp
  // value whether or not the fill ran, so it is set to nil last.
  if (t == 0x6f && n > 0) {
    if (barrier)
      calls_store_barrier(v, reinterpret_cast<lisp_obj*>(&w[1]), nil);
    else
      w[1] = nil;
  }
  return v;
}

}  // namespace

lisp_obj gs_make_svector(uint64_t tb, lisp_obj length, const rooted& initial, lisp_obj type,
                         bool init_p, lisp_obj where) {
  return make_svector(tb, length, &initial, type, init_p, where);
}

// Without an initial element there is nothing to root, so a null pointer is passed and
// make_svector uses nil in its place.
lisp_obj gs_make_svector(uint64_t tb, lisp_obj length, lisp_obj type, lisp_obj where) {
  return make_svector(tb, length, nullptr, type, false, where);
}

namespace {

// The result of a successful locate: a data vector and an index already checked against it. The
// vector is an unrooted reference, so it must be used before anything allocates.
struct access {
  lisp_obj vector;
  uint64_t index;
};

// A simple vector's bounds, or an array header followed to its data vector.
// Returns false with the error's value in *err.
bool locate(uint64_t tb, lisp_obj array, const lisp_obj* subs, size_t nsubs, access* a,
            lisp_obj* err, bool store);

bool simple_index(uint64_t tb, lisp_obj vec, uint64_t* w, uint8_t t, const lisp_obj* subs,
                  size_t nsubs, uint64_t* index, lisp_obj* err) {
  if (nsubs != 1) {
    *err = raise_internal_error(tb, IE::WrongRank, {vec});
    return false;
  }
  if (!fixnump(subs[0])) {
    *err = raise_internal_error(tb, IE::SubscriptNotFixnum, {subs[0]});
    return false;
  }
  // For gc_info the header count leaves out the seven words between the header and the constants,
  // and reading may cover those too. With a count of 3 the limit is 10, and index 9 reads word 10,
  // the last constant.
  uint64_t len = t == TYPE_GC_INFO ? (w[0] >> 8) + 7 : length_of(w, t);
  int64_t i = fixnum_value(subs[0]);
  // The sign is tested before the unsigned comparison. Type 0xf2 fails for every index, whatever
  // its length.
  if (t == 0xf2 || i < 0 || uint64_t(i) >= len) {
    *err = raise_internal_error(tb, IE::SubscriptRange, {subs[0], make_fixnum(int64_t(len)), vec});
    return false;
  }
  *index = uint64_t(i);
  return true;
}

bool is_simple(uint8_t t) {
  return simple_vector_type_p(t) || t == TYPE_MV_VECTOR || t == TYPE_SYMBOL_VALUE_VECTOR ||
         t == TYPE_GC_INFO;
}

// Computes the row-major index by alternately adding a subscript and multiplying by the next
// dimension. For dimensions (2 3 4) and subscripts 1, 2, 3: 1, times 3 plus 2 is 5, times 4 plus 3
// is 23. An empty dimension list gives 0. The caller must supply a subscript for each dimension,
// since no count is passed.
uint64_t row_major(uint64_t tb, const lisp_obj* subs, lisp_obj dims, lisp_obj array, bool* ok,
                   lisp_obj* err) {
  uint64_t index = 0;
  size_t k = 0;
  *ok = true;
  // The limit equals kMaxSubscripts, so a long dimension list cannot make the loop read past the
  // callers' subscript buffers.
  for (int guard = 0; consp(dims) && guard < 64; ++guard) {
    lisp_obj d = *reinterpret_cast<lisp_obj*>(dims - 0x11);
    lisp_obj rest = *reinterpret_cast<lisp_obj*>(dims - 0x9);
    lisp_obj s = subs[k++];
    // Here a subscript that is no fixnum is reported as a range error, unlike in the
    // one-dimensional path. dims has advanced by now, so the error carries the list from the
    // failing dimension on.
    if (!fixnump(s) || !fixnump(d) || fixnum_value(s) < 0 || fixnum_value(s) >= fixnum_value(d) ||
        fixnum_value(d) == 0) {
      *err = raise_internal_error(tb, IE::SubscriptRange, {s, dims, array});
      *ok = false;
      return 0;
    }
    index += uint64_t(fixnum_value(s));
    // The next dimension is multiplied in before it is known to be a fixnum; the next round checks
    // it and rejects the whole index if it is not.
    if (consp(rest)) index *= uint64_t(fixnum_value(*reinterpret_cast<lisp_obj*>(rest - 0x11)));
    dims = rest;
  }
  return index;
}

// Simple vectors go straight to simple_index. For an array header the subscripts become one index,
// the chain of headers is followed to the data vector, and the index is checked again there. It
// allocates only by raising an error, so on success the caller's references are still good.
bool locate(uint64_t tb, lisp_obj array, const lisp_obj* subs, size_t nsubs, access* a,
            lisp_obj* err, bool store) {
  unsigned kind = value_kind(array);
  uint8_t t = uint8_t(kind);
  if (otherp(array) && is_simple(t)) {
    a->vector = array;
    return simple_index(tb, array, object_words(array), t, subs, nsubs, &a->index, err);
  }
  // Readers and writers accept different header types. For a store the type must have bit 0x40 set
  // and bit 0x20 clear, which admits 0x40 to 0x5f and 0xc0 to 0xdf; for a read the type table
  // decides.
  bool header = otherp(array) && (store ? (t & 0x60) == 0x40 : array_header_type_p(t));
  if (!header) {
    *err = raise_internal_error(tb, IE::NotArray, {array});
    return false;
  }
  uint64_t* w = object_words(array);
  size_t rank = header_field16(w[0]);
  // nsubs is the true argument count, even when the caller copied fewer subscripts into its
  // buffer, so surplus subscripts are caught here.
  if (nsubs != rank) {
    *err = raise_internal_error(tb, IE::WrongRank, {array});
    return false;
  }
  int64_t index;
  if (rank == 1) {
    lisp_obj dims = w[4];
    lisp_obj d0 = consp(dims) ? *reinterpret_cast<lisp_obj*>(dims - 0x11) : make_fixnum(0);
    if (!fixnump(subs[0])) {
      *err = raise_internal_error(tb, IE::SubscriptNotFixnum, {subs[0]});
      return false;
    }
    // Only an empty dimension and a negative subscript are refused at this point. The upper limit
    // applied to a one-dimensional access is the length of the data vector, checked at the end.
    if (d0 == make_fixnum(0) || fixnum_value(subs[0]) < 0) {
      *err = raise_internal_error(tb, IE::SubscriptRange, {subs[0], dims, array});
      return false;
    }
    index = fixnum_value(subs[0]);
  } else {
    bool ok;
    index = int64_t(row_major(tb, subs, w[4], array, &ok, err));
    if (!ok) return false;
  }
  lisp_obj obj = array;
  // Each header adds its displacement in word 3 and leads on through word 2, until a cons is
  // reached whose cdr is the data vector. Index 4 through displacements 10 and 3 ends as 17. The
  // guard ends a circular chain with an error instead of looping forever.
  for (int guard = 0; !consp(obj); ++guard) {
    if (!otherp(obj) || guard > 1000) {
      *err = raise_internal_error(tb, IE::NotArray, {array});
      return false;
    }
    lisp_obj disp = object_words(obj)[3];
    if (fixnump(disp)) index += fixnum_value(disp);
    obj = object_words(obj)[2];
  }
  lisp_obj data = *reinterpret_cast<lisp_obj*>(obj - 0x9);
  lisp_obj sub = make_fixnum(index);
  if (!otherp(data) || !is_simple(header_type(object_words(data)[0]))) {
    *err = raise_internal_error(tb, IE::NotArray, {data});
    return false;
  }
  a->vector = data;
  // This check is what keeps the access in bounds: dimensions and displacements are only data in
  // the headers, while the length tested here belongs to the vector actually accessed.
  return simple_index(tb, data, object_words(data), header_type(object_words(data)[0]), &sub, 1,
                      &a->index, err);
}

lisp_obj new_float(uint64_t tb, uint8_t type, uint64_t bits) {
  lisp_obj r;
  uint64_t* w = gs_object(tb, type == TYPE_SINGLE_FLOAT ? 12 : 16, kPrefixOrdinary, &r);
  if (!w) return r;
  w[0] = type;
  w[1] = bits;
  return other_reference(w);
}

// Reads element i; may allocate (boxing), after which nothing of the vector
// is read. The complex readers keep their parts in f's root words.
lisp_obj read_element(entry_frame* f, uint64_t tb, lisp_obj vec, uint64_t i) {
  uint64_t* w = object_words(vec);
  uint8_t t = header_type(w[0]);
  if (t == TYPE_GC_INFO) return gs_box_unsigned(tb, w[1 + i]);
  uint64_t* d = data_of(w, t);
  switch (type_info_of(t).rep) {
    case element_rep::lisp_object:
    case element_rep::fixnum_tagged:
      return d[i];
    case element_rep::mixed:
      // Element 0 is a Lisp reference and is returned as it is; the others are raw 64-bit words
      // that must be boxed.
      return i == 0 ? d[0] : gs_box_unsigned(tb, d[i]);
    case element_rep::ub1:
      // Bits are numbered from the least significant end of each byte: element 10 is bit 2 of byte
      // 1. Nibbles follow the same order below, so element 3 is the upper half of byte 1.
      return make_fixnum((reinterpret_cast<uint8_t*>(d)[i / 8] >> (i % 8)) & 1);
    case element_rep::ub4:
      return make_fixnum((reinterpret_cast<uint8_t*>(d)[i / 2] >> (4 * (i % 2))) & 0xf);
    case element_rep::ub8:
      return make_fixnum(reinterpret_cast<uint8_t*>(d)[i]);
    case element_rep::sb8:
      return make_fixnum(reinterpret_cast<int8_t*>(d)[i]);
    case element_rep::ub16:
      return make_fixnum(reinterpret_cast<uint16_t*>(d)[i]);
    case element_rep::sb16:
      return make_fixnum(reinterpret_cast<int16_t*>(d)[i]);
    case element_rep::ub32:
      return make_fixnum(reinterpret_cast<uint32_t*>(d)[i]);
    case element_rep::sb32:
      return make_fixnum(reinterpret_cast<int32_t*>(d)[i]);
    case element_rep::ub64:
      return gs_box_unsigned(tb, d[i]);
    case element_rep::sb64:
      return gs_box_signed(tb, int64_t(d[i]));
    case element_rep::char16:
      return make_character(reinterpret_cast<uint16_t*>(d)[i]);
    case element_rep::single_float:
      return new_float(tb, TYPE_SINGLE_FLOAT, reinterpret_cast<uint32_t*>(d)[i]);
    case element_rep::double_float:
      return new_float(tb, TYPE_DOUBLE_FLOAT, d[i]);
    case element_rep::complex_single:
    case element_rep::complex_double: {
      bool single = type_info_of(t).rep == element_rep::complex_single;
      // Both parts are copied out as raw bits first, since d points into the vector and is dead
      // after the first float is allocated.
      uint64_t re = single ? reinterpret_cast<uint32_t*>(d)[2 * i] : d[2 * i];
      uint64_t im = single ? reinterpret_cast<uint32_t*>(d)[2 * i + 1] : d[2 * i + 1];
      uint8_t ft = single ? TYPE_SINGLE_FLOAT : TYPE_DOUBLE_FLOAT;
      // The first float must survive two more allocations and the second one more, so both wait in
      // root words and are read back only once the complex itself exists. The words are then reset
      // to nil so the frame does not keep the parts alive.
      f->root(7) = new_float(tb, ft, re);
      f->root(8) = new_float(tb, ft, im);
      lisp_obj r;
      uint64_t* c = gs_object(tb, 24, kPrefixOrdinary, &r);
      if (!c) return r;
      c[0] = TYPE_COMPLEX;
      c[1] = f->root(7);
      c[2] = f->root(8);
      f->root(7) = f->root(8) = globs[1];
      return other_reference(c);
    }
    default:
      return globs[1];
  }
}

bool fits_signed(lisp_obj v, int64_t lo, int64_t hi) {
  return fixnump(v) && fixnum_value(v) >= lo && fixnum_value(v) <= hi;
}

// Stores v into element i; false when v does not fit the representation.
bool write_element(lisp_obj vec, uint64_t i, lisp_obj v) {
  uint64_t* w = object_words(vec);
  uint8_t t = header_type(w[0]);
  // Index 0 of gc_info is the word after the header, matching read_element.
  uint64_t* d = t == TYPE_GC_INFO ? &w[1] : data_of(w, t);
  auto ref = [&](lisp_obj x) {
    calls_store_barrier(vec, reinterpret_cast<lisp_obj*>(&d[i]), x);
    return true;
  };
  uint64_t bits;
  switch (t == TYPE_GC_INFO ? element_rep::ub64 : type_info_of(t).rep) {
    case element_rep::lisp_object:
      return ref(v);
    case element_rep::fixnum_tagged:
      return fixnump(v) && ref(v);
    case element_rep::mixed:
      if (i == 0) return ref(v);
      [[fallthrough]];
    case element_rep::ub64:
      // Accepts a fixnum that is not negative, or a bignum of at most two digits without the
      // negative flag. That covers 0 to 2^64 - 1, so integer_bits loses nothing.
      if (fixnump(v) ? fixnum_value(v) < 0
                     : !(otherp(v) && header_type(object_words(v)[0]) == TYPE_BIGNUM &&
                         header_field16(object_words(v)[0]) <= 2 &&
                         !(header_flags(object_words(v)[0]) & BIGNUM_NEGATIVE)))
        return false;
      integer_bits(v, &bits);
      d[i] = bits;
      return true;
    case element_rep::sb64: {
      if (!integer_bits(v, &bits)) return false;
      if (!fixnump(v)) {
        uint64_t* b = object_words(v);
        bool neg = header_flags(b[0]) & BIGNUM_NEGATIVE;
        uint64_t mag = header_field16(b[0]) >= 2 ? b[1] : uint32_t(b[1]);
        // The negative side reaches one further than the positive. A magnitude of 2^63 is accepted
        // with the negative flag, giving the smallest int64_t, and refused without it.
        if (header_field16(b[0]) > 2 || (!neg && mag > uint64_t(INT64_MAX)) ||
            (neg && mag > uint64_t(INT64_MAX) + 1))
          return false;
      }
      d[i] = bits;
      return true;
    }
    case element_rep::ub32:
      if (!fixnump(v) || fixnum_value(v) < 0) return false;
      if (t == 0x64 || t == 0x7f) {
        reinterpret_cast<uint32_t*>(d)[i] = uint32_t(fixnum_value(v));
        return true;
      }
      return false;
    case element_rep::sb32:
      if (!fixnump(v)) return false;
      reinterpret_cast<uint32_t*>(d)[i] = uint32_t(fixnum_value(v));
      return true;
    case element_rep::ub16:
      if (!fits_signed(v, 0, 65535)) return false;
      reinterpret_cast<uint16_t*>(d)[i] = uint16_t(fixnum_value(v));
      return true;
    case element_rep::sb16:
      if (!fits_signed(v, -32768, 32767)) return false;
      reinterpret_cast<int16_t*>(d)[i] = int16_t(fixnum_value(v));
      return true;
    case element_rep::ub8:
      if (t == 0xf2 || !fits_signed(v, 0, 255)) return false;
      reinterpret_cast<uint8_t*>(d)[i] = uint8_t(fixnum_value(v));
      return true;
    case element_rep::sb8:
      if (!fits_signed(v, -128, 127)) return false;
      reinterpret_cast<int8_t*>(d)[i] = int8_t(fixnum_value(v));
      return true;
    case element_rep::ub4: {
      if (!fits_signed(v, 0, 15)) return false;
      uint8_t& b = reinterpret_cast<uint8_t*>(d)[i / 2];
      unsigned sh = 4 * (i % 2);
      // The neighbouring nibble shares the byte and must be kept. Storing 9 into element 3 when
      // the byte is 0xa2 gives sh = 4 and (0xa2 & 0x0f) | 0x90 = 0x92.
      b = uint8_t((b & ~(0xf << sh)) | (fixnum_value(v) << sh));
      return true;
    }
    case element_rep::ub1: {
      // Only fixnums 0 and 1 are accepted, stricter than fill_vector, where anything but 0 counts
      // as 1.
      if (v != make_fixnum(0) && v != make_fixnum(1)) return false;
      uint8_t& b = reinterpret_cast<uint8_t*>(d)[i / 8];
      b = uint8_t((b & ~(1 << (i % 8))) | (fixnum_value(v) << (i % 8)));
      return true;
    }
    case element_rep::char16:
      if (!characterp(v)) return false;
      reinterpret_cast<uint16_t*>(d)[i] = character_code(v);
      return true;
    case element_rep::single_float:
      if (float_type(v) != TYPE_SINGLE_FLOAT) return false;
      reinterpret_cast<uint32_t*>(d)[i] = uint32_t(object_words(v)[1]);
      return true;
    case element_rep::double_float:
      if (float_type(v) != TYPE_DOUBLE_FLOAT) return false;
      d[i] = object_words(v)[1];
      return true;
    case element_rep::complex_single:
      // The complex and both of its parts are checked before either half is stored, so a refused
      // value leaves the element unchanged.
      if (float_type(v) != TYPE_COMPLEX || float_type(object_words(v)[1]) != TYPE_SINGLE_FLOAT ||
          float_type(object_words(v)[2]) != TYPE_SINGLE_FLOAT)
        return false;
      reinterpret_cast<uint32_t*>(d)[2 * i] = uint32_t(object_words(object_words(v)[1])[1]);
      reinterpret_cast<uint32_t*>(d)[2 * i + 1] = uint32_t(object_words(object_words(v)[2])[1]);
      return true;
    case element_rep::complex_double:
      if (float_type(v) != TYPE_COMPLEX || float_type(object_words(v)[1]) != TYPE_DOUBLE_FLOAT ||
          float_type(object_words(v)[2]) != TYPE_DOUBLE_FLOAT)
        return false;
      d[2 * i] = object_words(object_words(v)[1])[1];
      d[2 * i + 1] = object_words(object_words(v)[2])[1];
      return true;
    default:
      return false;
  }
}

constexpr size_t kMaxSubscripts = 64;

}  // namespace

extern "C" {

lisp_obj make_svector_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  size_t n = f->nargs();
  lisp_obj args[5] = {nil, nil, make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil, nil};
  for (size_t i = 0; i < n && i < 5; ++i) args[i] = f->arg(i);
  // The initial element needs a word the stack scan visits. The local array is not one, and with a
  // single argument there is no arg(1) to refer to, so root word 0 is used in every case.
  f->root(0) = args[1];
  return gs_make_svector(tb, args[0], rooted(f->root(0)), args[2], args[3] != nil, args[4]);
}

lisp_obj aref_body(entry_frame* f, uint64_t tb, lisp_obj) {
  size_t n = f->nargs();
  if (n == 0) return raise_internal_error(tb, IE::RuntimeArgCount, {});
  lisp_obj subs[kMaxSubscripts];
  // At most 64 subscripts are copied, but locate receives the full count, so an access with too
  // many still fails the rank check.
  size_t ns = n - 1 < kMaxSubscripts ? n - 1 : kMaxSubscripts;
  for (size_t i = 0; i < ns; ++i) subs[i] = f->arg(1 + i);
  access a;
  lisp_obj err;
  if (!locate(tb, f->arg(0), subs, n - 1, &a, &err, false)) return err;
  return read_element(f, tb, a.vector, a.index);
}

lisp_obj _inv_s_aref_body(entry_frame* f, uint64_t tb, lisp_obj) {
  size_t n = f->nargs();
  if (n < 2) return raise_internal_error(tb, IE::WrongRank, {});
  lisp_obj subs[kMaxSubscripts];
  size_t ns = n - 2 < kMaxSubscripts ? n - 2 : kMaxSubscripts;
  for (size_t i = 0; i < ns; ++i) subs[i] = f->arg(2 + i);
  access a;
  lisp_obj err;
  lisp_obj value = f->arg(0);
  if (!locate(tb, f->arg(1), subs, n - 2, &a, &err, true)) return err;
  uint8_t t = header_type(object_words(a.vector)[0]);
  // Stores into gc_info stop at the header count itself, without the seven extra words that
  // reading allows: with a count of 3, indices 3 to 9 can be read but not written.
  if (t == TYPE_GC_INFO && a.index >= (object_words(a.vector)[0] >> 8))
    return raise_internal_error(tb, IE::SubscriptRange, {make_fixnum(int64_t(a.index)), a.vector});
  if (!write_element(a.vector, a.index, value))
    return raise_internal_error(tb, IE::ElementType, {value, a.vector});
  return value;
}

// rcx: the raw address of the first subscript (not homed).
lisp_obj calc_index_body(entry_frame* f, uint64_t tb, lisp_obj) {
  const lisp_obj* subs = reinterpret_cast<const lisp_obj*>(f->values[0]);
  lisp_obj dims = f->values[1], array = f->values[2];
  // The frame words are overwritten once read, so the raw subscript address does not remain in the
  // frame if row_major raises an error.
  f->values[0] = f->values[1] = f->values[2] = globs[1];
  bool ok;
  lisp_obj err;
  uint64_t index = row_major(tb, subs, dims, array, &ok, &err);
  return ok ? make_fixnum(int64_t(index)) : err;
}

lisp_obj make_array_header_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj r;
  uint64_t* w = gs_object(tb, 48, kPrefixOrdinary, &r);
  if (!w) return r;
  lisp_obj a[7];
  // The arguments are read after the allocation, because it may have moved the objects they refer
  // to. Missing ones become nil.
  for (size_t i = 0; i < 7; ++i) a[i] = i < f->nargs() ? f->arg(i) : nil;
  fill_array_header(w, a, nil);
  return other_reference(w);
}

void fill_array_header(uint64_t* w, const lisp_obj a[7], lisp_obj nil) {
  // Bit 0 stands for a[5], bit 1 for a[1] and bit 2 for a[6], each set when the argument is not
  // nil. With a[1] and a[6] given and a[5] nil the flags are 6.
  uint8_t flags = uint8_t((a[5] != nil) | (a[1] != nil) << 1 | (a[6] != nil) << 2);
  uint8_t type;
  lisp_obj data = nil;
  // A fixnum in a[2] is the header type itself and leaves the data word nil. Otherwise the type
  // comes from the data, or from the cdr when that is a cons, with bit 0x20 cleared: vector type
  // 0x75 gives 0x55, while a header type such as 0x55 stays as it is.
  if (fixnump(a[2])) {
    type = uint8_t(fixnum_value(a[2]));
  } else {
    data = a[2];
    lisp_obj of = consp(data) ? *reinterpret_cast<lisp_obj*>(data - 0x9) : data;
    type = uint8_t(value_kind(of) & ~0x20u);
  }
  w[0] = make_header(type, flags, uint16_t(fixnum_value(a[0])));
  w[1] = a[1];
  w[2] = data;
  w[3] = a[3];
  w[4] = a[4];
  // The global counter is advanced for each header filled, and the new value is stored as a fixnum
  // in word 5.
  uint64_t& serial = global_cell(nil, GC_ARRAY_SERIAL);
  serial += 1;
  w[5] = make_fixnum(int64_t(serial));
}

lisp_obj shrink_lvector(uint64_t tb, lisp_obj v, lisp_obj length);

lisp_obj shrink_svector_body(entry_frame* f, uint64_t tb, lisp_obj) {
  return shrink_lvector(tb, f->arg(0), f->arg(1));
}

// Both shrinkers in one: short and long forms differ only in where the
// length lives. The freed tail becomes a hole (new space) or a filler.
lisp_obj shrink_lvector(uint64_t tb, lisp_obj v, lisp_obj length) {
  lisp_obj nil = globs[1];
  if (!fixnump(length)) return raise_internal_error(tb, IE::SubscriptNotFixnum, {length});
  if (!otherp(v)) return raise_internal_error(tb, IE::NotArray, {v});
  uint64_t* w = object_words(v);
  uint8_t t = header_type(w[0]);
  bool short_ok =
      (t >= 0x60 && t <= 0x6f && t != 0x6c) || t == 0x80 || t == 0x82 || t == 0xe0 || t == 0xe1;
  bool long_ok = (t >= 0x70 && t <= 0x7f) || t == 0x85 || (t >= 0xf0 && t <= 0xf2);
  if (!short_ok && !long_ok) return raise_internal_error(tb, IE::NotArray, {v});
  // A negative length turns into a huge unsigned number, so like any length not below the current
  // one it returns the vector unchanged.
  uint64_t n = uint64_t(fixnum_value(length));
  uint64_t old_len = length_of(w, t);
  if (n >= old_len) return v;
  // The old size has to be taken before the header or length word is rewritten, as it is computed
  // from those words.
  uint64_t old_size = object_size_bytes(w[0], w[1]);
  if (short_ok) {
    w[0] = make_short_vector_header(t, n);
  } else {
    w[0] = t;
    w[1] = make_fixnum(int64_t(n));
  }
  if (t == 0x65 || t == 0x75) reinterpret_cast<uint16_t*>(data_of(w, t))[n] = 0;
  uint64_t new_size = object_size_bytes(w[0], w[1]);
  // When both lengths round to the same object size there is no tail to give up, and only the
  // length changes.
  if (new_size < old_size) {
    uint64_t tail = uint64_t(w) + new_size, bytes = old_size - new_size;
    // In new space the hole is its byte count followed by a word of all ones. Below the fence the
    // tail becomes a byte vector of exactly the same extent: 48 freed bytes give 16 for header and
    // length plus 32 elements. Either form writes two words, so the tail must be at least 16
    // bytes.
    if (uint64_t(w) >= global_cell(nil, GC_NEW_SPACE_FENCE)) {
      *reinterpret_cast<uint64_t*>(tail) = bytes;
      *reinterpret_cast<uint64_t*>(tail + 8) = ~uint64_t{0};
    } else {
      *reinterpret_cast<uint64_t*>(tail) = make_header(TYPE_LONG_UB8_VECTOR, 8);
      *reinterpret_cast<uint64_t*>(tail + 8) = make_fixnum(int64_t(bytes - 16));
    }
  }
  return v;
}

}  // extern "C"
