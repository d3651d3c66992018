// Input that breaks the format's limits ends the read with fasl_corrupt
// (14) before anything acts on it; truncations and byte flips of writer
// fasls replayed through the fuzz entry never crash.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bundle_fuzz_entry.h"

#include "fasl_fuzz_entry.h"
#include "fasl_test_support.h"

using faslw::fasl_writer;
using namespace fasl_test;
namespace op = faslw::op;
using bytes = std::vector<uint8_t>;

namespace {

// Feeds the fasl reader inputs that each break one limit and expects fasl_corrupt, then replays
// prefixes, byte flips and stored seed files, where surviving the call is all that is asked. Each
// case pairs an input with the label shown when it fails. The refusal test and the truncation test
// both draw on the same case list, so a case added there is also replayed at every shorter length.
struct corrupt_case {
  const char* what;
  bytes input;
};

// The source-debug section variable is false, so `begin symchk` 0x7C must
// jump to the fasl end.
int drop_source_debug(uint64_t k, void*) { return k == 0x7C; }

std::vector<corrupt_case> corrupt_cases() {
  // This is a proper code vector, so in the case that uses it the symbol is the only thing setcode
  // can object to.
  uint8_t code[4] = {0x90, 0x90, 0x90, 0xC3};
  return {
      {"stack underflow", fasl([](fasl_writer& w) { w.nil().list(2); })},
      {"underflow below the header's stack", fasl([](fasl_writer& w) { w.opcode(op::wf_pop); })},
      {"pick past the stack", fasl([](fasl_writer& w) { w.nil().pick(1); })},
      {"symget past its table", fasl([](fasl_writer& w) { w.symget(0); })},
      {"gensymget past its table", fasl([](fasl_writer& w) { w.gensym("G", 0).gensymget(1); })},
      {"gensym past the package table", fasl([](fasl_writer& w) { w.gensym("G", 0); }, 0)},
      {"zero-digit integer", fasl([](fasl_writer& w) { w.integer({}, 0); })},
      {"truncated UTF-8",
       fasl([](fasl_writer& w) { w.string("ab\xE2\x82"); })},
      {"source-debug symchk with no table of contents",
       fasl_writer().header(1).begin_symchk(0x7C).done().take()},
      {"table of contents of one word",
       fasl_writer().header(1).opcode(op::contents).u16(1).u32(5).done().take()},
      {"fasl end past the input",
       fasl_writer().header(1).opcode(op::contents).u16(2).u32(1000).u32(0).done().take()},
      {"more packages than the fasl has bytes",
       fasl_writer().header(1).opcode(op::contents).u16(2).u32(17).u32(0xFFFFFFFF).done().take()},
      {"string count above the bytes left",
       fasl_writer().header(1).opcode(op::string).u16(0xFFFF).u32(0xFFFFFFFF).byte(0).take()},
      {"code vector above the bytes left",
       fasl_writer().header(1).opcode(op::code32).u32(0xFFFFFFF0).u32(0).take()},
      {"bignum digits above the bytes left",
       fasl_writer().header(1).opcode(op::bignum).u16(0xFFFF).byte(0).take()},
      {"gc_info above the bytes left",
       fasl_writer().header(1).opcode(op::gc_info).count(0x10000).u32(0).take()},
      {"rawvector bytes past its vector",
       fasl([](fasl_writer& w) { w.rawvector(0x62, 2, bytes{1, 2, 3}); })},
      {"rawvector of a type that is no vector",
       fasl([](fasl_writer& w) { w.rawvector(0x4C, 2, bytes{1}); })},
      {"setcode on a symbol",
       fasl([&](fasl_writer& w) { w.symbol("F", 1).code_vector(code, 0).opcode(op::setcode); })},
      {"setcode with a string as code",
       fasl([](fasl_writer& w) { w.function(op::new_wfunction, 0).string("c").opcode(op::setcode); })},
      {"setd on a string",
       fasl([](fasl_writer& w) { w.string("s").nil().opcode(op::setd); })},
      {"fcnflags on a number", fasl([](fasl_writer& w) { w.fixnum(1).fcnflags(3); })},
      {"nconc on a string", fasl([](fasl_writer& w) { w.string("s").nil().opcode(op::nconc); })},
      {"funcallit on a number", fasl([](fasl_writer& w) { w.fixnum(1).opcode(op::funcallit); })},
      {"push_data into a number",
       fasl([](fasl_writer& w) { w.fixnum(1).nil().opcode(op::push_data); })},
      {"post_lisp_vector into a cons",
       fasl([](fasl_writer& w) { w.nil().opcode(op::wf_precons).post_lisp_vector(1); })},
      {"postclosure into a function",
       fasl([](fasl_writer& w) {
         // The function is made last, after the two nils, so it is the newest item when
         // postclosure runs.
         w.nil().nil().function(op::new_wfunction, 0).function(op::wf_postclosure, 0);
       })},
  };
}

}  // namespace

