// The allocation half's set-up and the page-taking services: page map,
// budget, bump pointer, cons frontier, the first survivor cons page, and
// old-area headers with their page maps.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "global_table.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/page_prefault.h"
#include "tools/testworld/testworld.h"

namespace {

// Runs set-up on a private block and puts the shared globals back after.
class SpaceSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World::get();
    std::memcpy(saved_area_, GsNewAllocationArea, sizeof saved_area_);
    std::memcpy(saved_gen_, GsGenConsPage, sizeof saved_gen_);
    saved_ = {GsNewAreaEnd,
              GsNewPagemap,
              GsNewOther1,
              GsNewSemiSize,
              xxGsAllocConsPage,
              GsCVC_head,
              GsCVC_count,
              GsSVC_head,
              GsSVC_tail,
              GsSVV_head,
              GsOldAreas,
              GsLastOldArea,
              GsOldAreaCt,
              GsOldSmallOtherArea,
              GsOldBigOtherArea,
              GsOldCodeArea,
              uint64_t(gs_budget_cell()),
              gs_bump_cell()};
    block_.assign((kBlock + kGsPageBytes) / 8, 0);
    start_ = (uint64_t(block_.data()) + kGsPageBytes - 1) & ~(kGsPageBytes - 1);
  }
  void TearDown() override {
    std::memcpy(GsNewAllocationArea, saved_area_, sizeof saved_area_);
    std::memcpy(GsGenConsPage, saved_gen_, sizeof saved_gen_);
    uint64_t* g[] = {&GsNewAreaEnd,      &GsNewPagemap,        &GsNewOther1,       &GsNewSemiSize,
                     &xxGsAllocConsPage, &GsCVC_head,          &GsCVC_count,       &GsSVC_head,
                     &GsSVC_tail,        &GsSVV_head,          &GsOldAreas,        &GsLastOldArea,
                     &GsOldAreaCt,       &GsOldSmallOtherArea, &GsOldBigOtherArea, &GsOldCodeArea};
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

// A frontier page that opens a 64 KB chunk makes the chunk's part of its
// region present at once (one request instead of two faults a page); the
// other pages of the chunk ask for nothing; bytes already written stay.
TEST(FrontierPrefault, TheOpeningPageMakesItsChunkPresent) {
  constexpr uint64_t K = 1024, kChunk = 64 * K, kSpan = 256 * K;
  void* m = mmap(nullptr, kSpan + kChunk, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  uint64_t base = (uint64_t(m) + kChunk - 1) & ~(kChunk - 1);
  madvise(reinterpret_cast<void*>(base), kSpan, MADV_NOHUGEPAGE);
  auto present = [&](uint64_t from, uint64_t to) {
    std::vector<unsigned char> v((to - from) / 4096);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(base + from), to - from, v.data()), 0);
    std::string s;
    for (unsigned char c : v) s += (c & 1) ? '1' : '0';
    return s;
  };
  auto all = [](uint64_t bytes, char c) { return std::string(bytes / 4096, c); };
  uint64_t* marker = reinterpret_cast<uint64_t*>(base + 200 * K);
  *marker = 0x5ca1ab1e;
  // The region [4 KB, 248 KB): its top is not a chunk's.
  uint64_t floor = base + 4 * K, top = base + 248 * K;
  gs_prefault_frontier_page(top - kGsPageBytes, floor, top);
  EXPECT_EQ(present(192 * K, 248 * K), all(56 * K, '1'));
  EXPECT_EQ(present(248 * K, 256 * K), all(8 * K, '0')) << "above the region";
  EXPECT_EQ(*marker, 0x5ca1ab1eu);
  // A page inside a chunk that no opening page reached asks for nothing.
  gs_prefault_frontier_page(base + 112 * K, floor, top);
  EXPECT_EQ(present(64 * K, 128 * K), all(64 * K, '0'));
  // The page that opens the next chunk down.
  gs_prefault_frontier_page(base + 184 * K, floor, top);
  EXPECT_EQ(present(128 * K, 192 * K), all(64 * K, '1'));
  // The lowest chunk: only its part above the floor.
  gs_prefault_frontier_page(base + 56 * K, floor, top);
  EXPECT_EQ(present(0, 64 * K), "0" + all(60 * K, '1'));
  munmap(m, kSpan + kChunk);
}

}  // namespace
