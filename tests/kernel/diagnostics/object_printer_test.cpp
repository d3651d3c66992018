// The object printer on test-world objects: numbers, characters, lists with
// their depth and length limits, strings, symbols, structures, kinds in
// angle brackets, and corrupt values that must print as bad objects.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "kernel/diagnostics/object_printer.h"
#include "printer_world.h"
#include "tools/testworld/alloc_world.h"

using namespace lisp;
using namespace diag_test;

namespace {

// Builds Lisp values in the shared test world, prints each through the object printer into a
// memory stream, and compares the whole text exactly. The fixture fetches the world and its nil
// before each test, and the later tests print through its show helper, with hex supplying the
// address part of the expected text. Corrupt values are made either as bare words or by
// overwriting words of real heap objects, which must be repaired because the heap outlives the
// test. The last test leaves the stream aside and checks the debug log through a temporary file.
class Printer : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &tw::AllocWorld::get().world();
    nil_ = w_->nil();
  }
  std::string show(lisp_obj v) {
    return printed([&](FILE* f) { lisp_output_object_int(v, f, 0, 0); });
  }
  static std::string hex(lisp_obj v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(v));
    return b;
  }
  lisp_obj fx(int64_t v) { return make_fixnum(v); }
  // Conses from the back, so the result reads upward from `from` to `to`; when `from` exceeds `to`
  // the loop never runs and the result is nil.
  lisp_obj list_of(int64_t from, int64_t to) {
    lisp_obj l = nil_;
    for (int64_t i = to; i >= from; --i) l = w_->cons(fx(i), l);
    return l;
  }
  tw::World* w_ = nullptr;
  lisp_obj nil_ = 0;
};

TEST_F(Printer, ImmediatesListsStringsAndSymbols) {
  lisp_obj nested = fx(1);
  // Six wraps around 1, one more than the five levels printed, so the innermost list comes out as
  // #.
  for (int i = 0; i < 6; ++i) nested = w_->cons(nested, nil_);
  lisp_obj point = make_symbol(*w_, "point");
  struct row {
    lisp_obj value;
    std::string text;
  };
  // The two long lists sit on either side of the length limit: twelve elements print ten and then
  // the dots, while exactly ten print without dots.
  const row rows[] = {
      {fx(5), "5"},
      {fx(-42), "-42"},
      {0x416, "A"},
      {nil_, "nil"},
      {list_of(1, 12), "(1 2 3 4 5 6 7 8 9 10 ...)"},
      {list_of(1, 10), "(1 2 3 4 5 6 7 8 9 10)"},
      {w_->cons(fx(1), fx(2)), "(1 . 2)"},
      {w_->cons(fx(1), w_->cons(fx(2), fx(3))), "(1 2 . 3)"},
      {nested, "(((((#)))))"},
      {make_string(*w_, "ab"), "\"ab\""},
      {point, "point"},
      {w_->list({point, make_string(*w_, "x"), 0x626}), "(point \"x\" b)"},
  };
  for (const row& r : rows) EXPECT_EQ(show(r.value), r.text);
}

TEST_F(Printer, StructuresAndKinds) {
  lisp_obj point = make_symbol(*w_, "point");
  lisp_obj p = make_struct(*w_, point, {fx(3), fx(4)});
  EXPECT_EQ(show(p), "#S(point:" + hex(p) + " 3 4)");
  // A description that is a list names the structure by its car's car.
  lisp_obj listed = make_struct(*w_, w_->list({w_->list({point})}), {fx(1)});
  EXPECT_EQ(show(listed), "#S(point:" + hex(listed) + " 1)");
  // Ten slots after the name: nine are shown.
  lisp_obj wide = make_struct(*w_, point, {fx(1), fx(2), fx(3), fx(4), fx(5), fx(6), fx(7), fx(8), fx(9), fx(10)});
  EXPECT_EQ(show(wide), "#S(point:" + hex(wide) + " 1 2 3 4 5 6 7 8 9...)");

  // The single-float bits of 1.5; make_raw stores them in the word after the header, where the
  // printer reads the value.
  uint32_t one_half = 0x3fc00000;
  lisp_obj single = make_raw(*w_, make_header(TYPE_SINGLE_FLOAT), one_half);
  EXPECT_EQ(show(single), "<single-float: 1.500000 @ " + hex(single) + ">");
  // 32 bytes hold the header, the length word and two eight-byte elements.
  lisp_obj vec = make_raw(*w_, TYPE_LONG_GENERAL_VECTOR, make_fixnum(2), 32);
  EXPECT_EQ(show(vec), "<long vector size 2, type 0x70: " + hex(vec) + ">");
  lisp_obj shortv = make_raw(*w_, make_short_vector_header(0x62, 5));
  EXPECT_EQ(show(shortv), "<short vector size: 5, type 0x62: " + hex(shortv) + ">");
  lisp_obj instance = make_raw(*w_, make_header(TYPE_STANDARD_INSTANCE, 0x80), 0, 32);
  EXPECT_EQ(show(instance), "<foreign-pointer: " + hex(instance) + ">");
  lisp_obj f = w_->function(TW_RANGE(tw_identity));
  // Word 3 of a function object holds its name, which the printer shows after #'.
  object_words(f)[3] = point;
  EXPECT_EQ(show(f), "#'point");
  EXPECT_EQ(printed([&](FILE* s) { lisp_output_object_aux(fx(7), s); }), "7\n");
}

