// The fasl reader's runtime entries called from Lisp code in the allocation
// test world: the byte stream over a stream record (bytes handed over, and a
// file read through the file layer 4096 bytes at a time), rbytes from native
// code, each item reader on operands our writer makes (the built object
// taken from the thread's operand stack), the helpers, and records and
// operands that break the format, which get a result and never a wild read.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fasl_test_support.h"
#include "fasl_world_support.h"
#include "kernel/alloc/constructors.h"
#include "kernel/fasl/fasl_hook_cells.h"
#include "kernel/fasl/fasl_scan.h"
#include "kernel/fasl/fasl_stream.h"
#include "kernel/os/file_layer.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "tests/kernel/os/descriptors/descriptor_table.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;
using namespace alloc_test;
using faslw::fasl_writer;
namespace op = faslw::op;

namespace {

enum slot : unsigned {
  kMakeSvector = 40, kAllocLsymtab = 219, kCodevec = 220, kGcInfo = 221, kPop = 222, kPush = 223,
  kEfun = 224, kAddob = 225, kFlush = 226, kGetChar = 227, kReadBytes = 228, kSeek = 229,
  kTell = 231, kUstr = 232, kPrt = 236, kLispeval = 237, kBignum = 243, kContents = 244,
  kCversion = 245, kFunction = 246, kGensym = 247, kInteger = 248, kPostfunction = 249,
  kString = 250, kSymbol = 251, kVector = 252, kVersion = 253,
};

class FaslReaderEntries : public AllocTest {
 public:
  void SetUp() override {
    AllocTest::SetUp();
    saved_boot_ = cell(GC_BOOT_MODE);
    saved_oblist_ = cell(GC_OBLIST_VECTOR);
    while (consp(record()->fasl_operand_stack)) pop();
  }
  void TearDown() override {
    cell(GC_BOOT_MODE) = saved_boot_;
    cell(GC_OBLIST_VECTOR) = saved_oblist_;
    while (consp(record()->fasl_operand_stack)) pop();
    AllocTest::TearDown();
  }
  threadctl* record() { return threadctl_from_block(tb_); }
  uint64_t& cell(unsigned k) { return aw_->world().cell(k); }
  lisp_obj t() { return aw_->world().t(); }
  // A stream record in old space (it stays put across the calls' collections):
  // the descriptor, index 0, the bytes buffered, room for `capacity`.
  lisp_obj stream(const std::vector<uint8_t>& bytes, lisp_obj descriptor, size_t capacity = 0) {
    capacity = std::max(capacity, bytes.size());
    lisp_obj v = slot1(kMakeSvector, {make_fixnum(int64_t(24 + capacity)), make_fixnum(0),
                                      make_fixnum(TYPE_LONG_UB8_VECTOR), nil_, t()});
    auto* w = reinterpret_cast<lisp_obj*>(v + LONG_VECTOR_DATA_DISPLACEMENT);
    w[0] = descriptor;
    w[1] = make_fixnum(0);
    w[2] = make_fixnum(int64_t(bytes.size()));
    if (!bytes.empty()) std::memcpy(&w[3], bytes.data(), bytes.size());
    return v;
  }
  lisp_obj* fields(lisp_obj s) { return reinterpret_cast<lisp_obj*>(s + LONG_VECTOR_DATA_DISPLACEMENT); }
  int64_t get_char(lisp_obj s) { return int64_t(slot1(kGetChar, {s})); }
  int64_t tell(lisp_obj s) { return fixnum_value(slot1(kTell, {s})); }
  lisp_obj pop() { return slot1(kPop, {}); }
  void push(lisp_obj x) { slot1(kPush, {x, nil_}); }
  uint64_t depth() {
    uint64_t n = 0;
    for (lisp_obj c = record()->fasl_operand_stack; consp(c); c = aw_->world().cdr(c)) ++n;
    return n;
  }
  // The operands of the writer's one item (its opcode byte dropped).
  static std::vector<uint8_t> operands(const std::function<void(fasl_writer&)>& item) {
    fasl_writer w;
    item(w);
    std::vector<uint8_t> b = w.take();
    b.erase(b.begin());
    return b;
  }
  std::u16string chars(lisp_obj s) {
    uint64_t* w = object_words(s);
    return {reinterpret_cast<const char16_t*>(&w[2]), size_t(fixnum_value(w[1]))};
  }
  bool of_type(lisp_obj x, uint8_t type) { return otherp(x) && header_type(*object_words(x)) == type; }
  void boot_oblist() {
    cell(GC_OBLIST_VECTOR) = slot1(kMakeSvector, {make_fixnum(211), make_fixnum(0),
                                                   make_fixnum(TYPE_LONG_GENERAL_VECTOR), t(), nil_});
    cell(GC_BOOT_MODE) = 1;
  }
  uint64_t saved_boot_ = 0, saved_oblist_ = 0;
};

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// Bytes handed over: every byte in order, then -1 for ever; reads past the
// end are 0xFF; skips, tells and seeks move within the buffer.
TEST_F(FaslReaderEntries, ByteStreamOverBytesHandedOver) {
  std::vector<uint8_t> b = counting(100);
  lisp_obj s = stream(b, nil_);
  EXPECT_EQ(get_char(s), b[0]);
  EXPECT_EQ(get_char(s), b[1]);
  EXPECT_EQ(tell(s), 2);
  uint8_t got[16];
  EXPECT_EQ(slot1(kReadBytes, {s, make_fixnum(10), make_fixnum(int64_t(got))}), nil_);
  EXPECT_EQ(0, std::memcmp(got, &b[2], 10));
  EXPECT_EQ(slot1(kFlush, {s, make_fixnum(50)}), nil_);
  EXPECT_EQ(tell(s), 62);
  slot1(kSeek, {s, make_fixnum(-62)});  // to the first byte: index 0
  EXPECT_EQ(tell(s), 0);
  EXPECT_EQ(get_char(s), b[0]);
  slot1(kSeek, {s, make_fixnum(94)});
  std::memset(got, 0, sizeof got);
  slot1(kReadBytes, {s, make_fixnum(10), make_fixnum(int64_t(got))});
  EXPECT_EQ(0, std::memcmp(got, &b[95], 5));
  for (int i = 5; i < 10; ++i) EXPECT_EQ(got[i], 0xFF) << i;
  EXPECT_EQ(get_char(s), -1);
  EXPECT_EQ(get_char(s), -1);
  slot1(kSeek, {s, make_fixnum(-10)});
  EXPECT_EQ(get_char(s), b[90]);
  EXPECT_EQ(slot1(kFlush, {s, make_fixnum(10)}), make_fixnum(-1));
  EXPECT_EQ(tell(s), 100);
  slot1(kSeek, {s, make_fixnum(-1000)});  // outside the input: nothing moves
  EXPECT_EQ(tell(s), 100);
}

// A file: refills of 4096 bytes through the file layer, tell counts what is
// buffered, a seek back out of the buffer empties it and goes through the
// file layer, and rbytes serves native callers from the same record.
TEST_F(FaslReaderEntries, ByteStreamOverAFileRefillsAndSeeks) {
  std::vector<uint8_t> b = counting(10000);
  char path[] = "/tmp/fasl_stream_testXXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  ASSERT_EQ(write(tmp, b.data(), b.size()), ssize_t(b.size()));
  close(tmp);
  descriptor_table table;
  int64_t opened = cl_open(path, make_fixnum(1), nil_, make_fixnum(0));
  ASSERT_GE(opened, 0);
  lisp_obj s = stream({}, lisp_obj(opened), 4096);
  EXPECT_EQ(get_char(s), b[0]);
  EXPECT_EQ(fixnum_value(fields(s)[2]), 4096) << "one refill of the buffer";
  EXPECT_EQ(tell(s), 1);
  std::vector<uint8_t> got(6000);
  slot1(kReadBytes, {s, make_fixnum(6000), make_fixnum(int64_t(got.data()))});
  EXPECT_EQ(0, std::memcmp(got.data(), &b[1], 6000));
  EXPECT_EQ(tell(s), 6001);
  slot1(kSeek, {s, make_fixnum(-6000)});
  EXPECT_EQ(fixnum_value(fields(s)[2]), 0) << "a seek out of the buffer empties it";
  EXPECT_EQ(get_char(s), b[1]);
  EXPECT_EQ(slot1(kFlush, {s, make_fixnum(8000)}), nil_);
  EXPECT_EQ(tell(s), 8002);
  EXPECT_EQ(rbytes(s, 1998, got.data()), 0);
  EXPECT_EQ(0, std::memcmp(got.data(), &b[8002], 1998));
  std::memset(got.data(), 0, 4);
  EXPECT_EQ(rbytes(s, 4, got.data()), -1);
  EXPECT_EQ(got[0], 0xFF);
  EXPECT_EQ(get_char(s), -1);
  cl_close(int(fixnum_value(opened)));
  unlink(path);
}

// Records that break their shape read as an empty stream; the item readers
// answer 14 for them.
TEST_F(FaslReaderEntries, ABrokenRecordReadsAsAnEmptyStream) {
  std::vector<uint8_t> b = counting(8);
  auto index_past_count = [&] { lisp_obj s = stream(b, nil_); fields(s)[1] = make_fixnum(9); return s; };
  auto count_past_buffer = [&] { lisp_obj s = stream(b, nil_); fields(s)[2] = make_fixnum(9); return s; };
  auto bad_descriptor = [&] { lisp_obj s = stream(b, nil_); fields(s)[0] = t(); return s; };
  auto general = [&] {
    return slot1(kMakeSvector, {make_fixnum(8), make_fixnum(0), make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil_, t()});
  };
  lisp_obj cases[] = {make_fixnum(3), nil_, index_past_count(), count_past_buffer(), bad_descriptor(),
                      general()};
  for (lisp_obj s : cases) {
    EXPECT_EQ(get_char(s), -1);
    uint8_t got[4] = {};
    slot1(kReadBytes, {s, make_fixnum(4), make_fixnum(int64_t(got))});
    EXPECT_EQ(got[3], 0xFF);
    EXPECT_EQ(rbytes(s, 4, got), -1);
    EXPECT_EQ(slot1(kFlush, {s, make_fixnum(1)}), make_fixnum(-1));
    EXPECT_EQ(slot1(kString, {s, nil_, nil_, t(), nil_, nil_, nil_}), make_fixnum(fasl_corrupt));
  }
}

// Each item reader builds what the loader builds, on the thread's operand
// stack; with load off the operands are skipped and nothing is pushed.
TEST_F(FaslReaderEntries, ItemReadersBuildOnTheOperandStack) {
  // string
  lisp_obj s = stream(operands([](fasl_writer& w) { w.string("h\xC3\xA9llo"); }), nil_);
  EXPECT_EQ(slot1(kString, {s, nil_, nil_, t(), nil_, nil_, nil_}), nil_);
  EXPECT_EQ(chars(pop()), u"h\u00e9llo");
  EXPECT_EQ(get_char(s), -1) << "the operands are consumed exactly";
  // the same with load off: skipped
  s = stream(operands([](fasl_writer& w) { w.string("skipped"); }), nil_);
  EXPECT_EQ(slot1(kString, {s, nil_, nil_, nil_, nil_, nil_, nil_}), nil_);
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(get_char(s), -1);
  // integer of three digits, negative
  s = stream(operands([](fasl_writer& w) { w.integer(std::vector<uint16_t>{0x1, 0x2345, 0x6789}, 1); }), nil_);
  EXPECT_EQ(slot1(kInteger, {s, nil_, nil_, t(), nil_}), nil_);
  EXPECT_EQ(pop(), make_fixnum(-0x123456789LL));
  // bignum, not normalised
  s = stream(operands([](fasl_writer& w) { w.bignum(std::vector<uint32_t>{0x89abcdef, 0}, 0); }), nil_);
  EXPECT_EQ(slot1(kBignum, {s, nil_, nil_, t(), nil_}), nil_);
  lisp_obj big = pop();
  ASSERT_TRUE(of_type(big, TYPE_BIGNUM));
  EXPECT_EQ(header_field16(object_words(big)[0]), 2);
  // vector of two pushed items, the first pushed first
  push(make_fixnum(10));
  push(make_fixnum(20));
  s = stream(operands([](fasl_writer& w) { w.vector(2, TYPE_LONG_GENERAL_VECTOR); }), nil_);
  EXPECT_EQ(slot1(kVector, {s, nil_, nil_, t(), nil_}), nil_);
  lisp_obj v = pop();
  ASSERT_TRUE(of_type(v, TYPE_LONG_GENERAL_VECTOR));
  EXPECT_EQ(object_words(v)[2], make_fixnum(10));
  EXPECT_EQ(object_words(v)[3], make_fixnum(20));
  EXPECT_EQ(depth(), 0u);
  // a function of one constant
  push(make_fixnum(5));
  s = stream(operands([](fasl_writer& w) { w.function(op::new_wfunction, 1); }), nil_);
  EXPECT_EQ(slot1(kFunction, {s, nil_, make_fixnum(op::new_wfunction), nil_, t(), nil_}), nil_);
  lisp_obj fn = pop();
  ASSERT_TRUE(of_type(fn, TYPE_FUNCTION));
  EXPECT_EQ(depth(), 0u);
  // a code vector in the normal pass: returned, not left on the stack
  const uint8_t code[] = {0x90, 0x90, 0xC3};
  s = stream(std::vector<uint8_t>(code, code + 3), nil_);
  lisp_obj cv = slot1(kCodevec, {make_fixnum(3), make_fixnum(0), nil_, s, nil_, nil_, nil_, nil_});
  ASSERT_TRUE(of_type(cv, TYPE_CODE_VECTOR));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(cv - 2), code, 3));
  EXPECT_EQ(depth(), 0u);
  // a symbol and a gensym in boot mode: the start-up oblist; the gensym is
  // recorded in the package table at the fill index
  boot_oblist();
  s = stream(operands([](fasl_writer& w) { w.symbol("car", 0); }), nil_);
  // (The relay passes at most nine arguments: verbose is left out, as off.)
  EXPECT_EQ(slot1(kSymbol, {s, nil_, make_fixnum(3), nil_, nil_, t(), nil_, nil_, make_fixnum(2)}), nil_);
  lisp_obj sym = pop();
  ASSERT_EQ(sym & TAG_MASK, TAG_SYMBOL);
  EXPECT_EQ(chars(symbol_words(sym)[4]), u"CAR");
  lisp_obj table = slot1(kMakeSvector, {make_fixnum(3), make_fixnum(0), make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil_, t()});
  s = stream(operands([](fasl_writer& w) { w.gensym("g1", 0); }), nil_);
  EXPECT_EQ(slot1(kGensym, {s, nil_, nil_, t(), nil_, table, nil_, make_fixnum(0), make_fixnum(1)}),
            make_fixnum(2));
  lisp_obj g = pop();
  EXPECT_EQ(object_words(table)[2 + 1], g);
}

