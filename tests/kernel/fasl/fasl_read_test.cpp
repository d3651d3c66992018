// The reader's results for every load result it decides (0-10, 12, 13) and
// the framing, load-control and byte-order edge cases, over writer fasls
// read from memory and from files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fasl_test_support.h"
#include "kernel/fasl/fasl_source.h"
#include "kernel/os/file_layer.h"
#include "tests/kernel/os/descriptors/descriptor_table.h"

using faslw::fasl_writer;
using namespace fasl_test;
namespace op = faslw::op;
using bytes = std::vector<uint8_t>;

namespace {

// Builds one fasl whose version record holds the given values, followed by a `nil` item, so that
// each version case differs only in its arguments.
bytes with_version(uint8_t machine, uint16_t fr, uint16_t rr, uint16_t code,
                   bool function_after = false) {
  fasl_writer w;
  w.header(1).version(machine, fr, rr, code).contents(0).nil();
  // For a foreign machine this item decides the outcome: with it the release error is reported
  // when the function is reached, without it the same kind of fasl loads and gives
  // `fasl_release_differs`.
  if (function_after) w.function(op::new_wfunction, 1);
  w.end_fasl();
  return w.take();
}

// Section callback for `fasl_world_view`: a nonzero answer drops the section whose key equals the
// number `cx` points to. That number must outlive the read.
int drop_section(uint64_t k, void* cx) { return k == *static_cast<uint64_t*>(cx); }

}  // namespace

TEST(FaslRead, ResultCodes) {
  fasl_world_view wide;  // accepts releases 0x40..0x43
  wide.fasl_low = 0x40;
  fasl_world_view relaxed;
  relaxed.feature_relax = true;
  // The version cases vary one accepted record, 0x43, 0x25, 0x4D02. Thus 0x5D02 adds bit 0x1000,
  // 0x0D02 lacks bit 0x4000, and 0x4D03 changes the processor code. Under machine byte 3 the code
  // 0x0D03 is wrong in both ways, yet neither the mismatch nor the refused feature is reported.
  // The dropped symbol with package 4 shows that dropped items are still parsed and their package
  // numbers checked.
  struct {
    const char* what;
    bytes input;
    fasl_world_view world;
    int result;
  } cases[] = {
      {"empty input", {}, {}, fasl_ok},
      {"comments only", fasl_writer().comment_line("a").comment_line("b").take(), {}, fasl_ok},
      {"one empty fasl", fasl([](fasl_writer&) {}), {}, fasl_ok},
      {"not a fasl", {'x', 0xF3}, {}, fasl_not_fasl},
      {"bad package number",
       fasl([](fasl_writer& w) { w.symbol("A", 3); }), {}, fasl_bad_package},
      {"bad package number in dropped items",
       fasl([](fasl_writer& w) { w.ics_flags(1).symbol("A", 4); }), {}, fasl_bad_package},
      {"package-table index past the table",
       fasl([](fasl_writer& w) { w.symbol("A", 0xFFFF); }), {}, fasl_bad_package},
      {"end of input inside a fasl", fasl_writer().header(1).nil().take(), {}, fasl_eof_inside},
      {"end of input inside the timestamp", {0xF3, 0, 0}, {}, fasl_eof_inside},
      {"fasl release above the range", with_version(0, 0x44, 0x25, 0x4D02), {}, fasl_release_range},
      {"rs release below the range", with_version(0, 0x43, 0x24, 0x4D02), {}, fasl_rs_release_range},
      {"processor code", with_version(0, 0x43, 0x25, 0x4D03), {}, fasl_machine_mismatch},
      {"undefined opcode", fasl([](fasl_writer& w) { w.opcode(0x42); }), {}, fasl_undefined_opcode},
      {"header byte inside a fasl", fasl([](fasl_writer& w) { w.opcode(0xF3); }), {},
       fasl_undefined_opcode},
      {"0x1C inside a fasl", fasl([](fasl_writer& w) { w.opcode(0x1C); }), {}, fasl_undefined_opcode},
      {"byte above 0x65", fasl([](fasl_writer& w) { w.opcode(0x66); }), {}, fasl_undefined_opcode},
      {"release differs but accepted", with_version(0, 0x42, 0x25, 0x4D02), wide,
       fasl_release_differs},
      {"feature bit 0x1000 without 0x2000", with_version(0, 0x43, 0x25, 0x5D02), relaxed,
       fasl_feature_pair},
      {"feature bit 0x4000 missing", with_version(0, 0x43, 0x25, 0x0D02), {}, fasl_feature_refused},
      {"feature bit 0x4000 missing, relaxed", with_version(0, 0x43, 0x25, 0x0D02), relaxed, fasl_ok},
      {"foreign machine, fasl release deferred to a function",
       with_version(3, 0x44, 0x25, 0x0D03, true), {}, fasl_deferred_release},
      {"foreign machine, rs release deferred to a function",
       with_version(3, 0x43, 0x26, 0x0D03, true), {}, fasl_deferred_rs_release},
      {"foreign machine without a function loads", with_version(3, 0x44, 0x26, 0x0D03), {},
       fasl_release_differs},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(result_of(k.input, k.world), k.result);
  }
}

