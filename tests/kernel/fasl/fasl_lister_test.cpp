// The lister over writer fasls: its golden output line by line, the string
// shortening, toc mode's five words, and its results at the edges.
#include <gtest/gtest.h>

#include "fasl_test_support.h"
#include "kernel/fasl/fasl_lister.h"

using faslw::fasl_writer;
namespace op = faslw::op;
using bytes = std::vector<uint8_t>;

namespace {

// Lists the bytes from memory with a fresh sink, so `*text` is replaced on each call, not added
// to. The source gets only the address and size of `in`, which must stay alive until `fasl_list`
// returns.
fasl_listing list(const bytes& in, std::string* text = nullptr, bool print = true, bool toc = false) {
  fasl_memory_source src({in.data(), in.size()});
  fasl_string_sink sink;
  fasl_listing l = fasl_list(src, print, toc, sink);
  if (text) *text = sink.out;
  return l;
}

TEST(FaslLister, GoldenListing) {
  const uint8_t code[] = {0x90, 0xC3, 0xCC};
  fasl_writer w;
  w.comment_line("skipped").header(258).version(0, 0x43, 0x25, 0x4D02);
  // The character 0x10041 is listed as 16777281, which is 0x01000041, so the number in the listing
  // is not the character's code.
  w.symbol("car", 1).string("hi").list(2).code_vector(code, 7).character(0x10041);
  w.fixnum(5).double_float(1.0).integer(std::vector<uint16_t>{1, 2}, 1).ics_flags(2);
  // The listing mixes bases: the section key 0x78 comes out as decimal 120, while the ICS flags,
  // the integer's sign and the machine code stay in hex.
  w.begin_symchk(0x78).opcode(op::end_symchk).opcode(op::funcallit).nils(3).pick(1);
  w.gensym("g", 4).function(op::new_wfunction, 2).opcode(op::evalit).done();
  std::string text;
  fasl_listing l = list(w.take(), &text);
  EXPECT_EQ(l.result, 0);
  // The newline comes before each entry, so the text starts with one and the last "\n" stands
  // alone after `done`. Opcodes are padded to two columns ("code:  3"). The comment line shows up
  // only as code 35, its '#', without its text. The double's value is not printed, and quotes are
  // listed with a backslash before them.
  EXPECT_EQ(text,
            "\ncode: 35 "
            "\ncode: 243 timestamp: 258"
            "\ncode: 42 machine id: byte 0, fasl release 67,rs release 37, machine code 0x4d02"
            "\ncode:  3 symbol: size: 3 \\\"car\\\" pkg: 1"
            "\ncode:  4 string: size: 2 \\\"hi\\\" "
            "\ncode:  5 list: size: 2"
            "\ncode:  8 code vec size: 3 sum: 7"
            "\ncode: 17 character: 16777281"  // a, b, then c, read as one u32
            "\ncode: 24 fixnum: 5"
            "\ncode: 18 double float: "
            "\ncode: 59 integer size (16-bit): 2 sign 0x1"
            "\ncode:  9 ICS flags 0x2"
            "\ncode: 50 begin symchk: glob-symbol 120"
            "\ncode: 51 end symchk"
            "\ncode: 54 funcallit"
            "\ncode: 55 3 nils"
            "\ncode: 84 pick stacked item 1"
            "\ncode: 65 gensym symbol: size: 1 \\\"g\\\" index: 4"
            "\ncode: 47 new_wfunction constants: 2"
            "\ncode: 15 evalit"
            "\ncode:  1 done"
            "\n");
}

TEST(FaslLister, LongStringsAreShortened) {
  // 51 characters is one more than the 50 that are shown.
  std::string name(51, 'a');
  std::string text;
  list(fasl_writer().header(1).string(name).done().take(), &text);
  // The size still gives the full 51. The dots must follow the 50th 'a' directly, so a listing
  // that printed one character more would not match.
  EXPECT_NE(text.find("size: 51 \\\"" + std::string(50, 'a') + "...\\\" "), std::string::npos);
}

TEST(FaslLister, TocModeAnswersTheFirstTableOfContents) {
  const uint32_t sections[] = {11, 22, 33};
  bytes five = fasl_writer().header(1).this_machine().contents(6, sections).nil().end_fasl().take();
  std::string text;
  fasl_listing l = list(five, &text, false, true);
  // Both flags must hold before the five words mean anything: the fasl's length, the 6 given to
  // `contents`, then the three section offsets.
  ASSERT_TRUE(l.toc_found && l.toc_five);
  EXPECT_EQ(l.toc[0], five.size());  // from the header byte up to and including done
  EXPECT_EQ(l.toc[1], 6u);
  EXPECT_EQ(l.toc[2], 11u);
  EXPECT_EQ(l.toc[4], 33u);
  EXPECT_EQ(text, "");  // nothing printed
  // With two section offsets the table is still found, but it cannot fill five words, so
  // `toc_five` stays false.
  bytes four = fasl_writer().header(1).contents(6, std::vector<uint32_t>{1, 2}).end_fasl().take();
  l = list(four, nullptr, false, true);
  EXPECT_TRUE(l.toc_found);
  EXPECT_FALSE(l.toc_five);
}

TEST(FaslLister, Results) {
  // The result is 0 for input read to its end, -1 where it stops inside a fasl or starts with a
  // byte that begins none, and -2 for an undefined opcode. In the last case the 'x' would give -1
  // if reading went on past 0x1C.
  struct {
    const char* name;
    bytes in;
    int64_t result;
  } cases[] = {
      {"empty file", {}, 0},
      {"two fasls", fasl_writer().header(1).nil().done().header(2).t().done().take(), 0},
      {"ends after a header", fasl_writer().header(1).take(), -1},
      {"not a fasl", {'x'}, -1},
      {"undefined opcode", fasl_writer().header(1).opcode(0x42).take(), -2},
      {"string longer than the file", fasl_writer().header(1).byte(op::string).u16(100).byte(0).take(), -1},
      {"0x1C ends the sequence", fasl_writer().header(1).done().end_of_sequence().byte('x').take(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list(c.in).result, c.result);
  }
  // A result of 0 alone would also fit a lister that stopped after the first fasl, so the second
  // timestamp is looked for in the text.
  std::string text;
  list(fasl_writer().header(1).nil().done().header(2).t().done().take(), &text);
  EXPECT_NE(text.find("timestamp: 2"), std::string::npos);
}

}  // namespace