// Operands that break the format end the item with its result before
// anything is built; the stack stays as it was.
TEST_F(FaslReaderEntries, BadOperandsGiveTheirResult) {
  struct Case {
    const char* name;
    unsigned slot;
    std::vector<uint8_t> bytes;
    int pushed;
    int64_t result;
  };
  std::vector<uint8_t> big_string = operands([](fasl_writer& w) { w.string(std::string(100, 'x')); });
  big_string.resize(40);
  std::vector<uint8_t> cut_utf8 = operands([](fasl_writer& w) { w.string("ab\xE2\x82"); });
  Case cases[] = {
      {"count past the bytes", kString, big_string, 0, fasl_corrupt},
      {"UTF-8 cut inside a sequence", kString, cut_utf8, 0, fasl_corrupt},
      {"vector popping more than the stack holds", kVector,
       operands([](fasl_writer& w) { w.vector(3, TYPE_LONG_GENERAL_VECTOR); }), 2, fasl_corrupt},
      {"zero-digit integer", kInteger, {0, 0, 0}, 0, fasl_corrupt},
      {"cut bignum", kBignum, {0, 4, 0, 1, 2}, 0, fasl_corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.pushed; ++i) push(make_fixnum(i));
    lisp_obj s = stream(c.bytes, nil_);
    EXPECT_EQ(slot1(c.slot, {s, nil_, nil_, t(), nil_, nil_, nil_}), make_fixnum(c.result));
    EXPECT_EQ(depth(), uint64_t(c.pushed));
    while (depth()) pop();
  }
  // Not boot mode: package number 3 is no package (2, even with load off).
  cell(GC_BOOT_MODE) = 0;
  lisp_obj s = stream(operands([](fasl_writer& w) { w.symbol("x", 3); }), nil_);
  EXPECT_EQ(slot1(kSymbol, {s, nil_, make_fixnum(3), nil_, nil_, nil_, nil_, nil_, nil_}),
            make_fixnum(fasl_bad_package));
  s = stream(operands([](fasl_writer& w) { w.symbol("x", 3); }), nil_);
  EXPECT_EQ(slot1(kSymbol, {s, nil_, make_fixnum(0x16), nil_, nil_, t(), nil_, nil_, nil_}),
            make_fixnum(fasl_corrupt))
      << "an opcode that is no symbol opcode";
  // A code vector longer than the stream, and a pass that is none.
  s = stream({1, 2}, nil_);
  EXPECT_EQ(slot1(kCodevec, {make_fixnum(3), make_fixnum(0), nil_, s, nil_, nil_, nil_, nil_}),
            make_fixnum(fasl_corrupt));
  EXPECT_EQ(slot1(kCodevec, {make_fixnum(2), make_fixnum(0), nil_, s, nil_, make_fixnum(7), nil_, nil_}),
            make_fixnum(fasl_corrupt));
  EXPECT_EQ(slot1(kGcInfo, {make_fixnum(1), make_fixnum(60), make_fixnum(0), s, nil_}),
            make_fixnum(fasl_corrupt));
}

