// The fasl loader with a pure library mapped from a file made by our writer:
// strings and code vectors the pll holds are taken from it (the code runs
// from the read+execute mapping) without allocating, while collections move
// everything else; a code vector that matches a pll one only in its first
// chunks is rebuilt from the compared chunks and runs; in the isolated mode
// the carved copy gives way to the pure one; strings read go to the string file.
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "fasl_test_support.h"
#include "fasl_world_support.h"
#include "kernel/fasl/pure_library.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "threadctl.h"
#include "tools/pll/pll_writer.h"
#include "type_table.h"

using namespace lisp;
using namespace alloc_test;
using faslw::fasl_writer;
namespace op = faslw::op;

namespace {

constexpr const char* kPure = "pure-string";
constexpr const char* kHeap = "heap-string";

std::vector<uint8_t> padded_note(uint8_t fill, size_t extra) {
  std::span<const uint8_t> code = fasl_world::note_code();
  std::vector<uint8_t> c(code.begin(), code.end());
  for (size_t i = 0; i < extra; ++i) c.push_back(uint8_t(fill + i));
  return c;
}

uint32_t key_of(const std::vector<uint8_t>& code) { return uint32_t((code.size() + 1) / 2); }

// Constant 0: ("pure-string" "heap-string"), stored in slot 7 by the code.
std::vector<uint8_t> fasl_with(const std::vector<uint8_t>& code, int copies) {
  fasl_writer w;
  w.comment_line("pure").header(3).this_machine().contents(0);
  for (int i = 0; i < copies; ++i) {
    w.string(kPure).string(kHeap).nil().list_star(3);
    w.pick(0).opcode(op::wf_pop);
    w.function(op::new_wfunction, 1).code_vector(code, key_of(code)).opcode(op::setcode);
    w.opcode(op::funcallit);
  }
  w.nil().end_fasl();
  return w.take();
}

// A pll cannot be unlinked: objects a case loaded point into its mapping,
// so TearDown drops the one it keeps and collects globally, which frees the
// rest, before the mapping goes; the stress tree's verifier would rightly
// reject a stale reference in a later case of the same process.
class PureFasl : public AllocTest {
 protected:
  void SetUp() override {
    AllocTest::SetUp();
    path_ = std::string(::testing::TempDir());
    if (path_.back() != '/') path_ += '/';
    path_ += "fasl" + std::to_string(::getpid()) + ".pll";
    // Code vectors are looked up in the normal mode; the isolated mode
    // carves them all from one parent.
    isolated_ = global_cell(nil_, GC_ISOLATED_CODE_VECTOR_MODE);
    global_cell(nil_, GC_ISOLATED_CODE_VECTOR_MODE) = 0;
  }
  void TearDown() override {
    record()->slot7 = nil_;
    aw_->collect_global_now();
    unmap_pll_file();
    pll_file[0] = 0;
    pllinit();
    ::unlink(path_.c_str());
    global_cell(nil_, GC_ISOLATED_CODE_VECTOR_MODE) = isolated_;
    AllocTest::TearDown();
  }
  void map(const pllw::pll_writer& w) {
    std::string error;
    ASSERT_TRUE(w.write_file(path_, 1, 1, &error)) << error;
    std::strcpy(pll_file, path_.c_str());
    zyl_pll = 0;
    ASSERT_EQ(map_pll_file(aw_->world().heap_begin()), 0);
  }
  threadctl* record() { return threadctl_from_block(tb_); }
  int64_t load(const std::vector<uint8_t>& b, int64_t cap = 0) {
    lisp_obj v = fasl_world::byte_vector(aw_->world().entry_relay(fasl_world::kMakeSvector), nil_, b);
    aw_->set_budget_cap(cap);
    lisp_obj r = fasl_world::load_vector(aw_->world().entry_relay(fasl_world::kLoadFasl), nil_, v,
                                         int64_t(b.size()));
    aw_->set_budget_cap(0);
    return fixnum_value(r);
  }
  lisp_obj car(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c - 0x11); }
  lisp_obj cdr(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c - 0x9); }
  std::string path_;
  uint64_t isolated_ = 0;
};

std::u16string u(const char* s) { return std::u16string(s, s + std::strlen(s)); }

TEST_F(PureFasl, PllStringsAndCodeAreTakenWithoutAllocatingUnderMovingCollections) {
  std::vector<uint8_t> code = padded_note(1, 9000);  // three chunks
  pllw::pll_writer w;
  w.add_string(u(kPure));
  w.add_code(code);
  map(w);
  for (int64_t cap : {0, 8192}) {
    SCOPED_TRACE(cap);
    uint32_t code_hits = fasl_cache_hits, string_hits = string_cache_hits;
    record()->slot7 = nil_;
    ASSERT_EQ(load(fasl_with(code, 200), cap), fasl_ok);
    aw_->collect_now();
    EXPECT_EQ(fasl_cache_hits, code_hits + 200);
    EXPECT_GE(string_cache_hits, string_hits + 200);
    lisp_obj l = record()->slot7;
    ASSERT_TRUE(consp(l));
    EXPECT_TRUE(pure_address(car(l)));
    EXPECT_FALSE(pure_address(car(cdr(l))));
    EXPECT_EQ(fixnum_value(object_words(car(cdr(l)))[1]), int64_t(std::strlen(kHeap)));
  }
}

TEST_F(PureFasl, PartialMatchesAreRebuiltAndRun) {
  std::vector<uint8_t> code = padded_note(3, 9000);
  // Differs from the pll's candidates in the second chunk, in the last
  // chunk, and in the last byte; one candidate differs in the first chunk.
  std::vector<uint8_t> second = code, last = code, final_byte = code, first = code;
  second[5000] ^= 1;
  last[8500] ^= 1;
  final_byte.back() ^= 1;
  first[200] ^= 1;
  pllw::pll_writer w;
  for (auto* c : {&second, &last, &final_byte, &first}) w.add_code(*c);
  map(w);
  uint32_t hits = fasl_cache_hits;
  record()->slot7 = nil_;
  ASSERT_EQ(load(fasl_with(code, 3), 8192), fasl_ok);
  EXPECT_EQ(fasl_cache_hits, hits);
  ASSERT_TRUE(consp(record()->slot7));  // the rebuilt code ran
}

TEST_F(PureFasl, TheIsolatedModeSharesPureCodeToo) {
  std::vector<uint8_t> code = padded_note(5, 300);
  pllw::pll_writer w;
  w.add_code(code);
  map(w);
  global_cell(nil_, GC_ISOLATED_CODE_VECTOR_MODE) = isolated_ ? isolated_ : make_fixnum(1);
  uint32_t hits = fasl_cache_hits;
  ASSERT_EQ(load(fasl_with(code, 4)), fasl_ok);
  EXPECT_EQ(fasl_cache_hits, hits + 4);
  ASSERT_TRUE(consp(record()->slot7));  // the pure code ran
}

TEST_F(PureFasl, StringsReadGoToTheStringFile) {
  std::string str = path_ + ".str";
  open_str_file(str.c_str(), 1);
  ASSERT_EQ(load(fasl_with(padded_note(0, 0), 2)), fasl_ok);
  close_str_file();
  EXPECT_EQ(global_cell(nil_, GC_STRING_FILE), 0u);
  std::ifstream in(str, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::u16string> strings;
  std::string error;
  ASSERT_TRUE(pllw::read_str_file(bytes, &strings, &error)) << error;
  EXPECT_EQ(strings, (std::vector<std::u16string>{u(kPure), u(kHeap), u(kPure), u(kHeap)}));
  ::unlink(str.c_str());
}

}  // namespace
