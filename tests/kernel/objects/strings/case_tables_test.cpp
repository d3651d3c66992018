// Case tables: the pairs and exclusions stated for them, their shape (data
// rows, shared zero row, exact inverses), every 16-bit code against ICU, and
// the name conversions with the mixed-convert flag clear and set.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <set>
#include <string>
#include <vector>

#include "global_table.h"
#include "kernel/objects/case_table_data.h"
#include "kernel/objects/case_tables.h"

namespace {

using zyl::casetab::convert_to_lower;
using zyl::casetab::convert_to_upper;
using zyl::casetab::trie_lookup;

uint16_t up(uint16_t c) { return trie_lookup(lc_to_uc_trie, c); }
uint16_t down(uint16_t c) { return trie_lookup(uc_to_lc_trie, c); }

class CaseTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_lc_to_uc_trie();
    build_uc_to_lc_trie();
  }
};

TEST_F(CaseTables, StatedPairsAndExclusions) {
  EXPECT_EQ(up(0x00ff), 0x0178);
  EXPECT_EQ(down(0x0178), 0x00ff);
  EXPECT_EQ(up(0x00df), 0);  // sharp s has no one-to-one capital
  EXPECT_EQ(up('a'), 'A');
  EXPECT_EQ(down('Z'), 'z');
  // Mappings that are not mutual, and the title-case digraphs.
  for (uint16_t c : {0x00b5, 0x0131, 0x017f, 0x03c2, 0x0130, 0x212a, 0x212b, 0x01c5, 0x01c8,
                     0x01cb, 0x01f2}) {
    EXPECT_EQ(up(c), 0) << std::hex << c;
    EXPECT_EQ(down(c), 0) << std::hex << c;
  }
  // Greek with ypogegrammeni pairs with the prosgegrammeni capitals.
  EXPECT_EQ(up(0x1f80), 0x1f88);
  EXPECT_EQ(up(0x1fb3), 0x1fbc);
  EXPECT_EQ(down(0x1ffc), 0x1ff3);
  for (uint16_t i = 0; i < 16; ++i) EXPECT_EQ(down(0x2160 + i), 0x2170 + i);  // Roman numerals
  for (uint16_t i = 0; i < 26; ++i) {
    EXPECT_EQ(down(0x24b6 + i), 0x24d0 + i);  // circled letters
    EXPECT_EQ(down(0xff21 + i), 0xff41 + i);  // full-width letters
  }
  // Later additions are absent: capital sharp s (5.1), U+0180's capital
  // U+0243 (5.0), Georgian small letters U+2D00 (4.1, outside the rows).
  EXPECT_EQ(down(0x1e9e), 0);
  EXPECT_EQ(up(0x0180), 0);
  EXPECT_EQ(up(0x2d00), 0);
}

TEST_F(CaseTables, ShapeAndInverse) {
  const std::set<int> data_rows = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x1e, 0x1f, 0x21, 0x24, 0xff};
  for (const case_trie* t : {&lc_to_uc_trie, &uc_to_lc_trie}) {
    const uint16_t* zero = (*t)[0x10];
    std::set<const uint16_t*> distinct;
    for (int hi = 0; hi < 256; ++hi) {
      if (data_rows.count(hi)) {
        EXPECT_NE((*t)[hi], zero) << hi;
        distinct.insert((*t)[hi]);
      } else {
        EXPECT_EQ((*t)[hi], zero) << hi;  // one shared row
      }
    }
    EXPECT_EQ(distinct.size(), data_rows.size());
    for (int lo = 0; lo < 256; ++lo) EXPECT_EQ(zero[lo], 0);
  }
  int pairs = 0;
  for (uint32_t c = 0; c < 0x10000; ++c) {
    if (uint16_t u = up(static_cast<uint16_t>(c))) {
      ++pairs;
      EXPECT_EQ(down(u), c) << std::hex << c;
    }
    if (uint16_t l = down(static_cast<uint16_t>(c))) {
      EXPECT_EQ(up(l), c) << std::hex << c;
    }
  }
  EXPECT_EQ(pairs, 705);
}