// Every cut of valid operands ends the item with end of input (3) or a
// count the bytes cannot back (14); nothing is pushed or popped.
TEST_F(FaslReaderEntries, EveryCutOfTheOperandsIsRefused) {
  struct Case {
    const char* name;
    unsigned slot;
    std::vector<uint8_t> bytes;
    std::vector<lisp_obj> args;  // after the stream
  };
  lisp_obj t_ = t();
  Case cases[] = {
      {"string", kString, operands([](fasl_writer& w) { w.string("a string"); }), {nil_, nil_, t_, nil_}},
      {"integer", kInteger, operands([](fasl_writer& w) { w.integer(std::vector<uint16_t>{1, 2}, 0); }),
       {nil_, nil_, t_, nil_}},
      {"bignum", kBignum, operands([](fasl_writer& w) { w.bignum(std::vector<uint32_t>{1, 2}, 0); }),
       {nil_, nil_, t_, nil_}},
      {"vector", kVector, operands([](fasl_writer& w) { w.vector(0, TYPE_LONG_GENERAL_VECTOR); }),
       {nil_, nil_, t_, nil_}},
      {"function", kFunction, operands([](fasl_writer& w) { w.function(op::new_wfunction, 0); }),
       {nil_, make_fixnum(op::new_wfunction), nil_, t_, nil_}},
      {"symbol", kSymbol, operands([](fasl_writer& w) { w.symbol("sym", 0x8000); }),
       {nil_, make_fixnum(3), nil_, nil_, t_, nil_, nil_, make_fixnum(0)}},
      {"compiler version", kCversion, operands([](fasl_writer& w) { w.cversion("1.0"); }),
       {nil_, nil_, make_fixnum(0)}},
  };
  boot_oblist();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      std::vector<lisp_obj> args = {stream({c.bytes.begin(), c.bytes.begin() + long(cut)}, nil_)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      lisp_obj r = tw::call(aw_->world().entry_relay(c.slot), args).values[0];
      EXPECT_TRUE(r == make_fixnum(fasl_eof_inside) || r == make_fixnum(fasl_corrupt)) << r;
      EXPECT_EQ(depth(), 0u);
    }
  }
}