TEST(FaslRead, DeferredReleaseLetsEarlierItemsAct) {
  recorder r;
  // The `nil` before the function is handed to the recorder and the function is not, so a caller
  // that gets this result has already acted on part of the fasl.
  EXPECT_EQ(read_all(with_version(3, 0x44, 0x25, 0, true), r), fasl_deferred_release);
  EXPECT_EQ(r.opcodes(), bytes{op::nil});
}

TEST(FaslRead, FramingAcrossFasls) {
  fasl_writer w;
  w.comment_line("made by a test \\").byte('e').byte('\n');  // continued comment, then 'e' line
  // Four different bytes in the timestamp make a wrong byte order visible in `stamps`.
  w.header(0x01020304).nil().done();
  w.header(5).t().done().end_of_sequence();
  // Read as the start of another fasl, 0xEE would end the load with an error, so `fasl_ok` shows
  // that the end-of-sequence byte stopped the reader.
  w.byte(0xEE).byte(0x42);  // never read
  recorder r;
  EXPECT_EQ(read_all(w.take(), r), fasl_ok);
  EXPECT_EQ(r.stamps, (std::vector<uint32_t>{0x01020304, 5}));
  EXPECT_EQ(r.opcodes(), (bytes{op::nil, op::t}));
  // One end for each `done`; the end-of-sequence byte adds none.
  EXPECT_EQ(r.ends, 2);
}

TEST(FaslRead, IcsFlagsAndSymchkBracketsDropItems) {
  uint64_t dropped = 0x78;
  fasl_world_view view;
  view.section_dropped = drop_section;
  view.cx = &dropped;
  recorder r;
  bytes in = fasl([](fasl_writer& w) {
    // Flag values 1 and 4 drop what follows and 2 loads it. The 0 at the end of the next line
    // turns loading on again, which is why "kept" arrives.
    w.ics_flags(1).nil().ics_flags(2).t();       // dropped, loaded
    w.ics_flags(4).fixnum(1).ics_flags(0);        // dropped
    w.begin_symchk(0x79).string("kept").opcode(op::end_symchk);
    // Dropping is inherited: 0x79 is not a dropped key, but inside 0x78 its "x" is dropped too.
    // The inner `end_symchk` closes only the inner bracket, and `ics_flags(2)` cannot switch
    // loading back on there, so "y" is dropped as well.
    w.begin_symchk(0x78).begin_symchk(0x79).string("x").opcode(op::end_symchk)
        .ics_flags(2).string("y").opcode(op::end_symchk);
    w.opcode(op::end_symchk);  // unbalanced at depth 0: ignored
    // Shows that loading is on again once the brackets are closed. The code needs more than 16
    // bits, so losing its third byte would give 0.
    w.character(0x10000);
  });
  EXPECT_EQ(read_all(in, r, view), fasl_ok);
  ASSERT_EQ(r.opcodes(), (bytes{op::t, op::string, op::character}));
  EXPECT_EQ(r.items[2].n, 0x10000u);
}

TEST(FaslRead, SourceDebugSectionDroppedJumpsToTheFaslEnd) {
  uint64_t dropped = 0x7C;
  fasl_world_view view;
  view.section_dropped = drop_section;
  view.cx = &dropped;
  fasl_writer w;
  // The undefined opcode 0x42 right after the bracket is a trap: reading on item by item, even
  // just to drop, would end in `fasl_undefined_opcode`. The bracket is left open on purpose, since
  // the jump goes to the fasl end and not to an `end_symchk`.
  w.header(1).this_machine().contents(0).nil().begin_symchk(0x7C).opcode(0x42).end_fasl();
  // `t` arrives only if the jump lands exactly on this header and the dropping ends with the first
  // fasl.
  w.header(2).t().done();
  recorder r;
  EXPECT_EQ(read_all(w.take(), r, view), fasl_ok);
  EXPECT_EQ(r.opcodes(), (bytes{op::nil, op::t}));
}

TEST(FaslRead, StackOpcodesAtTheirEdges) {
  recorder r;
  bytes in = fasl([](fasl_writer& w) {
    // Counts of 0 are valid for `list` and `list_star`, and each of these items is handed on with
    // its own opcode.
    w.list(0).nil().list_star(1).list_star(0).pick(0).pick(2).t().list(4);
    // `wf_deflocal` fills entry 0, which `symget(0)` then fetches.
    w.string("s").opcode(op::wf_deflocal).symget(0).opcode(op::wf_pop);
    w.opcode(op::clearsyms).symget(0);  // the entry stays after its fill index is reset
  });
  EXPECT_EQ(read_all(in, r), fasl_ok);
  // `clearsyms` is missing here because the recorder does not get it as an item.
  EXPECT_EQ(r.opcodes(), (bytes{op::list, op::nil, op::list_star, op::list_star, op::pick, op::pick,
                                op::t, op::list, op::string, op::wf_deflocal, op::symget,
                                op::wf_pop, op::symget}));
}

