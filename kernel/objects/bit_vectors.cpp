// rs_bitop and rs_bit_equal: bit vectors of the short form (0x61, count in
// the header, bits from word 1) or the long form (0x76, count as a fixnum in
// word 1, bits from word 2), bit i in bit i mod 64 of word i / 64. Every
// object is a 16-byte multiple, so the last word of a vector's bits lies
// inside the object and may be read and written whole; bits past the length
// are computed like the others.
//
// rs_bitop writes only into a result of a's length: a result of another
// length, like a b of another length, gives nil with nothing written.
#include "kernel/objects/bit_vectors.h"

#include <cstring>

#include "global_table_offsets.h"
#include "kernel/calls/heap_hooks.h"
#include "runtime_entry.h"
#include "type_table.h"

namespace bitvec {

bool operate(uint64_t* r, const uint64_t* a, const uint64_t* b, size_t words, int code) {
  auto each = [&](auto f) {
    for (size_t i = 0; i < words; ++i) r[i] = f(a[i], code == 4 ? 0 : b[i]);
    return true;
  };
  using w = uint64_t;
  switch (code) {
    case 4: return each([](w x, w) { return ~x; });
    case 6: return each([](w x, w y) { return x & y; });
    case 7: return each([](w x, w y) { return x | y; });
    case 8: return each([](w x, w y) { return x ^ y; });
    case 9: return each([](w x, w y) { return ~(x ^ y); });
    case 10: return each([](w x, w y) { return ~(x & y); });
    case 11: return each([](w x, w y) { return ~(x | y); });
    case 12: return each([](w x, w y) { return ~x & y; });
    case 13: return each([](w x, w y) { return x & ~y; });
    case 14: return each([](w x, w y) { return ~x | y; });
    case 15: return each([](w x, w y) { return x | ~y; });
    default: return false;
  }
}

bool equal(const uint8_t* a, const uint8_t* b, uint64_t bits) {
  const uint64_t bytes = bits / 8;
  if (std::memcmp(a, b, bytes) != 0) return false;
  const unsigned rest = unsigned(bits % 8);
  if (rest == 0) return true;
  const uint8_t mask = uint8_t((1u << rest) - 1);
  return ((a[bytes] ^ b[bytes]) & mask) == 0;
}

}  // namespace bitvec

namespace {

struct bits_view {
  bool valid = false;
  bool long_form = false;
  uint64_t length = 0;
  uint64_t* words = nullptr;
};

bits_view view(lisp_obj v) {
  bits_view r;
  if (!lisp::otherp(v)) return r;
  uint64_t* o = lisp::object_words(v);
  const uint8_t type = lisp::header_type(o[0]);
  if (type == lisp::TYPE_SHORT_BIT_VECTOR) {
    r = {true, false, lisp::header_count(o[0]), o + 1};
  } else if (type == lisp::TYPE_LONG_BIT_VECTOR) {
    r = {true, true, uint64_t(lisp::fixnum_value(o[1])), o + 2};
  }
  return r;
}

constexpr size_t words_of(uint64_t bits) { return size_t((bits + 63) / 64); }

}  // namespace

extern "C" {

// rs_bitop(a, b or nil, result or nil, code).
lisp_obj rs_bitop_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  const int code = lisp::fixnump(f->arg(3)) ? int(lisp::fixnum_value(f->arg(3))) : -1;
  const bits_view a = view(f->arg(0));
  if (!a.valid || !(code == 4 || bitvec::binary_code_p(code))) return nil;
  if (code != 4) {
    const bits_view b = view(f->arg(1));
    if (!b.valid || b.length != a.length) return nil;
  }
  if (f->arg(2) != nil) {
    const bits_view r = view(f->arg(2));
    if (!r.valid || r.length != a.length) return nil;
  } else {
    const uint64_t bytes = (a.long_form ? 16 : 8) + (a.length + 7) / 8;
    uint64_t* s = reinterpret_cast<uint64_t*>(zyl_calls_allocate(tb, bytes, lisp::TAG_OTHER));
    if (a.long_form) {
      s[0] = lisp::TYPE_LONG_BIT_VECTOR;
      s[1] = lisp::make_fixnum(int64_t(a.length));
    } else {
      s[0] = lisp::make_short_vector_header(lisp::TYPE_SHORT_BIT_VECTOR, a.length);
    }
    f->root(0) = lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
  }
  // Views again: the allocation may have moved a and b.
  const lisp_obj result = f->arg(2) != nil ? f->arg(2) : f->root(0);
  const bits_view a2 = view(f->arg(0)), b2 = view(f->arg(1)), r2 = view(result);
  bitvec::operate(r2.words, a2.words, code == 4 ? nullptr : b2.words, words_of(a2.length), code);
  return result;
}

lisp_obj rs_bit_equal_body(entry_frame* f, uint64_t, lisp_obj nil) {
  const bits_view a = view(f->arg(0)), b = view(f->arg(1));
  if (!a.valid || !b.valid || a.length != b.length) return nil;
  const bool same = bitvec::equal(reinterpret_cast<const uint8_t*>(a.words),
                                  reinterpret_cast<const uint8_t*>(b.words), a.length);
  return same ? nil - GC_T_SYMBOL_REF : nil;
}

}  // extern "C"
