// Several threads allocating at once (no collection runs meanwhile: the
// world cannot be stopped yet): annotating consing switched from several
// threads, and eight threads allocating then one walk of the half.
#include <set>
#include <thread>
#include <vector>

#include "alloc_fixture.h"
#include "type_table.h"

extern "C" {
extern const uint8_t tw_inline_short_vector[], tw_inline_short_vector_end[];
}

using namespace lisp;
using namespace alloc_test;

namespace {

class AllocThreads : public AllocTest {};

TEST_F(AllocThreads, AnnotatingSwitchedFromSeveralThreadsEndsConsistent) {
  tw::World& w = aw_->world();
  // The functions live in the world's heap: rooted, as a global collection
  // may move them.
  tw::root_cell on(w.entry_relay(157)), off(w.entry_relay(156));
  tw::root_cell build(w.function(TW_RANGE(tw_build_list)));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      uint64_t b = aw_->attach_thread();
      for (int i = 0; i < 200; ++i) {
        tw::call(on.get(), {});
        tw::call(build.get(), {make_fixnum(3)});
        tw::call(off.get(), {});
      }
      aw_->detach_thread(b);
    });
  for (auto& t : ts) t.join();
  uint64_t* slots = reinterpret_cast<uint64_t*>(nil_ + 7);
  EXPECT_EQ(word(nil_ - GC_ANNOTATING_CONSING_COUNT), 0u);
  EXPECT_EQ(slots[0], uint64_t(&qcons));
  EXPECT_EQ(slots[134], uint64_t(&tcons));
}

TEST_F(AllocThreads, EightThreadsAllocateThenOneWalkSeesEachObjectOnce) {
  tw::World& w = aw_->world();
  tw::root_cell vec(w.function(TW_RANGE(tw_inline_short_vector)));
  tw::root_cell build(w.function(TW_RANGE(tw_build_list)));
  tw::root_cell large(w.entry_relay(85));
  aw_->collect_now();  // may be global and move the functions: read from their cells after
  constexpr int kThreads = 8, kRounds = 300;
  std::vector<std::vector<uint64_t>> made(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      uint64_t b = aw_->attach_thread();
      for (int i = 0; i < kRounds; ++i) {
        made[t].push_back(reference_prefix(tw::call1(vec.get(), {make_fixnum(i % 8)})));
        made[t].push_back(reference_prefix(tw::call1(large.get(), {make_fixnum(20 + i % 300)})));
        tw::call(build.get(), {make_fixnum(7)});
      }
      aw_->detach_thread(b);
    });
  for (auto& t : ts) t.join();
  uint64_t before = aw_->collections();
  std::multiset<uint64_t> seen;
  tw::space_census c = aw_->walk_new_space([&](uint64_t p) { seen.insert(p); });
  EXPECT_TRUE(c.ok);
  for (auto& v : made)
    for (uint64_t p : v) EXPECT_EQ(seen.count(p), 1u);
  EXPECT_GE(c.conses, uint64_t(kThreads * kRounds * 7));
  EXPECT_TRUE(aw_->pagemap_exact());
  EXPECT_TRUE(aw_->budget_exact());
  EXPECT_GT(GsNewAllocationArea[kNewAreaConsFrontier], gs_bump_cell());
  EXPECT_EQ(aw_->collections(), before);
}

}  // namespace
