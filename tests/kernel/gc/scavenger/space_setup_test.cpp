// The allocation half's set-up and the page-taking services: page map,
// budget, bump pointer, cons frontier, the first survivor cons page, and
// old-area headers with their page maps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "global_table.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "tools/testworld/testworld.h"

namespace {

// Runs set-up on a private block and puts the shared globals back after.
class SpaceSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World::get();
    std::memcpy(saved_area_, GsNewAllocationArea, sizeof saved_area_);
    std::memcpy(saved_gen_, GsGenConsPage, sizeof saved_gen_);
    saved_ = {GsNewAreaEnd, GsNewPagemap, GsNewOther1, GsNewSemiSize, xxGsAllocConsPage,
              GsCVC_head,   GsCVC_count,  GsSVC_head,  GsSVC_tail,    GsSVV_head,
              GsOldAreas,   GsLastOldArea, GsOldAreaCt, GsOldSmallOtherArea, GsOldBigOtherArea,
              GsOldCodeArea, uint64_t(gs_budget_cell()), gs_bump_cell()};
    block_.assign((kBlock + kGsPageBytes) / 8, 0);
    start_ = (uint64_t(block_.data()) + kGsPageBytes - 1) & ~(kGsPageBytes - 1);
  }
  void TearDown() override {
    std::memcpy(GsNewAllocationArea, saved_area_, sizeof saved_area_);
    std::memcpy(GsGenConsPage, saved_gen_, sizeof saved_gen_);
    uint64_t* g[] = {&GsNewAreaEnd, &GsNewPagemap, &GsNewOther1, &GsNewSemiSize,
                     &xxGsAllocConsPage, &GsCVC_head, &GsCVC_count, &GsSVC_head, &GsSVC_tail,
                     &GsSVV_head, &GsOldAreas, &GsLastOldArea, &GsOldAreaCt,
                     &GsOldSmallOtherArea, &GsOldBigOtherArea, &GsOldCodeArea};
    for (size_t i = 0; i < std::size(g); ++i) *g[i] = saved_[i];
    gs_budget_cell() = int64_t(saved_[16]);
    gs_bump_cell() = saved_[17];
  }
  static constexpr uint64_t kBlock = 0x40000;
  std::vector<uint64_t> block_;
  uint64_t start_ = 0;
  uint64_t saved_area_[NEW_AREA_WORDS];
  uint64_t saved_gen_[kGenConsPages];
  std::vector<uint64_t> saved_;
};

TEST_F(SpaceSetup, NewHalfHasExactMapBudgetBumpAndTopConsPage) {
  uint64_t semi = kBlock;
  GsNewReserve = 0x1000;
  GsNewAreaSetup(start_, semi);
  GsNewReserve = 0;
  uint64_t end = start_ + semi;
  uint64_t words = (semi >> 13) + 1;
  uint64_t other1 = (start_ + words * 8 + 15) & ~uint64_t{15};
  EXPECT_EQ(GsNewOther1, other1);
  EXPECT_EQ(gs_bump_cell(), other1);
  EXPECT_EQ(GsNewAreaEnd, end);
  EXPECT_EQ(GsNewAllocationArea[kNewAreaStart], start_);
  // The top page went to conses: the frontier moved and the budget paid.
  EXPECT_EQ(GsNewAllocationArea[kNewAreaConsFrontier], end - kGsPageBytes);
  EXPECT_EQ(gs_budget_cell(), int64_t(end - other1 - 0x1000 - kGsPageBytes));
  uint64_t top = end - kGsPageBytes;
  auto* page = reinterpret_cast<cons_page*>(top);
  EXPECT_EQ(page->fill, top + 0x50);
  EXPECT_EQ(page->first, top + 0x50);
  EXPECT_EQ(page->limit, top + 0x2000);
  EXPECT_EQ(page->owner, 0u);
  EXPECT_EQ(*pagemap_word(GsNewPagemap, top), kPagemapConsPage);
  EXPECT_EQ(GsGenConsPage[gs_generation_stamp() < 25 ? gs_generation_stamp() : 25], top);
  // The first page holds the map (inside an object from the start) and the
  // bump pointer; later pages are untouched.
  EXPECT_EQ(*pagemap_word(GsNewPagemap, start_), other1);
  EXPECT_EQ(*pagemap_word(GsNewPagemap, start_ + kGsPageBytes), kPagemapUntouched);
  EXPECT_EQ(GsSVC_tail, uint64_t(&GsSVC_head));
}

TEST_F(SpaceSetup, RequestNewspaceTakesExactlyTheBudgetOrNothing) {
  int64_t& budget = gs_budget_cell();
  budget = 100;
  EXPECT_EQ(request_newspace(101), 0);
  EXPECT_EQ(budget, 100);
  EXPECT_EQ(request_newspace(100), 1);
  EXPECT_EQ(budget, 0);
}

TEST_F(SpaceSetup, PageFromNewFailsWithoutTouchingTheBudget) {
  GsNewAreaSetup(start_, kBlock);
  gs_budget_cell() = kGsPageBytes - 1;
  uint64_t frontier = GsNewAllocationArea[kNewAreaConsFrontier];
  EXPECT_EQ(page_from_new(0), 0u);
  EXPECT_EQ(gs_budget_cell(), int64_t(kGsPageBytes - 1));
  EXPECT_EQ(GsNewAllocationArea[kNewAreaConsFrontier], frontier);
}

TEST_F(SpaceSetup, OldAreaHeaderAndPageMap) {
  GsOldAreas = GsLastOldArea = 0;
  GsOldAreaCt = 0;
  GsOldSmallOtherArea = GsOldBigOtherArea = GsOldCodeArea = 0;
  GsOldAreaSetup(start_, 0x20000, kAreaOther);
  GsOldAreaSetup(start_ + 0x20000, 0x10000, kAreaCode);
  auto* a = reinterpret_cast<gs_area*>(start_);
  auto* c = reinterpret_cast<gs_area*>(start_ + 0x20000);
  EXPECT_EQ(a->next, uint64_t(c));
  EXPECT_EQ(c->prev, uint64_t(a));
  EXPECT_EQ(GsOldAreaCt, 2u);
  EXPECT_EQ(a->end, start_ + 0x20000);
  EXPECT_EQ(a->cons_frontier, a->end);
  EXPECT_EQ(a->linked_mark, 0xe1u);
  uint64_t map = (start_ + sizeof(gs_area) + 7) & ~uint64_t{7};
  EXPECT_EQ(a->first_other, (map + ((0x20000 >> 13) + 1) * 8 + 15) & ~uint64_t{15});
  EXPECT_EQ(a->fill, a->first_other);
  EXPECT_EQ(a->free, int64_t(a->end - a->first_other));
  EXPECT_EQ(*pagemap_word(a->pagemap_base, start_), a->first_other);
  EXPECT_EQ(GsOldSmallOtherArea, uint64_t(a));
  EXPECT_EQ(GsOldCodeArea, uint64_t(c));
  EXPECT_EQ(c->compaction_floor, c->end);
}

}  // namespace
