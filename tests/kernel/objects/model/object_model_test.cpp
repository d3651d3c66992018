// The type-code table against the collectors' own unit formulas, written out
// here independently of the table, for every type code and many lengths; the
// tag predicates on boundary words; the reference-word rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "lisp_object.h"
#include "type_table.h"

using namespace lisp;

namespace {

// The collectors' size in 16-byte units from the header word h and word 1,
// as their layout table states it; nullopt for a code it has no rule for.
std::optional<uint64_t> collector_units(uint64_t h, uint64_t w1) {
  // The type code is the header's low byte. A count then sits in one of three places: L in the 56
  // bits above it, H in the 16 bits from bit 16, or N in word 1 as a fixnum, whose value starts at
  // bit 3.
  uint8_t t = h & 0xff;
  uint64_t L = h >> 8, N = w1 >> 3, H = (h >> 16) & 0xffff, u16 = (h >> 16) & 0xffff;
  switch (t) {
    case 0x0b: case 0x84: return 4;
    case 0x0e: case 0x8c: return 2;
    case 0x10: case 0x11: case 0x83: return 1;
    // Each sum folds the bytes before the elements and the rounding up to 16 into one constant.
    // Here 8 header bytes plus 4 per digit: 2 digits give 7 >> 2 = 1 unit, 3 give 8 >> 2 = 2.
    case 0x12: return (u16 + 5) >> 2;
    case 0x13: case 0x14: return 2;
    case 0x87: case 0x8b: return 2;
    case 0x60: case 0x80: case 0x81: case 0x8f: case 0x6f:
    case 0x67: case 0x6c: case 0x6d: case 0xe0: case 0xe1: case 0x82: return (L + 2) >> 1;
    // One bit per element: 64 header bits plus 127 for rounding make 191, so 64 elements still fit
    // one unit and 65 need two.
    case 0x61: return (L + 191) >> 7;
    case 0x62: case 0x68: case 0xe5: return (L + 23) >> 4;
    case 0x63: case 0x69: return (L + 11) >> 3;
    case 0x64: case 0x66: case 0x6b: return (L + 5) >> 2;
    // Two bytes per character plus one more for the terminating zero, which is why the constant is
    // 12 and not the 11 used for 0x63.
    case 0x65: return (L + 12) >> 3;
    case 0x6a: return (L + 47) >> 5;
    case 0x6e: return L + 1;
    // Long forms spend a whole unit on header and length, so a body of N words starts at word 2: N
    // = 1 gives 2 units.
    case 0x70: case 0x85: case 0x72: case 0x73: case 0x78: case 0xf0: case 0xf1: return (N + 3) >> 1;
    case 0x71: case 0x7b: case 0x7f: return (N + 7) >> 2;
    case 0x74: return N + 1;
    case 0x75: return (N + 16) >> 3;
    case 0x76: return (N + 255) >> 7;
    case 0x77: case 0x7a: case 0x7e: return (N + 15) >> 3;
    case 0x79: case 0x7d: case 0xf2: return (N + 31) >> 4;
    case 0x7c: return (N + 63) >> 5;
    case 0x86: return (L * 8 + 79) >> 4;
    // Nine fixed words and H more: 72 bytes plus 15 for rounding is 87. The closure formula below
    // has four fixed words, 32 + 15 = 47.
    case 0x88: return (H * 8 + 87) >> 4;
    case 0x89: return (H * 8 + 47) >> 4;
    case 0x8a: return 6;
    case 0x8d: return (L + 23) >> 4;
    default: break;
  }
  // These are the simple vector codes less 0x20, as 0x65 gives 0x45 and 0xf2 gives 0xd2. The hole
  // at 0x4c matches 0x6c, which has no array header.
  bool array_header = (t >= 0x40 && t <= 0x4b) || (t >= 0x4d && t <= 0x5f) || t == 0xc0 ||
                      t == 0xc1 || t == 0xc5 || (t >= 0xd0 && t <= 0xd2);
  if (array_header) return 3;
  return std::nullopt;
}

// The run 0 to 300 passes the rounding steps of every formula, the widest being 128 elements per
// unit. The large values straddle the 16-bit limit and reach counts that still fit above the type
// byte without losing bits.
std::vector<uint64_t> lengths() {
  std::vector<uint64_t> v;
  for (uint64_t n = 0; n <= 300; ++n) v.push_back(n);
  for (uint64_t n : {511ull, 512ull, 513ull, 4095ull, 4096ull, 65535ull, 65536ull, 1000001ull,
                     (1ull << 40) + 3, (1ull << 52) - 1})
    v.push_back(n);
  return v;
}

}  // namespace

