// The store barrier: which stores mark which card, through the assembly
// entries (slots 5, 66, 145, 162, 170, 180, 192, 21) and the C++ barrier
// behind calls_store_barrier, against a private layout of old space, new
// space and a lispstatic range; concurrent marks of neighbouring cards.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include "global_table.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "tools/testworld/testworld.h"
#include "threadctl_offsets.h"
#include "type_table.h"

extern "C" uint64_t entry_call(uint64_t entry, uint64_t nil, uint64_t block, uint64_t a1,
                               uint64_t a2, uint64_t a3);

using namespace lisp;

namespace {

constexpr uint64_t kHalf = 2 << 20;

// Old space [base, base + 2 MB), new space [fence, fence + 2 MB); lispstatic
// references in a range above new space. Every global the barrier reads is
// saved and restored.
class Barrier : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &tw::World::get();
    void* p = mmap(nullptr, 3 * kHalf, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    region_ = uint64_t(p);
    base_ = (region_ + 0x1fff) & ~uint64_t(0x1fff);
    fence_ = base_ + kHalf;
    saved_ = {w_->cell(GC_NEW_SPACE_FENCE), w_->cell(GC_CARD_BASE_PAGE), GsNewFenceLV, GsNewTopLV,
              uint64_t(setf_protect_bmap), setf_protect_bmap_size, uint64_t(Gslispstatic_count),
              Gslispstatic_min, Gslispstatic_max};
    bits_.assign(2 * kHalf / 8192 / 64 + 2, 0);
    w_->cell(GC_NEW_SPACE_FENCE) = fence_;
    w_->cell(GC_CARD_BASE_PAGE) = base_ >> 13;
    GsNewFenceLV = fence_ + 16;
    GsNewTopLV = fence_ + kHalf + 16;
    setf_protect_bmap = bits_.data();
    setf_protect_bmap_size = bits_.size();
    Gslispstatic_count = 0;
    Gslispstatic_min = ~uint64_t(0);
    Gslispstatic_max = 0;
  }
  void TearDown() override {
    w_->cell(GC_NEW_SPACE_FENCE) = saved_[0];
    w_->cell(GC_CARD_BASE_PAGE) = saved_[1];
    GsNewFenceLV = saved_[2];
    GsNewTopLV = saved_[3];
    setf_protect_bmap = reinterpret_cast<uint64_t*>(saved_[4]);
    setf_protect_bmap_size = saved_[5];
    Gslispstatic_count = int64_t(saved_[6]);
    Gslispstatic_min = saved_[7];
    Gslispstatic_max = saved_[8];
    munmap(reinterpret_cast<void*>(region_), 3 * kHalf);
  }

  uint64_t entry(unsigned slot) const { return *runtime_entry_slot(w_->nil(), slot); }
  uint64_t call(unsigned slot, uint64_t a1, uint64_t a2, uint64_t a3 = 0) const {
    return entry_call(entry(slot), w_->nil(), w_->thread_block(), a1, a2, a3);
  }
  uint64_t* old_slot(uint64_t offset) const { return reinterpret_cast<uint64_t*>(base_ + offset); }
  uint64_t* new_slot(uint64_t offset) const { return reinterpret_cast<uint64_t*>(fence_ + offset); }
  lisp_obj new_ref(unsigned tag) const { return fence_ + 0x1000 + 0x10 + tag; }
  int bit_of(const void* slot) const { return root_bit(card_index(uint64_t(slot))); }
  uint64_t marked() const {
    uint64_t n = 0;
    for (uint64_t w : bits_) n += __builtin_popcountll(w);
    return n;
  }

  tw::World* w_ = nullptr;
  uint64_t region_ = 0, base_ = 0, fence_ = 0;
  std::vector<uint64_t> saved_;
  std::vector<uint64_t> bits_;
};

enum class Via { assembly, cplusplus };

struct StoreCase {
  const char* what;
  bool old_slot;   // the slot in old space (else in new space)
  int value_kind;  // 0 fixnum, 1 character, 2 nil, 3 new cons, 4 new other, 5 new symbol,
                   // 6 new remote, 7 old other, 8 lispstatic (registered), 9 lispstatic (none)
  bool marks;
};