// The file source: the same bytes read through a descriptor in 4096-byte
// pieces through the file layer, with the seek to a fasl end that lies
// outside the buffer.
TEST(FaslRead, FileSourceReadsAcrossBuffers) {
  uint64_t dropped = 0x7C;
  fasl_world_view view;
  view.section_dropped = drop_section;
  view.cx = &dropped;
  // 10000 bytes are more than two buffers of 4096, so each of these strings has to be put together
  // from at least three pieces.
  std::string big(10000, 'q');
  fasl_writer w;
  w.comment_line("x").header(1).this_machine().contents(0).string(big).begin_symchk(0x7C);
  // These two strings put some 20000 bytes between the opening bracket and the fasl end, which
  // forces the seek out of the buffer.
  w.string(big).string(big).end_fasl();
  w.header(2).string("tail").done();
  char path[] = "/tmp/fasl_read_testXXXXXX";
  // `mkstemp` writes the final name into `path`, which therefore has to be a writable array. Its
  // descriptor is closed at once, as the file is written by name and then opened again through
  // `cl_open`.
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  ASSERT_TRUE(faslw::write_file(path, w.bytes()));
  descriptor_table table;
  int64_t opened = cl_open(path, lisp::make_fixnum(1), lisp_obj(lisp::TAG_NIL), lisp::make_fixnum(0));
  ASSERT_GE(opened, 0);
  // `cl_open` returns a tagged fixnum, which must be untagged before it can serve as a descriptor.
  int fd = int(lisp::fixnum_value(opened));
  recorder r;
  {
    fasl_file_source in{fd};
    // EXPECT and not ASSERT, so that a wrong result still reaches the close and the unlink below.
    // The block ends the source's life before its descriptor is closed.
    EXPECT_EQ(fasl_read(in, view, r), fasl_ok);
  }
  cl_close(fd);
  unlink(path);
  ASSERT_EQ(r.opcodes(), (bytes{op::string, op::string}));
  EXPECT_EQ(r.items[0].bytes.size(), big.size());
  EXPECT_EQ(r.items[1].bytes, (bytes{'t', 'a', 'i', 'l'}));
}

namespace {

// A selected section: only its items load and its closing `end symchk`
// ends the fasl; an absent one (offset 0) skips the fasl; the next fasl is
// read whole; a section offset that points back is corrupt.
TEST(FaslRead, SectionSelection) {
  auto with_sections = [](uint32_t xref, uint32_t source) {
    fasl_writer w;
    // The index in this array is the number that `view.section` selects; an offset of 0 marks a
    // section as absent.
    const uint32_t sections[] = {xref, source, 0};
    // header 5, version record 8, table of contents 23 bytes: items from 36
    w.header(1).this_machine().contents(2, sections);
    w.nil().t();                                     // 36, 37
    // With a section selected this `end_symchk` ends the fasl, so "after" is not loaded. With no
    // selection it is unbalanced, is ignored, and "after" loads.
    w.fixnum(5).opcode(op::end_symchk);              // the section: 38
    w.string("after").end_fasl();
    // This fasl has no table of contents, so a selection cannot apply to it, and its character is
    // expected in each case that loads.
    w.header(2).this_machine().character('z').done();
    return w.take();
  };
  // Section -1 selects nothing. Offset 38 is the `fixnum` item. Offset 20 lies inside the table of
  // contents, which covers bytes 13 to 35, so it points back from where the items begin and is
  // refused.
  struct {
    const char* name;
    int section;
    uint32_t xref, source;
    int result;
    bytes opcodes;
  } cases[] = {
      {"no selection", -1, 38, 0, fasl_ok, {op::nil, op::t, op::fixnum, op::string, op::character}},
      {"the cross references", 0, 38, 0, fasl_ok, {op::fixnum, op::character}},
      {"an absent section", 1, 38, 0, fasl_ok, {op::character}},
      {"a section behind the table", 0, 20, 0, fasl_corrupt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fasl_world_view view;
    view.section = c.section;
    recorder r;
    EXPECT_EQ(read_all(with_sections(c.xref, c.source), r, view), c.result);
    // For the corrupt case only the result is compared; its empty opcode list is a filler.
    if (c.result == fasl_ok) {
      EXPECT_EQ(r.opcodes(), c.opcodes);
    }
  }
}

}  // namespace