TEST(TypeTable, SizerAgreesWithTheCollectorsFormulasForEveryCodeAndLength) {
  const std::vector<uint64_t> ns = lengths();
  for (unsigned t = 0; t < 256; ++t) {
    for (uint64_t n : ns) {
      // Put n where this kind keeps its count; the other fields stay random-ish
      // but legal (function and closure counts are 16 bits, serials zero).
      uint64_t h = t, w1 = 0;
      const type_info& ti = type_info_of(uint8_t(t));
      // The table's own form decides where n goes, but the expected size comes from the header and
      // word 1 alone, so a wrong form shows up as a size mismatch or a count that is ignored.
      switch (ti.form) {
        case object_form::short_vector:
        case object_form::count_field: h |= n << 8; break;
        // The header gets a stray 0x12 above the type byte. A sizer that wrongly took a long
        // vector's count from there would see 18 elements instead of n.
        case object_form::long_vector: w1 = make_fixnum(int64_t(n)); h |= 0x1200; break;
        case object_form::digits:
        // Only the low 16 bits of n fit, so 65536 is tested as 0. The bit at 0x8000 lies just
        // below the count and must not leak into it.
        case object_form::slot_count: h |= (n & 0xffff) << 16 | 0x8000; break;
        default: h |= (n & 0xffff) << 16 | 0x0300; break;
      }
      std::optional<uint64_t> want = collector_units(h, w1);
      ASSERT_EQ(valid_type_code_p(uint8_t(t)), want.has_value()) << std::hex << "type 0x" << t;
      uint64_t got = object_size_units(h, w1);
      // A code without a rule must size to 0 units, not merely be reported as invalid.
      ASSERT_EQ(got, want.value_or(0)) << std::hex << "type 0x" << t << " n 0x" << n;
      ASSERT_EQ(object_size_bytes(h, w1), got * 16);
    }
  }
}

TEST(TypeTable, InvalidCodesAreExactlyThoseWithoutARule) {
  // Spot checks of the gaps, and 0xf5 which no collector can size.
  for (unsigned t : {0x00u, 0x0fu, 0x15u, 0x3fu, 0x4cu, 0x8eu, 0x90u, 0xbfu, 0xc2u, 0xc4u, 0xc6u,
                     0xcfu, 0xd3u, 0xdfu, 0xe2u, 0xe4u, 0xe6u, 0xefu, 0xf3u, 0xf4u, 0xf5u, 0xffu})
    EXPECT_FALSE(valid_type_code_p(uint8_t(t))) << std::hex << t;
  // Both count positions are filled, 3 in the header and 100 in word 1, to show that neither is
  // used for an invalid code.
  EXPECT_EQ(object_size_units(0xf5 | (3ull << 8), make_fixnum(100)), 0u);
  int valid = 0;
  for (unsigned t = 0; t < 256; ++t) valid += valid_type_code_p(uint8_t(t));
  // 2 tag kinds, 5 numbers, 37 array headers, 32 vectors 0x60-0x7f, 15 records
  // 0x80-0x8f less 0x8e, 3 short and 3 long wide vectors.
  EXPECT_EQ(valid, 2 + 5 + 37 + 32 + 15 + 6);
}

TEST(TypeTable, EdgeSizes) {
  // Sizes are in bytes, after rounding. In the last row N is 2^61 - 1, so N + 1 units times 16
  // would be 2^65 and wrap to 0; the result must instead be the largest multiple of 16 that 64
  // bits hold.
  struct Case {
    const char* what;
    uint64_t header, word1, bytes;
  } cases[] = {
      {"empty short vector: header and a spare word", make_short_vector_header(0x60, 0), 0, 16},
      {"empty long vector: header and length", 0x70, make_fixnum(0), 16},
      {"short string of 3 carries its zero", make_short_vector_header(0x65, 3), 0, 16},
      {"short string of 4: 8 + 10 bytes", make_short_vector_header(0x65, 4), 0, 32},
      {"long string of 13 (the unbound marker's)", 0x75, make_fixnum(13), 48},
      {"function, even constant count: spare word", make_header(0x88, 0x80, 2), 0, 96},
      {"function, odd constant count", make_header(0x88, 0x80, 1), 0, 80},
      {"closure of 0 extra slots", make_header(0x89, 0x80, 0), 0, 32},
      {"bignum of 2 digits", make_header(0x12, 0, 2), 0, 16},
      {"bignum of 3 digits", make_header(0x12, 0x80, 3), 0, 32},
      {"sysvector of 24 bytes after its header", (24ull << 8) | 0x8d, 0, 32},
      {"gc_info with no table words", 0x86, 0, 64},
      {"corrupt long count saturates, never wraps", 0x74, ~uint64_t(7), ~uint64_t(15)},
  };
  for (const Case& c : cases) EXPECT_EQ(object_size_bytes(c.header, c.word1), c.bytes) << c.what;
}

