// The bignum routines reached by slot, the bit-vector and list entries, and
// the faults the routines are built to avoid: a shared 2^60 handed out, a
// byte field sized by its size alone, writes past a result or buffer, reads
// past a bignum's digits, and results too long for a bignum.
#include <gtest/gtest.h>

#include <cstring>

#include "global_table_offsets.h"
#include "internal_error_codes.h"
#include "tests/kernel/objects/bignum/lisp_integers.h"

namespace {

using namespace bigtest;
using lisp::make_fixnum;

// Drives runtime routines by slot number through the test world's entry relays and compares the
// tagged results with GMP or with hand-computed values. Operands are laid out as heap objects,
// either normalised by make_integer or built word by word where a test needs leading zeros, spare
// room or a particular vector form. The call helper keeps just the first value, so tests of second
// values or the carry flag call the relay themselves. The tests share the world, its heap and the
// internal-error log, so the log is reset before a call that is expected to raise.
lisp_obj call1(unsigned s, std::initializer_list<lisp_obj> args) {
  return tw::call(W().entry_relay(s), args).values[0];
}

// Delta is applied to the magnitude before the sign: pow2(100, -1, 3) is -(2^100 + 3), not -2^100
// + 3.
lisp_obj pow2(unsigned p, int sign = 1, int delta = 0) {
  mpz z;
  mpz_ui_pow_ui(z, 2, p);
  if (delta > 0) mpz_add_ui(z, z, unsigned(delta));
  if (delta < 0) mpz_sub_ui(z, z, unsigned(-delta));
  if (sign < 0) mpz_neg(z, z);
  return make_integer(z);
}

// An unnormalised bignum in the heap: the digits given, sign, no pruning.
lisp_obj raw_bignum(std::vector<bigdig::digit> d, bool negative) {
  // One 8-byte header word plus 4 bytes per digit, least significant digit first; zero top digits
  // are kept, so the result may break the normal form that the other entries' operands have.
  uint64_t* s = W().allocate(8 + 4 * d.size());
  const lisp_obj b = lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
  bignum::set_header(b, negative, d.size());
  std::copy(d.begin(), d.end(), bignum::digits(b));
  return b;
}

TEST(BignumRoutines, PrunebigDecidesAtTheFixnumBoundaries) {
  constexpr unsigned PRUNEBIG = 187;
  // `fixnum` is the expected value when the number fits and is ignored when `stays` is set. The
  // range is asymmetric: magnitude 2^60, digits {0, 0x10000000}, stays a bignum when positive but
  // becomes the most negative fixnum when negative. A zero magnitude gives fixnum 0 even with the
  // sign set.
  struct { std::vector<bigdig::digit> d; bool neg; int64_t fixnum; bool stays; } cases[] = {
      {{0xffffffff, 0x0fffffff, 0, 0}, false, lisp::MOST_POSITIVE_FIXNUM, false},
      {{0, 0x10000000, 0}, false, 0, true},
      {{0, 0x10000000, 0, 0, 0, 0}, true, lisp::MOST_NEGATIVE_FIXNUM, false},
      {{1, 0x10000000}, true, 0, true},
      {{0, 0, 0}, true, 0, false},
      {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, -5, false},
  };
  for (auto& c : cases) {
    const lisp_obj b = raw_bignum(c.d, c.neg);
    const lisp_obj r = call1(PRUNEBIG, {b});
    if (!c.stays) {
      EXPECT_EQ(r, make_fixnum(c.fixnum));
      continue;
    }
    // A number that needs a bignum comes back as the same object with a smaller digit count, so
    // object identity is checked as well as the count.
    EXPECT_EQ(r, b) << "shortened in place";
    EXPECT_EQ(bignum::count(r), 2u);
  }
  // A long bignum shortened: in old space (the world's heap) the freed tail
  // becomes a short 8-bit vector, in new space a hole.
  const std::vector<bigdig::digit> digits = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  const lisp_obj old_one = raw_bignum(digits, false);
  ASSERT_EQ(call1(PRUNEBIG, {old_one}), old_one);
  EXPECT_EQ(bignum::count(old_one), 3u);
  uint64_t* tail = lisp::object_words(old_one) + 4;  // 3 digits: two 16-byte units
  // Eleven digits take 8 + 44 = 52 bytes, rounded up to 64; three take 20, rounded up to 32. The
  // 32 bytes freed must form an object of their own so the heap can still be walked: an 8-byte
  // header and 24 bytes of data.
  EXPECT_EQ(tail[0], lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, 32 - 8));
  const lisp_obj young = call1(39, {raw_bignum(digits, false)});  // copybig: in new space
  ASSERT_EQ(call1(PRUNEBIG, {young}), young);
  tail = lisp::object_words(young) + 4;
  // In new space the gap is described by two raw words, its length in bytes and then all ones,
  // instead of by a vector header.
  EXPECT_EQ(tail[0], 32u) << "the tail's bytes";
  EXPECT_EQ(tail[1], ~uint64_t(0));
  EXPECT_TRUE(tw::AllocWorld::get().walk_new_space().ok);
}