// Every code: an entry exactly when ICU's simple mappings are mutual, both
// characters were assigned by Unicode 4.0 and both lie in the data rows.
TEST_F(CaseTables, EveryCodeAgreesWithIcu) {
  auto by_4_0 = [](UChar32 c) {
    UVersionInfo age;
    u_charAge(c, age);
    return age[0] != 0 && (age[0] < 4 || (age[0] == 4 && age[1] == 0));
  };
  const std::set<int> rows(std::begin(zyl::casetab::kCaseDataRows),
                           std::end(zyl::casetab::kCaseDataRows));
  auto pair_with = [&](UChar32 l, UChar32 u) {
    return u != l && u <= 0xffff && rows.count(l >> 8) && rows.count(u >> 8) &&
           u_tolower(u) == l && u_toupper(l) == u && by_4_0(l) && by_4_0(u);
  };
  int mismatches = 0;
  for (UChar32 c = 0; c < 0x10000; ++c) {
    const UChar32 u = u_toupper(c), l = u_tolower(c);
    const uint16_t want_up = pair_with(c, u) ? static_cast<uint16_t>(u) : 0;
    const uint16_t want_down = pair_with(l, c) ? static_cast<uint16_t>(l) : 0;
    if (up(static_cast<uint16_t>(c)) != want_up || down(static_cast<uint16_t>(c)) != want_down) {
      if (++mismatches < 10) ADD_FAILURE() << "code " << std::hex << c;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

std::u16string conv(uint64_t (*f)(uint16_t*, size_t, bool), std::u16string s, bool mixed,
                    uint64_t* result = nullptr) {
  const uint64_t r = f(reinterpret_cast<uint16_t*>(s.data()), s.size(), mixed);
  if (result) *result = r;
  return s;
}

TEST_F(CaseTables, NameConversionWithTheMixedConvertFlag) {
  uint64_t r = 0;
  // Flag clear: a mixed-case name keeps its spelling; the scan's find is returned.
  EXPECT_EQ(conv(convert_to_upper, u"Foo", false, &r), u"Foo");
  EXPECT_EQ(r, u'f');
  EXPECT_EQ(conv(convert_to_upper, u"foo", false, &r), u"FOO");
  EXPECT_EQ(r, 3u);
  EXPECT_EQ(conv(convert_to_lower, u"BAR-1", false, &r), u"bar-1");
  EXPECT_EQ(r, 5u);
  EXPECT_EQ(conv(convert_to_lower, u"BaR", false, &r), u"BaR");
  EXPECT_EQ(r, u'A');
  // Flag set: always converted.
  EXPECT_EQ(conv(convert_to_upper, u"Foo", true, &r), u"FOO");
  EXPECT_EQ(r, 3u);
  EXPECT_EQ(conv(convert_to_lower, u"\u0130\u0178X\u00ff", true), u"\u0130\u00ffx\u00ff");
  EXPECT_EQ(conv(convert_to_upper, u"stra\u00dfe", true), u"STRA\u00dfE");
  EXPECT_EQ(conv(convert_to_upper, u"", false, &r), u"");
  EXPECT_EQ(r, 0u);

}

// The builders publish the tables in their global cells, and the exported
// conversions read the flag from its cell (a global table laid out in a
// scratch block here; nothing else of it is used).
TEST_F(CaseTables, GlobalCellsHoldTheTablesAndTheFlag) {
  ASSERT_EQ(nilval, 0u) << "this test expects no global table in the process";
  std::u16string s = u"Foo";  // before the table exists: full conversion
  cvttoupper(reinterpret_cast<uint16_t*>(s.data()), s.size());
  EXPECT_EQ(s, u"FOO");

  alignas(16) static uint64_t block[0x2000 / 8];
  nilval = lisp::nil_for_block(reinterpret_cast<uint64_t>(block));
  build_lc_to_uc_trie();
  build_uc_to_lc_trie();
  EXPECT_EQ(lisp::global_cell(nilval, 0x911), reinterpret_cast<uint64_t>(&lc_to_uc_trie));
  EXPECT_EQ(lisp::global_cell(nilval, 0x919), reinterpret_cast<uint64_t>(&uc_to_lc_trie));

  lisp::global_cell(nilval, GC_CASE_CONVERSION) = 0;
  std::u16string a = u"Foo", b = u"foo";
  EXPECT_EQ(cvttoupper(reinterpret_cast<uint16_t*>(a.data()), a.size()), u'f');
  EXPECT_EQ(cvttolower(reinterpret_cast<uint16_t*>(b.data()), b.size()), u'F');
  EXPECT_EQ(a, u"Foo");
  EXPECT_EQ(b, u"foo");
  lisp::global_cell(nilval, GC_CASE_CONVERSION) = 8;  // fixnum 1
  EXPECT_EQ(cvttolower(reinterpret_cast<uint16_t*>(a.data()), a.size()), 3u);
  EXPECT_EQ(a, u"foo");
  nilval = 0;
}

}  // namespace