TEST(FaslCorrupt, EveryBrokenLimitIsRefused) {
  for (const auto& k : corrupt_cases()) {
    SCOPED_TRACE(k.what);
    // Each case gets its own recorder, so items from an earlier case cannot leak into the size
    // check below.
    recorder r;
    fasl_world_view view;
    // Every case shares this callback, but it answers true for 0x7C alone, the section begun by
    // the case that has no table of contents to jump with.
    view.section_dropped = drop_source_debug;
    // The exact code matters: a read that stops with some other error also fails the test.
    EXPECT_EQ(read_all(k.input, r, view), fasl_corrupt);
    // Nothing after the items that stayed within the limits acted.
    for (const auto& it : r.items) EXPECT_LT(it.bytes.size(), 0x10000u);
  }
}

// Every prefix of every corrupt case and of a fasl using each opcode, and
// every single-byte flip of the latter, read through the fuzz entry.
TEST(FaslCorrupt, TruncationsAndFlipsReplayThroughTheFuzzEntry) {
  uint8_t code[5] = {0x48, 0x31, 0xC0, 0xC3, 0x90};
  uint16_t digits[3] = {1, 2, 3};
  uint32_t big[2] = {5, 6};
  bytes gc(56 + 8, 0x11);
  // The operations run in order on one stack and its tables, so each must find what it needs
  // already there; a new opcode has to be added at a point where its operands exist.
  bytes every = fasl([&](fasl_writer& w) {
    w.casemode(0).cversion("c").symbol("A", 1).symbol_arg("B", 0, 12).string("s");
    // gensymget(0) is valid only because gensym has just filled slot 0; index 1 at this point is
    // one of the refused cases.
    w.package("P").gensym("G", 0).gensymget(0).opcode(op::wf_defglobal);
    w.code_vector(code, 7).code_vector(code, 8, true).character('x').double_float(1.5, true);
    w.single_float(2.5f).fixnum(-3).opcode(op::fixnum0).bignum(big, 1).integer(digits, 0);
    w.vector(2, 0x0F).rawvector(0x62, 5, bytes{1, 2, 3}).gc_info(1, 9, gc);
    // The nil opcodes come first to stock the stack with items for list(4) and list_star(3) to
    // consume.
    w.opcode(op::two_nils).opcode(op::three_nils).opcode(op::four_nils).nils(3).list(4).list_star(3);
    // setcode takes the code from the top and the function beneath it, so the function has to be
    // pushed before its code vector.
    w.function(op::new_bfunction, 2).code_vector(code, 9).opcode(op::setcode).fcnflags(0x1010);
    // pick(0) copies the top item, which gives wf_cons its second operand.
    w.ff_patch(bytes{1, 2}).opcode(op::t).pick(0).opcode(op::wf_cons);
  });
  // The base fasl must read without error, or the flips below would start from input that is
  // already broken and stop early.
  ASSERT_EQ(result_of(every), fasl_ok);
  std::vector<bytes> inputs;
  for (const auto& k : corrupt_cases()) inputs.push_back(k.input);
  inputs.push_back(every);
  // Counts the reads of both loops: an input of n bytes adds n + 1, as the empty and the full
  // length are included, and each byte of the base fasl adds three more.
  size_t runs = 0;
  for (const bytes& in : inputs)
    for (size_t n = 0; n <= in.size(); ++n, ++runs) fasl_fuzz_one(in.data(), n);
  for (size_t i = 0; i < every.size(); ++i)
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      // A fresh copy for each flip keeps the damage to a single byte: its lowest bit, its highest
      // bit, or all eight.
      bytes b = every;
      b[i] ^= flip;
      fasl_fuzz_one(b.data(), b.size());
      ++runs;
    }
  // Guards against the inputs shrinking unnoticed until the loops hardly test anything.
  EXPECT_GT(runs, 1000u);
}

// The fuzz targets' seeds (written by tools/fasl/fuzz_seeds) and any
// crasher found since (added beside them) replay through both entries.
TEST(FaslCorrupt, SeedsAndCrashersReplay) {
  size_t files = 0;
  for (const char* kind : {"fasl", "bundle"}) {
    std::string dir = std::string(ZYL_FASL_SEEDS_DIR) + "/" + kind;
    // A missing directory throws here and fails the test, while an empty one is caught by the file
    // count at the end.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream f(e.path(), std::ios::binary);
      bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(e.path().string());
      // Each file goes through both entries whatever directory it came from, so fasl seeds also
      // serve as malformed bundles and the reverse.
      fasl_fuzz_one(b.data(), b.size());
      bundle_fuzz_one(b.data(), b.size());
      ++files;
    }
  }
  EXPECT_GE(files, 5u);
}