const StoreCase kCases[] = {
    {"fixnum into old", true, 0, false},
    {"character into old", true, 1, false},
    {"nil into old", true, 2, false},
    {"new cons into old", true, 3, true},
    {"new other into old", true, 4, true},
    {"new symbol into old", true, 5, true},
    {"new remote into old", true, 6, true},
    {"old other into old", true, 7, false},
    {"lispstatic into old", true, 8, true},
    {"lispstatic-looking value with none registered", true, 9, false},
    {"new other into new", false, 4, false},
    {"lispstatic into new", false, 8, false},
};

TEST_F(Barrier, EachStoreMarksExactlyItsCardWhenItMust) {
  for (Via via : {Via::assembly, Via::cplusplus}) {
    for (const StoreCase& c : kCases) {
      std::fill(bits_.begin(), bits_.end(), 0);
      uint64_t static_ref = fence_ + 8 * kHalf + 0x22;
      Gslispstatic_count = c.value_kind == 8 ? 1 : 0;
      Gslispstatic_min = Gslispstatic_max = c.value_kind >= 8 ? static_ref : 0;
      if (c.value_kind == 9) Gslispstatic_min = ~uint64_t(0);
      lisp_obj values[] = {make_fixnum(7), make_character('a'), w_->nil(), new_ref(1),
                           new_ref(2),     new_ref(0xb),        new_ref(0xe), base_ + 0x4012,
                           static_ref,     static_ref};
      lisp_obj v = values[c.value_kind];
      uint64_t* slot = c.old_slot ? old_slot(0x6008) : new_slot(0x6008);
      if (via == Via::assembly) {
        EXPECT_EQ(call(5, v, uint64_t(slot)), v) << c.what;
      } else {
        calls_store_barrier(0, slot, v);
      }
      EXPECT_EQ(*slot, v) << c.what;
      EXPECT_EQ(marked(), c.marks ? 1u : 0u) << c.what << (via == Via::assembly ? " (asm)" : " (c++)");
      if (c.marks) {
        EXPECT_EQ(bit_of(slot), 1) << c.what;
      }
    }
  }
}