TEST(BignumRoutines, CopiesAndMachineIntegers) {
  const lisp_obj b = pow2(100, -1, 3);
  const lisp_obj c = call1(39, {b});
  EXPECT_NE(c, b);
  mpz want;
  read_integer(want, b);
  EXPECT_TRUE(holds(c, want));
  // mi_in_bignum and pointer_to_address take raw words.
  const lisp_obj two = raw_bignum({0, 0}, false);
  // INT64_MIN has magnitude 2^63, which no positive int64_t holds. Stored as sign and magnitude it
  // is the digits {0, 0x80000000} with the sign set, written into the bignum passed in.
  EXPECT_EQ(call1(38, {two, uint64_t(INT64_MIN)}), two);
  EXPECT_EQ(bignum::digits(two)[1], 0x80000000u);
  EXPECT_TRUE(bignum::negative(two));
  EXPECT_EQ(call1(184, {uint64_t(0x1234)}), make_fixnum(0x1234));
  mpz_set_ui(want, 0xfedcba9876543210u);
  // The top bit is set, so a routine that took the word as signed would return a negative number
  // here.
  EXPECT_TRUE(holds(call1(184, {uint64_t(0xfedcba9876543210u)}), want));
}

TEST(BignumRoutines, FixnumProductsAreExact) {
  constexpr unsigned BIG_FIX_PROD = 133;
  // The extremes multiply to as much as 2^120, four digits, so the exact product has to be taken
  // from more than one 64-bit word.
  const int64_t values[] = {0, 1, -1, 3, 0xffffffff, -0x100000000, lisp::MOST_POSITIVE_FIXNUM,
                            lisp::MOST_NEGATIVE_FIXNUM, int64_t(1) << 40, -(int64_t(1) << 30)};
  for (int64_t x : values) {
    for (int64_t y : values) {
      mpz a, b, want;
      mpz_set_si(a, x);
      mpz_set_si(b, y);
      mpz_mul(want, a, b);
      EXPECT_TRUE(holds(call1(BIG_FIX_PROD, {make_fixnum(x), make_fixnum(y)}), want)) << x << " * " << y;
    }
  }
}

