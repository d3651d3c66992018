// Start-up profiling's call-counting table on the allocation world: made
// as the start-up road makes it, published in its cell and kept whole
// across collections.
#include "kernel/startup/startup_profiling.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "type_table.h"

extern "C" uint64_t ucl_start_prof;

using namespace lisp;

namespace {

TEST(StartupProfiling, TheCallCountingTableIsMadeAndKeptAcrossCollections) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  tw::root_cell saved(w.cell(0x339));  // put back after collections
  w.cell(0x341) = make_fixnum(5);
  ucl_start_prof = 4;
  EXPECT_EQ(start_prof(), w.nil());
  ucl_start_prof = 0;
  aw.collect_now();
  aw.collect_now();
  EXPECT_EQ(w.cell(0x341), 0u);
  lisp_obj table = w.cell(0x339);
  ASSERT_TRUE(otherp(table));
  uint64_t* t = object_words(table);
  EXPECT_EQ(header_type(t[0]), TYPE_HASH_TABLE);
  EXPECT_EQ(t[6], make_fixnum(20000));
  lisp_obj empty = w.cell(0x191);
  for (unsigned word : {1u, 8u}) {
    ASSERT_TRUE(otherp(t[word])) << word;
    uint64_t* v = object_words(t[word]);
    ASSERT_EQ(v[1], make_fixnum(30769)) << word;
    lisp_obj expected = word == 1 ? empty : make_fixnum(0);
    int64_t wrong = 0;
    for (int64_t i = 0; i < 30769; ++i) wrong += v[2 + i] != expected;
    EXPECT_EQ(wrong, 0) << word;
  }
  w.cell(0x339) = saved.get();
}

}  // namespace
