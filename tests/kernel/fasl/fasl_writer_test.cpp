// The writer's bytes against the format's own examples, and the reader's
// reading of them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fasl_test_support.h"

using faslw::fasl_writer;
using namespace fasl_test;
using bytes = std::vector<uint8_t>;

TEST(FaslWriter, CountAndPackageEscapes) {
  struct {
    uint32_t v;
    bytes count, package;
  } cases[] = {
      {0, {0, 0}, {0, 0}},
      {0xFFFE, {0xFF, 0xFE}, {0xFF, 0xFE}},
      {0xFFFF, {0xFF, 0xFF, 0, 0, 0xFF, 0xFF}, {0xFF, 0xFF}},
      {0x8000, {0x80, 0x00}, {0x80, 0x00, 0, 0, 0x80, 0x00}},
      {0x12345, {0xFF, 0xFF, 0, 1, 0x23, 0x45}, {0x80, 0x00, 0, 1, 0x23, 0x45}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.v);
    EXPECT_EQ(fasl_writer().count(k.v).bytes(), k.count);
    EXPECT_EQ(fasl_writer().package_number(k.v).bytes(), k.package);
  }
}

TEST(FaslWriter, VersionRecordAndByteOrder) {
  EXPECT_EQ(fasl_writer().this_machine().bytes(),
            (bytes{0x2A, 0x00, 0x00, 0x43, 0x00, 0x25, 0x4D, 0x02}));
  // Machine id 3 switches every later u16 and u32 to least significant
  // first, the next fasl's timestamp included; fixnums stay little-endian.
  fasl_writer w;
  w.version(3, 0x43, 0x25, 0x4D02).done().header(0x01020304).fixnum(0x0102);
  EXPECT_EQ(w.bytes(), (bytes{0x2A, 0x03, 0x43, 0x00, 0x25, 0x00, 0x02, 0x4D, 0x01, 0xF3, 0x04,
                              0x03, 0x02, 0x01, 0x18, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST(FaslWriter, TableOfContentsLengthIsPatched) {
  for (uint8_t machine : {0, 3}) {
    SCOPED_TRACE(int(machine));
    fasl_writer w;
    w.comment_line("x").header(1).version(machine, 0x43, 0x25, 0x4D02);
    uint32_t sections[] = {0, 0x11223344, 0};
    w.contents(2, sections).nil().end_fasl();
    bytes b = w.take();
    size_t start = 3;  // after "#x\n"
    size_t toc = start + 5 + 8;
    ASSERT_EQ(b[toc], 0x2C);
    uint32_t len = machine == 3
                       ? b[toc + 3] | b[toc + 4] << 8 | b[toc + 5] << 16 | uint32_t(b[toc + 6]) << 24
                       : uint32_t(b[toc + 3]) << 24 | b[toc + 4] << 16 | b[toc + 5] << 8 | b[toc + 6];
    EXPECT_EQ(len, b.size() - start);
    // Section offsets are little-endian whatever the order in force.
    EXPECT_EQ(b[toc + 15], 0x44);
    EXPECT_EQ(b[toc + 18], 0x11);
    recorder r;
    fasl_world_view view;
    view.fasl_low = 0x40;  // machine 3 defers nothing either way
    EXPECT_EQ(read_all(b, r, view), fasl_ok);
    EXPECT_EQ(r.opcodes(), bytes{0x02});
  }
}

TEST(FaslWriter, SurrogatePairAndUtf8Decoding) {
  // U+1F600 as four UTF-8 bytes: a high and a low surrogate, high first.
  const char grin[] = "a\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC";
  char16_t out[8] = {};
  int64_t n = fasl_utf8_to_unicode(out, reinterpret_cast<const uint8_t*>(grin), sizeof grin - 1);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], 0xD83D);
  EXPECT_EQ(out[2], 0xDE00);
  EXPECT_EQ(out[3], 0xE9);
  EXPECT_EQ(out[4], 0x20AC);
  // Every cut inside a multi-byte sequence is -1, never a size.
  for (size_t cut : {2, 3, 4, 6, 8, 9})
    EXPECT_EQ(fasl_utf8_to_unicode(nullptr, reinterpret_cast<const uint8_t*>(grin), cut), -1)
        << cut;
  // Runs of ASCII longer than eight bytes around the sequences, cut at every
  // byte: the same units as decoded one byte at a time.
  const std::string mixed = std::string("abcdefghijk") + grin + "0123456789abcdefg\xC3\xA9xyz";
  const std::u16string whole = u"abcdefghijka\U0001F600\u00e9\u20ac0123456789abcdefg\u00e9xyz";
  for (size_t cut = 0; cut <= mixed.size(); ++cut) {
    std::vector<char16_t> units(cut + 1);
    int64_t got = fasl_utf8_to_unicode(units.data(), reinterpret_cast<const uint8_t*>(mixed.data()), cut);
    size_t lead = 0;  // units of the longest whole prefix
    int64_t want = 0;
    for (size_t i = 0; i < cut;) {
      uint8_t b = uint8_t(mixed[i]);
      size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (i + len > cut) {
        want = -1;
        break;
      }
      i += len;
      lead += len == 4 ? 2 : 1;
      want = int64_t(lead);
    }
    EXPECT_EQ(got, want) << cut;
    if (got > 0) {
      EXPECT_EQ(std::u16string(units.data(), size_t(got)), whole.substr(0, size_t(got))) << cut;
    }
  }
  recorder r;
  ASSERT_EQ(read_all(fasl([&](fasl_writer& w) { w.string(grin); }), r), fasl_ok);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].bytes, bytes(grin, grin + sizeof grin - 1));
}