TEST(BignumRoutines, PrunestackedbigReadsAMagnitude) {
  constexpr unsigned PRUNESTACKEDBIG = 108;
  // One or two digits that fit give the fixnum, whatever the sign byte says.
  EXPECT_EQ(call1(PRUNESTACKEDBIG, {raw_bignum({7, 0, 0}, true)}), make_fixnum(7));
  // The value is 2^60 - 2^32, still below the fixnum limit although it uses both digits.
  EXPECT_EQ(call1(PRUNESTACKEDBIG, {raw_bignum({0, 0x0fffffff}, false)}),
            make_fixnum(int64_t(0x0fffffff) << 32));
  // 2^60 is no fixnum as a magnitude: shortened in place, tail covered.
  const lisp_obj b = raw_bignum({0, 0x10000000, 0, 0, 0, 0, 0}, false);
  ASSERT_EQ(call1(PRUNESTACKEDBIG, {b}), b);
  EXPECT_EQ(bignum::count(b), 2u);
  // Seven digits occupy 48 bytes and two occupy 16, so the filler starts at word 2 and again
  // covers 32 bytes.
  EXPECT_EQ(lisp::object_words(b)[2], lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, 32 - 8));
}

TEST(BignumRoutines, OneDigitDivisionInPlaceKeepsTheSign) {
  mpz a, q;
  mpz_ui_pow_ui(a, 7, 50);
  mpz_neg(a, a);
  const lisp_obj b = make_integer(a);
  // Both the quotient and the dividend need five digits, so the quotient remains a bignum and can
  // occupy the dividend's object. The expected values come from the GMP copy, since b is
  // overwritten by this call.
  const lisp_call_result r = tw::call(W().entry_relay(41), {b, make_fixnum(1000)});
  ASSERT_EQ(r.carry, 1u);
  mpz_tdiv_q_ui(q, a, 1000);
  EXPECT_TRUE(holds(r.values[0], q));
  EXPECT_EQ(r.values[0], b) << "the quotient is written over the dividend";
  mpz_tdiv_r_ui(q, a, 1000);
  mpz_neg(q, q);
  // The remainder takes the dividend's sign: 7^50 ends in 249, so -7^50 leaves -249. mpz_get_ui
  // returns a magnitude, hence the explicit minus.
  EXPECT_EQ(r.values[1], make_fixnum(-int64_t(mpz_get_ui(q))));
  // A zero divisor is an error, not a machine fault.
  W().reset_internal_errors(make_fixnum(17));
  EXPECT_EQ(tw::call(W().entry_relay(41), {b, make_fixnum(0)}).values[0], make_fixnum(17));
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_DIVISION_BY_ZERO));
}

TEST(BignumRoutines, FloatsFromIntegerBits) {
  // The second argument selects the format: fixnum 0 here gives a single float, nil below a
  // double. 0x3f800000 has exponent 127 and no fraction bits, which is 1.0.
  const lisp_obj s = call1(105, {make_fixnum(0x3f800000), make_fixnum(0)});
  float f;
  std::memcpy(&f, lisp::object_words(s) + 1, 4);
  EXPECT_EQ(lisp::header_type(lisp::object_words(s)[0]), lisp::TYPE_SINGLE_FLOAT);
  EXPECT_EQ(f, 1.0f);
  mpz bits;
  mpz_set_ui(bits, 0xc000000000000000u);  // -2.0
  // These 64 bits exceed the fixnum range, so the double's bit pattern arrives as a bignum.
  const lisp_obj e = call1(105, {make_integer(bits), W().nil()});
  double v;
  std::memcpy(&v, lisp::object_words(e) + 1, 8);
  EXPECT_EQ(lisp::header_type(lisp::object_words(e)[0]), lisp::TYPE_DOUBLE_FLOAT);
  EXPECT_EQ(v, -2.0);
}

TEST(BignumRoutines, ListNreverseReversesInPlace) {
  EXPECT_EQ(call1(13, {W().nil()}), W().nil());
  const lisp_obj l = W().list({make_fixnum(1), make_fixnum(2), make_fixnum(3)});
  // The last cons is fetched before the call, because reversing in place rewrites the cdrs it is
  // reached through.
  const lisp_obj last = W().cdr(W().cdr(l));
  const lisp_obj r = call1(13, {l});
  EXPECT_EQ(r, last);
  EXPECT_EQ(W().elements(r), (std::vector<lisp_obj>{make_fixnum(3), make_fixnum(2), make_fixnum(1)}));
}

