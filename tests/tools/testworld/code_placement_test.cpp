// A placed code vector runs from its copy, calls the kernel's allocation
// entry and keeps its frame through moving collections.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "kernel/startup/heaps.h"
#include "lisp_object.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/code_placement.h"

extern "C" {
extern const uint8_t tw_build_list[], tw_build_list_end[];
}

namespace {

using namespace lisp;

TEST(CodePlacement, APlacedCodeVectorConsesThroughCollectionsWhileOnTheStack) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  tw::code_range original = TW_RANGE(tw_build_list);
  tw::code_range copy = tw::placed(original);
  ASSERT_EQ(copy.end - copy.begin, original.end - original.begin);
  EXPECT_EQ(std::memcmp(copy.begin, original.begin, size_t(copy.end - copy.begin)), 0);
  // The area sits at the system's heap address, unless that was taken (as
  // under AddressSanitizer, whose shadow gap covers it).
  if (std::strcmp(tw::code_placement(), "in place") != 0) {
    // Copies follow one another in the area, a repeat's after the last run's.
    void* area = nullptr;
    ASSERT_EQ(std::sscanf(tw::code_placement(), "at %p", &area), 1);
    EXPECT_EQ(uint64_t(area), default_lisp_heap_start);
    EXPECT_GE(uint64_t(copy.begin), uint64_t(area));
    EXPECT_EQ((uint64_t(copy.begin) - uint64_t(area)) % 64, 0u);
    EXPECT_EQ(tw::placed(original).begin - copy.begin, (copy.end - copy.begin + 63) & ~63)
        << "each copy starts a cache line";
  } else {
    EXPECT_EQ(copy.begin, original.begin);
  }
  tw::root_cell list;
  {
    lisp_obj f = w.function(copy);
    ASSERT_EQ(object_words(f)[1], uint64_t(copy.begin));
    constexpr int64_t kLength = 3000;
    uint64_t before = aw.collections();
    aw.set_budget_cap(16);
    *list = tw::call1(f, {make_fixnum(kLength)});
    aw.set_budget_cap(0);
    EXPECT_GT(aw.collections(), before);
    int64_t i = 0;
    for (lisp_obj p = list.get(); consp(p); p = w.cdr(p), ++i) ASSERT_EQ(w.car(p), make_fixnum(i));
    EXPECT_EQ(i, kLength);
  }
}

}  // namespace