TEST_F(Printer, CorruptValuesPrintAsBadObjects) {
  // PROT_NONE keeps the range reserved but unreadable, so the printer has to cope with an address
  // that faults on any read.
  void* hole = mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  lisp_obj unmapped = tagged_reference(uint64_t(hole), TAG_OTHER);
  // A cons chain whose tail leaves the heap, and a circular one.
  lisp_obj broken = w_->cons(fx(1), unmapped);
  lisp_obj ring = w_->cons(fx(1), nil_);
  // Word 1 of a cons is its tail, so the list now has no end and only the ten-element limit stops
  // the printing.
  object_words(ring)[1] = ring;
  struct row {
    lisp_obj value;
    std::string text;
  };
  // Damage is reported at the smallest part: the broken chain still prints its good first element,
  // and only the tail becomes a bad object.
  const row rows[] = {
      {unmapped, "<bad object: " + hex(unmapped) + ">"},
      {tagged_reference(uint64_t(hole), TAG_CONS), "<bad object: " + hex(tagged_reference(uint64_t(hole), TAG_CONS)) + ">"},
      {0x13, "<bad object: 0x13>"},
      {0x3, "<bad object: 0x3>"},
      {nil_ + 0x10, "<bad object: " + hex(nil_ + 0x10) + ">"},
      {0x12, "<bad object: 0x12>"},
      {~uint64_t(0) - 0xd, "<bad object: " + hex(~uint64_t(0) - 0xd) + ">"},
      {broken, "(1 . <bad object: " + hex(unmapped) + ">)"},
      {ring, "(1 1 1 1 1 1 1 1 1 1 ...)"},
  };
  for (const row& r : rows) EXPECT_EQ(show(r.value), r.text);
  munmap(hole, 8192);
}

TEST_F(Printer, CorruptHeadersInTheHeap) {
  // Each object is made walkable again after its case, as the world's area
  // is shared by the other tests.
  lisp_obj odd = make_raw(*w_, 76);
  EXPECT_EQ(show(odd), "<bad object: " + hex(odd));
  // Turned into an empty byte vector, whose header and zero length account for the 16 bytes
  // allocated.
  object_words(odd)[0] = TYPE_LONG_UB8_VECTOR;
  object_words(odd)[1] = make_fixnum(0);

  lisp_obj huge = make_string(*w_, "abc");
  lisp_obj sym = make_symbol(*w_, "q");
  // The header stays valid and only the length lies, claiming 2^40 characters, so the printer must
  // reject the string by its size. The symbol was allocated beforehand, while this length was
  // still right.
  object_words(huge)[1] = make_fixnum(int64_t(1) << 40);
  EXPECT_EQ(show(huge), "<bad object: " + hex(huge) + ">");
  object_words(huge)[1] = make_fixnum(3);
  object_words(sym)[4] = fx(3);  // a name that is no string
  // The bad object named is the symbol's name, not the symbol: fixnum 3 is the word 0x18.
  EXPECT_EQ(show(sym), "<bad object: 0x18>");
  object_words(huge)[1] = make_fixnum(3);
}

TEST_F(Printer, DbgPrintWritesOneLineToItsFile) {
  char name[] = "/tmp/dbg_printXXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Only the name is needed, since dbg_print opens the file itself through dbg_filename.
  close(fd);
  const char* saved = dbg_filename;
  dbg_filename = name;
  dbg_print("value %d\n", 42);
  std::string long_text(3000, 'x');
  dbg_print("%s\n", long_text.c_str());
  // Restored before any assertion can leave the test, because `name` is a local array and the
  // global would otherwise dangle.
  dbg_filename = saved;
  FILE* f = std::fopen(name, "r");
  ASSERT_NE(f, nullptr);
  // Larger than the 3010 bytes that uncut output would take, so a missing cut would show in the
  // size check.
  char buffer[4096];
  size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  unlink(name);
  std::string text(buffer, n);
  EXPECT_EQ(text.substr(0, 9), "value 42\n");
  EXPECT_EQ(text.size(), 9u + 1023u);  // cut to the line buffer, newline kept
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