// The dirty-card walk of a scavenge's root scan: every marked card in the
// range, in order, each once with its bit cleared; marks outside the range
// (before its start, at or past its end) are neither returned nor cleared.
// The walk skips clean cards a bitmap word at a time, so the marks sit at
// word edges, across a word and in a run.
TEST_F(Barrier, TheDirtyCardWalkReturnsEachMarkedCardInItsRangeOnce) {
  struct WalkCase {
    const char* what;
    std::vector<uint64_t> marked;  // card numbers from base_
    uint64_t first, end;           // the walk's range in cards
    std::vector<uint64_t> found;
  };
  const WalkCase cases[] = {
      {"none", {}, 0, 256, {}},
      {"word edges", {0, 63, 64, 127, 128}, 0, 256, {0, 63, 64, 127, 128}},
      {"a run across a word", {61, 62, 63, 64, 65}, 0, 256, {61, 62, 63, 64, 65}},
      {"far apart", {5, 130, 255}, 0, 256, {5, 130, 255}},
      {"from inside a word", {3, 40, 70}, 10, 256, {40, 70}},
      {"end inside a word", {3, 40, 70}, 0, 70, {3, 40}},
      {"end at a word edge", {63, 64}, 0, 64, {63}},
      {"last card of the old half", {255}, 200, 256, {255}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(bits_.begin(), bits_.end(), 0);
    for (uint64_t k : c.marked) bits_[k / 64] |= uint64_t{1} << (k % 64);
    std::vector<uint64_t> found;
    uint64_t end = base_ + c.end * 8192;
    for (uint64_t p = base_ + c.first * 8192; (p = rootscan_next_dirty_page(p, end)) != 0; p += 8192)
      found.push_back((p - base_) / 8192);
    EXPECT_EQ(found, c.found);
    for (uint64_t k : c.marked) {
      bool walked = k >= c.first && k < c.end;
      EXPECT_EQ(root_bit(int64_t(k)), walked ? 0 : 1) << "card " << k;
    }
  }
}

TEST_F(Barrier, SlotsOutsideTheBitmapAreStoredAndIgnored) {
  // A global cell lies below the first card; a slot past the coverage.
  uint64_t& cell = w_->cell(GC_T + 0x18);
  uint64_t saved = cell;
  call(5, new_ref(2), uint64_t(&cell));
  EXPECT_EQ(cell, new_ref(2));
  cell = saved;
  setf_protect_bmap_size = 2;  // covers 0 cards of old space beyond word 1
  call(5, new_ref(2), uint64_t(old_slot(kHalf - 8)));
  gc_store_barrier(old_slot(kHalf - 16), new_ref(2));
  setf_protect_bmap_size = bits_.size();
  EXPECT_EQ(marked(), 0u);
  EXPECT_EQ(*old_slot(kHalf - 8), new_ref(2));
}

TEST_F(Barrier, CompareAndSwapEntriesStoreOnlyOnMatchAndMarkOnSuccess) {
  uint64_t* slot = old_slot(0x2010);
  *slot = make_fixnum(1);
  EXPECT_EQ(call(145, make_fixnum(2), uint64_t(slot), new_ref(2)), w_->nil());
  EXPECT_EQ(*slot, make_fixnum(1));
  EXPECT_EQ(marked(), 0u);
  EXPECT_EQ(call(145, make_fixnum(1), uint64_t(slot), new_ref(2)), w_->t());
  EXPECT_EQ(*slot, new_ref(2));
  EXPECT_EQ(bit_of(slot), 1);
  // A swap to an old value returns t and marks nothing more.
  uint64_t* other = old_slot(0x8010);
  EXPECT_EQ(call(145, make_fixnum(0), uint64_t(other), base_ + 0x12), w_->t());
  EXPECT_EQ(marked(), 1u);
}

TEST_F(Barrier, SlowPathsMarkWithoutStoring) {
  uint64_t* slot = old_slot(0x4000);
  *slot = make_fixnum(3);
  EXPECT_EQ(call(66, new_ref(1), uint64_t(slot)), new_ref(1));
  EXPECT_EQ(*slot, make_fixnum(3));
  EXPECT_EQ(bit_of(slot), 1);
  EXPECT_EQ(call(170, new_ref(1), uint64_t(old_slot(0xa000))), w_->t());
  EXPECT_EQ(marked(), 2u);
  EXPECT_EQ(call(170, make_fixnum(9), uint64_t(old_slot(0xe000))), w_->t());
  EXPECT_EQ(marked(), 2u);
}

TEST_F(Barrier, SymbolValueStoresFindTheCellInForce) {
  // A symbol in old space with no value vector: its own word 1 is the cell.
  uint64_t* sym = old_slot(0x10000);
  sym[0] = TYPE_SYMBOL;
  for (int i = 1; i < 8; ++i) sym[i] = w_->nil();
  lisp_obj symbol = uint64_t(sym) + 0x10 + TAG_SYMBOL;
  call(180, new_ref(2), symbol);
  EXPECT_EQ(sym[1], new_ref(2));
  EXPECT_EQ(bit_of(&sym[1]), 1);
  std::fill(bits_.begin(), bits_.end(), 0);
  call(21, new_ref(1), symbol);
  EXPECT_EQ(sym[1], new_ref(1));
  EXPECT_EQ(marked(), 0u);
  EXPECT_EQ(call(162, new_ref(1), symbol, new_ref(0xe)), w_->t());
  EXPECT_EQ(sym[1], new_ref(0xe));
  EXPECT_EQ(bit_of(&sym[1]), 1);

  // With a value vector: the thread's element names a binding cell (a value
  // locative, tag 0xb); popping it stores nil in that cell's value word.
  uint64_t* svv = old_slot(0x12000);
  uint64_t index = 0;  // binding index of the world's thread, element 0
  uint64_t* block = reinterpret_cast<uint64_t*>(w_->thread_block());
  uint64_t saved_index = block[THREAD_BLOCK_BINDING_INDEX_OFFSET / 8];
  block[THREAD_BLOCK_BINDING_INDEX_OFFSET / 8] = make_fixnum(index);
  svv[0] = TYPE_SYMBOL_VALUE_VECTOR;
  svv[1] = make_fixnum(2);
  uint64_t* loc = old_slot(0x14000);
  loc[0] = TYPE_LOCATIVE;
  loc[1] = make_fixnum(5);
  lisp_obj locative = uint64_t(loc) + 0x10 + TAG_SYMBOL;
  svv[2] = locative;
  svv[3] = w_->nil();
  sym[6] = uint64_t(svv) + 0x10 + TAG_OTHER;
  call(180, new_ref(2), symbol);
  EXPECT_EQ(loc[1], new_ref(2));
  EXPECT_EQ(sym[1], new_ref(0xe));
  lisp_obj outer = new_ref(0xb);
  call(192, outer, symbol);
  EXPECT_EQ(svv[2], outer);
  EXPECT_EQ(loc[1], w_->nil());
  EXPECT_EQ(bit_of(&svv[2]), 1);
  block[THREAD_BLOCK_BINDING_INDEX_OFFSET / 8] = saved_index;
}

TEST_F(Barrier, EntriesLieInsideTheirRanges) {
  const uint8_t* start_of_gc_runtime_2 = tw::kernel_symbol("start_of_gc_runtime_2");
  const uint8_t* end_of_gc_runtime_2 = tw::kernel_symbol("end_of_gc_runtime_2");
  const uint8_t* start_of_ggc_runtime = tw::kernel_symbol("start_of_ggc_runtime");
  const uint8_t* end_of_ggc_runtime = tw::kernel_symbol("end_of_ggc_runtime");
  const uint8_t* get_frameptr = tw::kernel_symbol("get_frameptr");
  const uint8_t* end_of_smp_runtime = tw::kernel_symbol("end_of_smp_runtime");
  const uint8_t* fast[] = {reinterpret_cast<const uint8_t*>(entry(5)),
                           reinterpret_cast<const uint8_t*>(entry(21)),
                           reinterpret_cast<const uint8_t*>(entry(128)),
                           reinterpret_cast<const uint8_t*>(entry(145)),
                           reinterpret_cast<const uint8_t*>(entry(162)),
                           reinterpret_cast<const uint8_t*>(entry(180)),
                           reinterpret_cast<const uint8_t*>(entry(192))};
  for (const uint8_t* e : fast) {
    EXPECT_GT(e, start_of_gc_runtime_2);
    EXPECT_LT(e, end_of_gc_runtime_2);
  }
  for (unsigned slot : {66u, 170u}) {
    auto* e = reinterpret_cast<const uint8_t*>(entry(slot));
    EXPECT_GT(e, start_of_ggc_runtime);
    EXPECT_LT(e, end_of_ggc_runtime);
  }
  EXPECT_GT(start_of_gc_runtime_2, get_frameptr);
  EXPECT_LT(end_of_ggc_runtime, end_of_smp_runtime);
}

// Eight threads store into eight neighbouring cards (one bitmap word) at
// once, through the entry and the C++ barrier alternately; no mark is lost.
TEST_F(Barrier, NeighbouringCardsMarkedConcurrentlyAreAllKept) {
  constexpr int kThreads = 8, kRounds = 2000;
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint64_t* slot = old_slot(uint64_t(t) * 8192 + 64);
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        if ((r + t) & 1) {
          call(5, new_ref(2), uint64_t(slot));
        } else {
          gc_store_barrier(slot, new_ref(1));
        }
        sync.arrive_and_wait();
      }
    });
  }
  int lost = 0;
  for (int r = 0; r < kRounds; ++r) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    if (__atomic_load_n(&bits_[0], __ATOMIC_ACQUIRE) != 0xff) ++lost;
    __atomic_store_n(&bits_[0], 0, __ATOMIC_RELEASE);
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