// ---- faults avoided ----------------------------------------------------------------

TEST(BignumFaults, MostNegativeFixnumByMinusOneIsAFreshBignum) {
  const lisp_obj shared = W().cell(GC_FIXNUM_LIMIT_BIGNUM);
  for (unsigned s : {91u, 106u}) {
    // The quotient is +2^60, one past the largest fixnum. Slot 41 writes its quotient over its
    // dividend, so a shared 2^60 handed out here could later be changed for other users.
    const lisp_obj q = call1(s, {make_fixnum(lisp::MOST_NEGATIVE_FIXNUM), make_fixnum(-1)});
    mpz want;
    mpz_ui_pow_ui(want, 2, 60);
    EXPECT_TRUE(holds(q, want));
    EXPECT_NE(q, shared) << "never the global table's 2^60";
  }
  EXPECT_EQ(call1(107, {make_fixnum(lisp::MOST_NEGATIVE_FIXNUM), make_fixnum(-1)}), make_fixnum(0));
}

TEST(BignumFaults, LdbOfANonNegativeBignumWithAHugeSizeNeedsOnlyItsDigits) {
  const lisp_obj b = pow2(200, 1, 12345);
  mpz want;
  read_integer(want, b);
  // A field of 2^40 bits would take 2^35 digits if room were made for its full size, yet the value
  // has only 201 bits and the result is the number itself.
  EXPECT_TRUE(holds(call1(98, {b, make_fixnum(0), make_fixnum(int64_t(1) << 40)}), want));
  mpz_fdiv_q_2exp(want, want, 64);
  EXPECT_TRUE(holds(call1(98, {b, make_fixnum(64), make_fixnum(int64_t(1) << 50)}), want));
}

TEST(BignumFaults, ResultsPastTheDigitLimitRaiseThirtyFiveFirst) {
  const lisp_obj b = pow2(100, -1);
  W().reset_internal_errors(make_fixnum(35));
  EXPECT_EQ(call1(95, {b, make_fixnum(int64_t(1) << 40)}), make_fixnum(35));
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_BIGNUM_TOO_LONG));
  W().reset_internal_errors(make_fixnum(35));
  // Shifting 1 left by 32 * 0xffff bits sets the lowest bit of digit 0x10000, one digit more than
  // 0xffff, so even a fixnum operand can overflow the length.
  EXPECT_EQ(call1(95, {make_fixnum(1), make_fixnum(0xffff * 32)}), make_fixnum(35));
  EXPECT_EQ(W().internal_error_calls(), 1u);
  // A product of 0x8000 + 0x8000 digits.
  std::vector<bigdig::digit> d(0x8000, 0xffffffff);
  const lisp_obj big = raw_bignum(d, false);
  W().reset_internal_errors(make_fixnum(35));
  EXPECT_EQ(call1(90, {big, big}), make_fixnum(35));
  EXPECT_EQ(W().internal_error_calls(), 1u);
  // A negative number's field of 2^40 bits is really that long.
  W().reset_internal_errors(make_fixnum(35));
  // Sign extension makes the field 2^40 one bits, so the size cannot be cut down to the operand's
  // digits as it is for a non-negative number.
  EXPECT_EQ(call1(98, {make_fixnum(-1), make_fixnum(0), make_fixnum(int64_t(1) << 40)}),
            make_fixnum(35));
  EXPECT_EQ(W().internal_error_calls(), 1u);
}

TEST(BignumFaults, BigExtractPastTheDigitsReadsZeros) {
  const lisp_obj b = raw_bignum({0xdeadbeef, 0x12345678}, false);
  // Bit 36 is bit 4 of the second digit: 0x12345678 >> 4 is 0x1234567, whose low byte is 0x67. The
  // field is cut off at neither end; the next two start at or beyond bit 64, where the digits
  // stop.
  EXPECT_EQ(call1(119, {b, make_fixnum(36), make_fixnum(8)}), make_fixnum(0x67));
  EXPECT_EQ(call1(119, {b, make_fixnum(64), make_fixnum(32)}), make_fixnum(0));
  EXPECT_EQ(call1(119, {b, make_fixnum(1 << 20), make_fixnum(5)}), make_fixnum(0));
}

