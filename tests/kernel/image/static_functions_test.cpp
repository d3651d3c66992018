// The static runtime function objects on the allocation world: link_rs_names
// publishes the six objects in their cells and the vector, brackets them in
// the static-function range, keeps their name lists across collections; a
// saved vector is matched against the kernel's table.
#include "kernel/startup/static_functions.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "type_table.h"

using namespace lisp;
using namespace alloc_test;

namespace {

std::u16string text(lisp_obj s) {
  uint64_t* w = object_words(s);
  return std::u16string(reinterpret_cast<const char16_t*>(&w[2]), size_t(fixnum_value(w[1])));
}

TEST(StaticFunctions, PublishedBracketedAndKeptAcrossCollections) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  EXPECT_EQ(rs_count_runsys_names(), 6u);
  link_rs_names();
  aw.collect_now();
  aw.collect_now();
  const char16_t* names[] = {u"aref", u"load_fasl", u"fixup_function_specs",
                             u"fixup_function_specs_partial", u"fix_fwrap_func", u"lisp_apply"};
  lisp_obj vector = w.cell(GC_STATIC_FUNCTION_VECTOR);
  ASSERT_TRUE(otherp(vector));
  uint64_t low = ~uint64_t{0}, high = 0;
  for (unsigned i = 0; i < 6; ++i) {
    lisp_obj f = w.cell(0xc19 + 8 * i);
    EXPECT_EQ(object_words(vector)[2 + i], f);
    uint64_t* o = object_words(f);
    EXPECT_LT(uint64_t(o), uint64_t{1} << 31);  // kernel data, below 2 GB
    EXPECT_EQ(header_type(o[0]), TYPE_FUNCTION);
    EXPECT_EQ(o[2] >> 32, 0xc00u + 8 * i);
    EXPECT_EQ(o[4], (o[1] & 15) == 0 ? o[1] + 2 : w.nil());
    // Word 3: (runsys "name"), moved by the collections.
    EXPECT_EQ(w.car(o[3]), w.cell(GC_RUNSYS));
    EXPECT_EQ(text(w.car(w.cdr(o[3]))), names[i]);
    low = std::min(low, uint64_t(o));
    high = std::max(high, uint64_t(o) + 0x90);
  }
  EXPECT_EQ(w.cell(0x801), low - 20);
  EXPECT_EQ(w.cell(0x809), high + 20);
}

TEST(StaticFunctions, ASavedVectorIsMatchedAgainstTheTable) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  link_rs_names();
  uint64_t* v = object_words(w.cell(GC_STATIC_FUNCTION_VECTOR));
  // A copy outside the heap, edited per case: header, length, elements.
  alignas(16) uint64_t copy[16] = {};
  auto with = [&](int64_t length, int64_t shift) {
    copy[0] = v[0];
    copy[1] = make_fixnum(length);
    for (int i = 0; i < 8; ++i) copy[2 + i] = v[2 + (i % 6)] + uint64_t(shift);
    return reinterpret_cast<uint64_t>(copy) + 0x12;
  };
  uint64_t addresses[50];
  int64_t distances[50];
  EXPECT_EQ(rs_determine_runsys_relocation(with(6, 0), addresses, distances), 0);
  EXPECT_EQ(rs_determine_runsys_relocation(with(6, 32), addresses, distances), -32);
  EXPECT_EQ(rs_determine_runsys_relocation(with(5, 0), addresses, distances), -2);
  EXPECT_EQ(rs_determine_runsys_relocation(with(7, 0), addresses, distances), -3);
  with(6, 0);
  copy[3] += 16;
  EXPECT_EQ(rs_determine_runsys_relocation(reinterpret_cast<uint64_t>(copy) + 0x12, addresses, distances), -1);
}

// Linking again (as a start from an image does, its cells and a saved vector
// still naming the objects) while collections run keeps the heap sound: the
// stress tree collects and verifies at each of the link's allocations.
TEST(StaticFunctions, LinkingAgainUnderCollectionsKeepsTheHeapSound) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  link_rs_names();
  aw.collect_now();
  link_rs_names();
  aw.collect_now();
  uint64_t* o = object_words(w.cell(0xc19));
  EXPECT_EQ(text(w.car(w.cdr(o[3]))), u"aref");
}

}  // namespace
