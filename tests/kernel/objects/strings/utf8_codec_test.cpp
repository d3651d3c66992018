// UTF-8 codec: the stated byte forms, round trips over every 16-bit code
// against ICU, and malformed or truncated input with both buffers ending at
// an inaccessible page (a read or write past either faults).
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "kernel/objects/utf8_codec.h"
#include "tests/kernel/objects/strings/guarded_buffer.h"

namespace {

std::vector<uint8_t> encode(const std::vector<uint16_t>& s) {
  std::vector<uint8_t> out(3 * s.size() + 1);
  out.resize(fat_to_utf8(s.data(), out.data(), s.size(), out.size()));
  return out;
}

TEST(Utf8Codec, StatedByteForms) {
  struct Case {
    uint16_t unit;
    std::vector<uint8_t> bytes;
  } cases[] = {{0x0000, {0x00}},
               {0x007f, {0x7f}},
               {0x0080, {0xc2, 0x80}},
               {0x07ff, {0xdf, 0xbf}},
               {0x0800, {0xe0, 0xa0, 0x80}},
               {0x20ac, {0xe2, 0x82, 0xac}},
               {0xd800, {0xed, 0xa0, 0x80}},  // a lone surrogate is just a code
               {0xffff, {0xef, 0xbf, 0xbf}}};
  for (const Case& c : cases) {
    EXPECT_EQ(encode({c.unit}), c.bytes) << std::hex << c.unit;
    uint16_t u = 0;
    EXPECT_EQ(utf8_to_unicode(&u, 1, c.bytes.data(), c.bytes.size()), 1);
    EXPECT_EQ(u, c.unit);
  }
  // With room 2, "a" and the euro sign: the euro's three bytes do not fit.
  const uint16_t s[] = {'a', 0x20ac};
  uint8_t buf[2] = {0, 0xee};
  EXPECT_EQ(fat_to_utf8(s, buf, 2, 2), 1u);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[1], 0xee);
}

// Every 16-bit code, as one string: the encoder agrees with ICU on all codes
// that are not surrogates, and decoding gives back the string.
TEST(Utf8Codec, EveryCodeRoundTripsAndMatchesIcu) {
  std::vector<uint16_t> all(0x10000);
  for (uint32_t c = 0; c < 0x10000; ++c) all[c] = static_cast<uint16_t>(c);
  const std::vector<uint8_t> bytes = encode(all);
  EXPECT_EQ(bytes.size(), 0x80u + 2 * 0x780u + 3 * 0xf800u);

  std::vector<uint16_t> back(all.size());
  EXPECT_EQ(utf8_to_unicode(nullptr, 0, bytes.data(), bytes.size()), 0x10000);
  EXPECT_EQ(utf8_to_unicode(back.data(), back.size(), bytes.data(), bytes.size()), 0x10000);
  EXPECT_EQ(back, all);

  std::vector<uint16_t> plain;  // without the surrogate block, which UTF-8 proper excludes
  for (uint32_t c = 0; c < 0x10000; ++c)
    if (c < 0xd800 || c > 0xdfff) plain.push_back(static_cast<uint16_t>(c));
  std::vector<char> icu(3 * plain.size());
  int32_t icu_len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(icu.data(), static_cast<int32_t>(icu.size()), &icu_len,
              reinterpret_cast<const UChar*>(plain.data()), static_cast<int32_t>(plain.size()),
              &err);
  ASSERT_TRUE(U_SUCCESS(err));
  icu.resize(icu_len);
  const std::vector<uint8_t> ours = encode(plain);
  ASSERT_EQ(ours.size(), icu.size());
  EXPECT_EQ(std::memcmp(ours.data(), icu.data(), ours.size()), 0);
}

// Malformed and truncated inputs, each placed at the very end of a readable
// page with the output buffer likewise ending at one.
TEST(Utf8Codec, MalformedAndTruncatedInputStayInBounds) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int64_t count;
    std::vector<uint16_t> units;  // what lands in a buffer of room `count` (or the prefix)
  } cases[] = {
      {"empty", {}, 0, {}},
      {"lone three-byte lead", {0xe2}, -1, {}},
      {"three-byte lead and one continuation", {0xe2, 0x82}, -1, {}},
      {"two-byte lead at the end", {'a', 'b', 0xc3}, -1, {'a', 'b'}},
      {"complete character then a cut one", {0xc3, 0xa9, 0xe2, 0x82}, -1, {0xe9}},
      {"overlong form of U+007F", {0xc1, 0xbf}, 1, {0x7f}},
      {"overlong zero", {0xe0, 0x80, 0x80}, 1, {0x0000}},
      {"continuation byte as a lead", {0x80, 0x41}, 1, {0x0001}},
      {"lead with a non-continuation second byte", {0xc3, 0x41}, 1, {0x00c1}},
      {"four-byte sequence read as three, then a cut one", {0xf0, 0x9f, 0x98, 0x80}, -1, {0x07d8}},
      {"0xff lead", {0xff, 0xff, 0xff}, 1, {0xffff}},
      {"0xff lead cut", {'x', 0xff, 0xff}, -1, {'x'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedBuffer in(c.bytes.size());
    if (!c.bytes.empty()) std::memcpy(in.bytes(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(utf8_to_unicode(nullptr, 0, in.bytes(), c.bytes.size()), c.count);
    // Output exactly as large as the complete characters need, then smaller.
    for (size_t room = c.units.size() + 1; room-- > 0;) {
      GuardedBuffer out(2 * room);
      EXPECT_EQ(utf8_to_unicode(out.units(), room, in.bytes(), c.bytes.size()), c.count);
      for (size_t i = 0; i < room; ++i) EXPECT_EQ(out.units()[i], c.units[i]) << i;
    }
  }
}

// A long input sized by a count that lies: a decode into a buffer smaller
// than the input needs stores only what fits.
TEST(Utf8Codec, DecodeNeverWritesPastRoom) {
  std::vector<uint8_t> text(1000, 'q');
  text.push_back(0xe2);  // ends inside a character
  GuardedBuffer in(text.size());
  std::memcpy(in.bytes(), text.data(), text.size());
  GuardedBuffer out(2 * 254);
  EXPECT_EQ(utf8_to_unicode(out.units(), 254, in.bytes(), text.size()), -1);
  EXPECT_EQ(out.units()[253], 'q');
  text.pop_back();
  EXPECT_EQ(utf8_to_unicode(out.units(), 254, text.data(), text.size()), 1000);
}

// For every room, the encoder writes the longest run of whole characters that
// fits, and nothing beyond it.
TEST(Utf8Codec, EncodeStopsBeforeACharacterThatDoesNotFit) {
  const std::vector<uint16_t> s = {'a', 0x00e9, 0x20ac, 'b', 0x07ff, 0xffff, 'c'};
  const std::vector<uint8_t> whole = encode(s);
  std::vector<size_t> ends;  // byte offset after each character
  size_t off = 0;
  for (uint16_t u : s) ends.push_back(off += u < 0x80 ? 1 : u < 0x800 ? 2 : 3);
  for (size_t room = 0; room <= whole.size(); ++room) {
    size_t expect = 0;
    for (size_t e : ends)
      if (e <= room) expect = e;
    GuardedBuffer out(room);
    ASSERT_EQ(fat_to_utf8(s.data(), out.bytes(), s.size(), room), expect) << room;
    EXPECT_EQ(std::memcmp(out.bytes(), whole.data(), expect), 0);
  }
}

}  // namespace