TEST(BignumFaults, BignumRemUsesOnlyABufferThatHoldsTheDividend) {
  // The dividend has ten digits. Modulo 2^100 + 5, 2^300 is -125, so the remainder is -(2^100 -
  // 43), a bignum that can be returned in a buffer object.
  const lisp_obj a = pow2(300, -1, 77), b = pow2(100, 1, 5);
  mpz x, y, want;
  read_integer(x, a);
  read_integer(y, b);
  mpz_tdiv_r(want, x, y);
  // Too small: a fresh remainder, the buffer and what follows (an 8-byte
  // vector) untouched.
  uint64_t* s = W().allocate(16 + 16);
  // A two-digit bignum with a vector directly behind it: writing ten digits from s[1] would run
  // over s[2] and s[3], and the marker values would show it.
  s[0] = lisp::make_header(lisp::TYPE_BIGNUM, 0, 2);
  s[1] = 0x1111;
  s[2] = lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, 8);
  s[3] = 0x3333;
  const lisp_obj small = lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
  const lisp_obj r = call1(186, {a, b, small});
  EXPECT_TRUE(holds(r, want));
  EXPECT_NE(r, small);
  EXPECT_EQ(s[1], 0x1111u);
  EXPECT_EQ(s[3], 0x3333u);
  // Large enough: the remainder is written there.
  std::vector<bigdig::digit> room(20, 0xabcdef);
  const lisp_obj buffer = raw_bignum(room, false);
  const lisp_obj into = call1(186, {a, b, buffer});
  EXPECT_EQ(into, buffer);
  EXPECT_TRUE(holds(into, want));
}

// ---- bit vectors ---------------------------------------------------------------

lisp_obj bit_vector(const std::vector<bool>& bits, bool long_form) {
  // Exactly the object's size: the heap must stay walkable.
  uint64_t* s = W().allocate((long_form ? 16 : 8) + (bits.size() + 7) / 8);
  // The long form keeps its length as a fixnum in word 1 and its bits from word 2; the short form
  // keeps the length in the header and its bits from word 1.
  if (long_form) {
    s[0] = lisp::TYPE_LONG_BIT_VECTOR;
    s[1] = make_fixnum(int64_t(bits.size()));
  } else {
    s[0] = lisp::make_short_vector_header(lisp::TYPE_SHORT_BIT_VECTOR, bits.size());
  }
  uint64_t* w = s + (long_form ? 2 : 1);
  for (size_t i = 0; i < bits.size(); ++i) {
    // Bits are only ORed in, so the words must be zero when allocate returns them.
    if (bits[i]) w[i / 64] |= uint64_t(1) << (i % 64);
  }
  return lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
}

std::vector<bool> bits_of(lisp_obj v) {
  uint64_t* s = lisp::object_words(v);
  const bool long_form = lisp::header_type(s[0]) == lisp::TYPE_LONG_BIT_VECTOR;
  const uint64_t n = long_form ? uint64_t(lisp::fixnum_value(s[1])) : lisp::header_count(s[0]);
  const uint64_t* w = s + (long_form ? 2 : 1);
  std::vector<bool> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (w[i / 64] >> (i % 64)) & 1;
  return out;
}

bool bit_op(int code, bool a, bool b) {
  switch (code) {
    case 4: return !a;
    case 6: return a && b;
    case 7: return a || b;
    case 8: return a != b;
    case 9: return a == b;
    case 10: return !(a && b);
    case 11: return !(a || b);
    case 12: return !a && b;
    case 13: return a && !b;
    case 14: return !a || b;
    // Reached for code 15, the one remaining code in the list the test runs.
    default: return a || !b;
  }
}