TEST(TypeTable, VectorFormsFollowBit0x10) {
  for (unsigned t = 0x60; t <= 0xff; ++t) {
    // Codes 0x80 to 0xdf are records and array headers, where bit 0x10 says nothing about where
    // the count is kept.
    if (t >= 0x80 && t < 0xe0) continue;
    if (!valid_type_code_p(uint8_t(t))) continue;
    EXPECT_EQ(long_form_p(uint8_t(t)), (t & 0x10) != 0) << std::hex << t;
    EXPECT_EQ(short_form_p(uint8_t(t)), (t & 0x10) == 0) << std::hex << t;
    EXPECT_TRUE(simple_vector_type_p(uint8_t(t)));
    // Every simple vector but the reserved 0x6c has an array-header kind.
    EXPECT_EQ(array_header_type_p(uint8_t(t - 0x20)), t != 0x6c) << std::hex << t;
  }
  for (unsigned t : {0x80u, 0x81u, 0x82u, 0x8fu}) EXPECT_TRUE(short_form_p(uint8_t(t)));
  // 0x85 keeps its length in word 1 although bit 0x10 is clear, so the vector rule cannot be
  // extended to records.
  EXPECT_TRUE(long_form_p(0x85));
}

TEST(TypeTable, ReferenceWords) {
  uint64_t obj[16] = {};
  struct Case {
    const char* what;
    uint64_t header, word1;
    // Indices count words from the header, which is word 0. In the cut values vector, length 4
    // means words 1 to 4; word 1 holds the count, so at most 3 references remain from word 2,
    // whatever the count claims.
    uint64_t first, count;
  } cases[] = {
      {"short general vector", make_short_vector_header(0x60, 5), 0, 1, 5},
      {"long general vector", 0x70, make_fixnum(7), 2, 7},
      {"structure", make_short_vector_header(0x8f, 3), 0, 1, 3},
      {"mixed vector: element 0 only", make_short_vector_header(0x6f, 4), 0, 1, 1},
      {"raw vector", make_short_vector_header(0xe0, 4), 0, 0, 0},
      {"fixnum vector is never scanned", 0x78, make_fixnum(9), 0, 0},
      {"values vector: as many as its count", make_short_vector_header(0x82, 10), make_fixnum(3), 2, 3},
      {"values vector: count beyond its length is cut", make_short_vector_header(0x82, 4), make_fixnum(99), 2, 3},
      {"remote object, last word raw", make_header(0x0e, 0x80), 0, 1, 2},
      {"remote object", make_header(0x0e, 0), 0, 1, 3},
      {"standard instance, foreign pointer", make_header(0x8c, 0x80), 0, 1, 2},
      {"function of 3 constants: words 3..11", make_header(0x88, 0x80, 3), 0, 3, 9},
      {"closure of 2 extra slots: words 2..5", make_header(0x89, 0, 2), 0, 2, 4},
      {"hash table", 0x8a, 0, 1, 11},
      {"array header", 0x40, 0, 1, 4},
      {"ratio", 0x13, 0, 1, 2},
      {"locative", 0x87, 0, 1, 3},
      {"symbol: words 3..7 (the value word is special)", 0x0b, 0, 3, 5},
  };
  for (const Case& c : cases) {
    obj[0] = c.header;
    obj[1] = c.word1;
    reference_words r = reference_words_of(obj);
    EXPECT_EQ(r.count, c.count) << c.what;
    // With no reference words the start index has no meaning, so it is left unchecked.
    if (c.count) {
      EXPECT_EQ(r.first, c.first) << c.what;
    }
  }
}