// The version record as five values, the table of contents as four.
TEST_F(FaslReaderEntries, VersionAndContents) {
  struct Case {
    std::vector<uint8_t> bytes;
    lisp_obj result, machine, swap, differs;
  };
  lisp_obj t_ = t();
  auto version = [](uint8_t m, uint16_t fr, uint16_t rr, uint16_t code) {
    return operands([=](fasl_writer& w) { w.version(m, fr, rr, code); });
  };
  Case cases[] = {
      {version(0, 0x43, 0x25, 0x4D02), nil_, make_fixnum(0), nil_, nil_},
      {version(0, 0x43, 0x25, 0x0C02), make_fixnum(fasl_machine_mismatch), make_fixnum(0), nil_, nil_},
      {version(3, 0x43, 0x25, 0x4D02), nil_, make_fixnum(3), t_, nil_},
      {{0, 0, 0x43}, make_fixnum(fasl_eof_inside), make_fixnum(0), nil_, nil_},
  };
  for (const Case& c : cases) {
    lisp_call_result r = slot_call(kVersion, {stream(c.bytes, nil_), nil_, nil_});
    EXPECT_EQ(r.values[0], c.result);
    EXPECT_EQ(r.values[1], c.machine);
    EXPECT_EQ(r.values[2], c.swap);
    EXPECT_EQ(r.values[3], c.differs);
  }
  // Table of contents: 3 packages, three section offsets; the selector
  // *load-source-file-info* picks the second one.
  std::vector<uint8_t> toc = {0, 5, 0, 0, 1, 0, 0, 0, 0, 3, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0};
  uint64_t saved_xref = cell(GC_LOAD_XREF_INFO), saved_file = cell(GC_LOAD_SOURCE_FILE_INFO);
  cell(GC_LOAD_XREF_INFO) = nil_;
  cell(GC_LOAD_SOURCE_FILE_INFO) = t();
  lisp_call_result r = slot_call(kContents, {stream(toc, nil_), make_fixnum(100), nil_, nil_, t(), nil_});
  cell(GC_LOAD_XREF_INFO) = saved_xref;
  cell(GC_LOAD_SOURCE_FILE_INFO) = saved_file;
  EXPECT_EQ(r.values[0], make_fixnum(100 + 256));
  ASSERT_TRUE(of_type(r.values[1], TYPE_LONG_GENERAL_VECTOR));
  EXPECT_EQ(object_words(r.values[1])[1], make_fixnum(3));
  ASSERT_TRUE(of_type(r.values[2], TYPE_LONG_UB32_VECTOR));
  EXPECT_EQ(r.values[3], make_fixnum(100 + 0x20));
  // A table naming more words than the stream holds, or more packages than
  // bytes: end nil.
  std::vector<uint8_t> cut = {0, 9, 0, 0, 1, 0};
  EXPECT_EQ(slot1(kContents, {stream(cut, nil_), make_fixnum(0), nil_, nil_, nil_, nil_}), nil_);
  std::vector<uint8_t> many = {0, 2, 0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(slot1(kContents, {stream(many, nil_), make_fixnum(0), nil_, nil_, nil_, nil_}), nil_);
}

TEST_F(FaslReaderEntries, Helpers) {
  // alloc_lsymtab: 30 entries, then twice the length with the entries kept.
  lisp_obj table = slot1(kAllocLsymtab, {nil_});
  ASSERT_TRUE(of_type(table, TYPE_LONG_GENERAL_VECTOR));
  EXPECT_EQ(object_words(table)[1], make_fixnum(30));
  object_words(table)[2 + 29] = make_fixnum(29);
  record()->slot7 = table;
  lisp_obj bigger = slot1(kAllocLsymtab, {record()->slot7});
  EXPECT_EQ(object_words(bigger)[1], make_fixnum(60));
  EXPECT_EQ(object_words(bigger)[2 + 29], make_fixnum(29));
  EXPECT_EQ(object_words(bigger)[2 + 30], nil_);
  record()->slot7 = nil_;
  EXPECT_EQ(slot1(kAllocLsymtab, {make_fixnum(4)}), nil_);
  // fasl_ustr_to_str: the bytes of a scratch string, upper-cased, with a
  // surrogate pair; bytes ending inside a sequence give nil.
  lisp_obj scratch = slot1(kMakeSvector, {make_fixnum(16), make_fixnum(0), make_fixnum(TYPE_LONG_STRING), nil_, t()});
  const char utf8[] = "ab\xF0\x9F\x98\x80";
  std::memcpy(reinterpret_cast<uint8_t*>(scratch + LONG_VECTOR_DATA_DISPLACEMENT), utf8, 6);
  EXPECT_EQ(chars(slot1(kUstr, {scratch, make_fixnum(6), make_fixnum(2)})), u"AB\U0001F600");
  EXPECT_EQ(slot1(kUstr, {scratch, make_fixnum(5), make_fixnum(0)}), nil_);
  EXPECT_EQ(slot1(kUstr, {scratch, make_fixnum(33), make_fixnum(0)}), nil_);
  // stringsizeprt: the low bytes of the first characters.
  lisp_obj hello = slot1(kUstr, {scratch, make_fixnum(2), make_fixnum(0)});
  testing::internal::CaptureStdout();
  slot1(kPrt, {hello, make_fixnum(1)});
  slot1(kPrt, {hello, make_fixnum(9)});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "aab");
  // fasl_addob: the start-up oblist's symbol, the same for the same name.
  boot_oblist();
  lisp_obj name = slot1(kUstr, {scratch, make_fixnum(2), make_fixnum(2)});
  lisp_obj a = slot1(kAddob, {name, make_fixnum(2), make_fixnum(7), make_fixnum(0)});
  ASSERT_EQ(a & TAG_MASK, TAG_SYMBOL);
  EXPECT_EQ(slot1(kAddob, {name, make_fixnum(2), make_fixnum(7), make_fixnum(0)}), a);
  EXPECT_EQ(slot1(kAddob, {name, make_fixnum(3), make_fixnum(7), make_fixnum(0)}), nil_);
  // lispeval without an evaluator: a symbol's value, nil itself.
  symbol_words(a)[1] = make_fixnum(42);
  EXPECT_EQ(slot1(kLispeval, {a}), make_fixnum(42));
  EXPECT_EQ(slot1(kLispeval, {nil_}), nil_);
  // efun: the value of a function of no arguments (the relay to lisp_list).
  EXPECT_EQ(slot1(kEfun, {aw_->world().entry_relay(1)}), nil_);
}

}  // namespace