TEST(BitVectors, EveryOperationMatchesVectorBool) {
  generator g(31);
  // The lengths straddle a 64-bit word: empty, a single bit, one short of a word, exactly one, one
  // over, and many words with a partial last one.
  for (size_t len : {0, 1, 63, 64, 65, 1000}) {
    for (bool long_form : {false, true}) {
      std::vector<bool> a(len), b(len);
      for (size_t i = 0; i < len; ++i) {
        a[i] = g.coin();
        b[i] = g.coin();
      }
      const lisp_obj va = bit_vector(a, long_form), vb = bit_vector(b, long_form);
      for (int code : {4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
        std::vector<bool> want(len);
        for (size_t i = 0; i < len; ++i) want[i] = bit_op(code, a[i], b[i]);
        // Code 4 negates its first operand alone, so nil stands in for the second. With nil as the
        // result argument a new vector is made in the first operand's form.
        const lisp_obj fresh = call1(60, {va, code == 4 ? W().nil() : vb, W().nil(), make_fixnum(code)});
        ASSERT_TRUE(lisp::otherp(fresh)) << code;
        EXPECT_EQ(lisp::header_type(lisp::object_words(fresh)[0]),
                  long_form ? lisp::TYPE_LONG_BIT_VECTOR : lisp::TYPE_SHORT_BIT_VECTOR);
        EXPECT_EQ(bits_of(fresh), want) << code << " " << len;
        // The result vector has the opposite form from the operands, so the routine must find the
        // data at a different word offset in each.
        const lisp_obj given = bit_vector(std::vector<bool>(len), !long_form);
        EXPECT_EQ(call1(60, {va, vb, given, make_fixnum(code)}), given);
        EXPECT_EQ(bits_of(given), want);
      }
      EXPECT_EQ(call1(60, {va, vb, W().nil(), make_fixnum(5)}), W().nil()) << "code 5: no operation";
      EXPECT_EQ(call1(42, {va, bit_vector(a, !long_form)}), W().t());
      if (len > 0) {
        std::vector<bool> c = a;
        // Flipping the last bit catches a comparison that stops early: at length 65 the difference
        // is alone in the second word.
        c[len - 1] = !c[len - 1];
        EXPECT_EQ(call1(42, {va, bit_vector(c, long_form)}), W().nil());
      }
    }
  }
}

TEST(BitVectors, OperandsAndResultsOfAnotherLengthGiveNilUntouched) {
  const lisp_obj a = bit_vector(std::vector<bool>(65, true), false);
  const lisp_obj b = bit_vector(std::vector<bool>(64, true), false);
  const lisp_obj shorter = bit_vector(std::vector<bool>(10, false), true);
  EXPECT_EQ(call1(60, {a, b, W().nil(), make_fixnum(6)}), W().nil());
  EXPECT_EQ(call1(60, {a, a, shorter, make_fixnum(7)}), W().nil());
  EXPECT_EQ(bits_of(shorter), std::vector<bool>(10, false)) << "nothing written";
  // The vector's ten bits lie in word 2. Word 3 is padding, and it is where the 65th bit of the
  // operands' result would land.
  EXPECT_EQ(lisp::object_words(shorter)[3], 0u);
  EXPECT_EQ(call1(42, {a, b}), W().nil());
}

TEST(BitVectors, EqualityIgnoresBitsPastTheLength) {
  const lisp_obj a = bit_vector({true, false, true}, false);
  const lisp_obj b = bit_vector({true, false, true}, true);
  // Sets bits 4 to 7 of the data word, beyond the length of 3, so the raw words differ (0xf5
  // against 0x05) while the vectors are equal.
  lisp::object_words(a)[1] |= 0xf0;
  EXPECT_EQ(call1(42, {a, b}), W().t());
}

}  // namespace