TEST(Tags, PredicatesOnBoundaryWords) {
  struct Case {
    uint64_t word;
    // The low four bits decide every column. Fixnums own both 0 and 8, because bit 3 is already
    // the lowest bit of the value: 0x8 is fixnum 1. Tag 0xe is valid yet matches none of the other
    // predicates, and the rows with high bits set show that those bits do not matter.
    bool fixnum, character, cons, other, symbol_or_nil, immediate, valid;
  } cases[] = {
      {0x0, true, false, false, false, false, true, true},
      {0x8, true, false, false, false, false, true, true},
      {make_fixnum(MOST_POSITIVE_FIXNUM), true, false, false, false, false, true, true},
      {make_fixnum(MOST_NEGATIVE_FIXNUM), true, false, false, false, false, true, true},
      {0x1, false, false, true, false, false, false, true},
      {0x2, false, false, false, true, false, false, true},
      {0x3, false, false, false, false, false, false, false},
      {0x6, false, true, false, false, false, true, true},
      {make_character(0xffff), false, true, false, false, false, true, true},
      {0x9, false, false, false, false, true, false, true},
      {0xb, false, false, false, false, true, false, true},
      {0xd, false, false, false, false, false, false, false},
      {0xe, false, false, false, false, false, false, true},
      {0xf, false, false, false, false, false, false, false},
      {0xfffffffffffffff1ull, false, false, true, false, false, false, true},
      {0xfffffffffffffff9ull, false, false, false, false, true, false, true},
      {0x7ffffffffffffffbull, false, false, false, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word);
    EXPECT_EQ(fixnump(c.word), c.fixnum);
    EXPECT_EQ(characterp(c.word), c.character);
    EXPECT_EQ(consp(c.word), c.cons);
    EXPECT_EQ(otherp(c.word), c.other);
    EXPECT_EQ(symbol_or_nil_p(c.word), c.symbol_or_nil);
    EXPECT_EQ(immediatep(c.word), c.immediate);
    EXPECT_EQ(valid_tag_p(c.word), c.valid);
  }
  // Fixnum range ends: one beyond either end does not fit.
  EXPECT_TRUE(fits_fixnum(MOST_POSITIVE_FIXNUM));
  // A fixnum has 61 bits, so stepping one past either end cannot overflow the 64-bit arithmetic of
  // the test itself.
  EXPECT_FALSE(fits_fixnum(MOST_POSITIVE_FIXNUM + 1));
  EXPECT_TRUE(fits_fixnum(MOST_NEGATIVE_FIXNUM));
  EXPECT_FALSE(fits_fixnum(MOST_NEGATIVE_FIXNUM - 1));
  // Negative values come back only if untagging keeps the sign.
  EXPECT_EQ(fixnum_value(make_fixnum(MOST_NEGATIVE_FIXNUM)), MOST_NEGATIVE_FIXNUM);
  EXPECT_EQ(fixnum_value(make_fixnum(-1)), -1);
  EXPECT_EQ(character_code(make_character(0x41)), 0x41);
}

TEST(Tags, AddressingFromEveryHeapTag) {
  // Alignment to 16 leaves the low four address bits zero, which is the room the tag needs.
  alignas(16) uint64_t words[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  uint64_t s = reinterpret_cast<uint64_t>(words);
  for (unsigned tag : {1u, 2u, 0xbu, 0xeu}) {
    lisp_obj p = tagged_reference(s, tag);
    EXPECT_EQ(object_start(p), s);
    // The displacement has to cancel the tag: for tag 1 and word 2 it is 16 - 1 = 15, so that p +
    // 15 lands on s + 16.
    for (unsigned k = 0; k < 4; ++k)
      EXPECT_EQ(*reinterpret_cast<uint64_t*>(p + word_displacement(tag, k)), words[k]);
  }
  // The kind of a value: the tag, or the header's type for tag 2.
  words[0] = make_short_vector_header(0x65, 1);
  EXPECT_EQ(value_kind(tagged_reference(s, TAG_OTHER)), 0x65u);
  // Same address, but the answer is the tag itself; the header, still 0x65, is consulted only
  // under tag 2.
  EXPECT_EQ(value_kind(tagged_reference(s, TAG_SYMBOL)), 0xbu);
  // Fixnum 3 is the word 0x18, whose low four bits are 8; an even fixnum would have 0 there.
  EXPECT_EQ(value_kind(make_fixnum(3)), 8u);
}
