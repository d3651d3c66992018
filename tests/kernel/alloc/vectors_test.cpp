// Simple vectors of every accepted type: made by make_svector, read by aref,
// written by _inv_s_aref, with their element checks; array headers followed
// down displaced chains; shrinking leaves walkable space.
#include <cstring>
#include <vector>

#include "alloc_fixture.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "type_table.h"

// Word 2 holds the code of the last internal error as a fixnum: the tests find 13 there after an
// index past the end and 21 after a value the element type refuses.
extern "C" uint64_t tw_ie_log[8];

using namespace lisp;
using namespace alloc_test;

namespace {

constexpr unsigned kMakeSvector = 40, kAref = 28, kSetAref = 46, kArrayHeader = 35, kShrink = 103;

class Vectors : public AllocTest {
 protected:
  // The initial value counts only with init_p: without it the type's own default fills the vector,
  // even though nil is passed. A where of nil gives an ordinary new vector, while fixnum 1 places
  // it in old space.
  lisp_obj make(uint8_t type, int64_t n, lisp_obj init, bool init_p, lisp_obj where) {
    return slot_call(kMakeSvector, {make_fixnum(n), init, make_fixnum(type),
                                    init_p ? aw_->world().t() : nil_, where})
        .values[0];
  }
  lisp_obj aref(lisp_obj v, int64_t i) { return slot1(kAref, {v, make_fixnum(i)}); }
  // The entry takes the new value first, before the vector and the index, and returns the value it
  // stored.
  lisp_obj set(lisp_obj v, int64_t i, lisp_obj x) {
    return slot1(kSetAref, {x, v, make_fixnum(i)});
  }
  // A box is two words, the type as header and then the raw bits. A single float needs just the
  // low 32 bits of the second word.
  lisp_obj boxed_float(uint8_t type, uint64_t bits) {
    uint64_t* w = aw_->world().allocate(16);
    w[0] = type;
    w[1] = bits;
    return tagged_reference(uint64_t(w), TAG_OTHER);
  }
};

// One value each type accepts and reads back unchanged (integers and
// characters compare as words).
struct element_case {
  uint8_t type;
  lisp_obj value;
  lisp_obj refused;  // 0: no refused value tested
};

TEST_F(Vectors, EveryTypeIsMadeReadAndWritten) {
  tw::World& w = aw_->world();
  lisp_obj sym = w.symbol();
  std::vector<element_case> cases = {
      {0x60, sym, 0},
      {0x70, sym, 0},
      {0x61, make_fixnum(1), make_fixnum(2)},
      {0x76, make_fixnum(1), make_fixnum(2)},
      {0x62, make_fixnum(255), make_fixnum(256)},
      {0x7d, make_fixnum(200), make_fixnum(-1)},
      {0x68, make_fixnum(-128), make_fixnum(128)},
      {0x79, make_fixnum(127), make_fixnum(-129)},
      {0x63, make_fixnum(65535), make_fixnum(-1)},
      {0x7e, make_fixnum(7), make_fixnum(65536)},
      {0x69, make_fixnum(-32768), make_fixnum(40000)},
      {0x7a, make_fixnum(5), make_fixnum(-40000)},
      {0x64, make_fixnum(0x7fffffff), make_fixnum(-1)},
      {0x7f, make_fixnum(3), sym},
      {0x6b, make_fixnum(-5), sym},
      {0x7b, make_fixnum(9), sym},
      {0x6a, make_fixnum(15), make_fixnum(16)},
      {0x7c, make_fixnum(9), make_fixnum(-1)},
      {0x65, make_character('x'), make_fixnum(1)},
      {0x75, make_character(0x20ac), sym},
      {0x78, make_fixnum(-77), sym},
      {0xe0, make_fixnum(123), make_fixnum(-1)},
      {0xf0, make_fixnum(5), make_fixnum(-5)},
      {0xe1, make_fixnum(-9), sym},
      {0xf1, make_fixnum(11), sym},
      {0x6f, make_fixnum(8), sym},
  };
  // Index 3 takes the accepted value and index 2 the refused one, so the two checks don't disturb
  // each other. Index 5 is the first one past the end of a vector of length 5.
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << unsigned(k.type));
    lisp_obj v = make(k.type, 5, nil_, false, nil_);
    ASSERT_TRUE(otherp(v));
    EXPECT_EQ(header_type(object_words(v)[0]), k.type);
    EXPECT_EQ(set(v, 3, k.value), k.value);
    EXPECT_EQ(aref(v, 3), k.value);
    // The refused value is its own flag, so a case whose refused word is 0 skips this check.
    if (k.refused) {
      w.reset_internal_errors(nil_);
      set(v, 2, k.refused);
      EXPECT_EQ(tw_ie_log[2], make_fixnum(21));
    }
    w.reset_internal_errors(nil_);
    aref(v, 5);
    EXPECT_EQ(tw_ie_log[2], make_fixnum(13));
  }
  // Floats and complexes: boxed on read.
  lisp_obj one = boxed_float(0x11, 0x3ff0000000000000);
  lisp_obj half = boxed_float(0x10, 0x3f000000);
  for (uint8_t t : {uint8_t(0x67), uint8_t(0x72)}) {
    lisp_obj v = make(t, 2, one, true, nil_);
    lisp_obj r = aref(v, 1);
    EXPECT_EQ(object_words(r)[0], 0x11u);
    EXPECT_EQ(object_words(r)[1], 0x3ff0000000000000u);
  }
  // Singles are compared through a 32-bit cast, which leaves the upper half of the box's second
  // word out of the check.
  for (uint8_t t : {uint8_t(0x66), uint8_t(0x71)}) {
    lisp_obj v = make(t, 2, half, true, nil_);
    EXPECT_EQ(uint32_t(object_words(aref(v, 0))[1]), 0x3f000000u);
  }
  // A complex box holds references to two boxed doubles, not raw bits. Checking the real part
  // therefore takes two steps: word 1 of the result, then word 1 of the box it names.
  uint64_t* cw = w.allocate(32);
  cw[0] = 0x14;
  cw[1] = one;
  cw[2] = one;
  lisp_obj cplx = tagged_reference(uint64_t(cw), TAG_OTHER);
  for (uint8_t t : {uint8_t(0x6e), uint8_t(0x74)}) {
    lisp_obj v = make(t, 3, cplx, true, nil_);
    lisp_obj r = aref(v, 2);
    EXPECT_EQ(header_type(object_words(r)[0]), 0x14);
    EXPECT_EQ(object_words(object_words(r)[1])[1], 0x3ff0000000000000u);
  }
  // Mixed vector: element 0 any object, then unsigned words.
  lisp_obj m = make(0x6f, 3, nil_, false, nil_);
  EXPECT_EQ(aref(m, 0), nil_);
  EXPECT_EQ(set(m, 0, sym), sym);
  EXPECT_EQ(aref(m, 0), sym);
  // The symbol that element 0 has just accepted must be refused at element 1.
  w.reset_internal_errors(nil_);
  set(m, 1, sym);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(21));
}

TEST_F(Vectors, FillsAndTerminators) {
  lisp_obj bits = make(0x76, 33, make_fixnum(1), true, nil_);
  // 33 elements need 33 bits, yet all 64 bits of the first data word are set: the fill writes
  // whole words, past the last element.
  EXPECT_EQ(object_words(bits)[2], ~uint64_t{0});
  EXPECT_EQ(aref(bits, 32), make_fixnum(1));
  // Even an empty string has a 16-bit zero where its first character would be.
  lisp_obj s = make(0x75, 0, nil_, false, nil_);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(&object_words(s)[2])[0], 0);
  lisp_obj e = make(0x60, 0, nil_, false, nil_);
  EXPECT_EQ(object_words(e)[1], 0u);
  // With no initial value given, a fixnum vector starts at 0, not at the nil passed in.
  lisp_obj fx = make(0x78, 2, nil_, false, nil_);
  EXPECT_EQ(object_words(fx)[2], make_fixnum(0));
}

TEST_F(Vectors, OldVectorsAreFilledThroughTheBarrier) {
  // Regression: an old vector's initial references were stored plainly, so
  // the collector's remembered set never saw them.
  // The recording hook stores through the collector's barrier and the
  // collector's hook is put back: a plain store would leave the old vector's
  // card unmarked for every later test of this process.
  static std::vector<lisp_obj*> stored;
  // The vector is static because a lambda without captures, as a plain function pointer needs,
  // can't reach a local. It keeps its contents if the test is repeated, hence the clear.
  stored.clear();
  calls_store_barrier_hook collector_hook =
      set_calls_store_barrier_hook([](lisp_obj, lisp_obj* slot, lisp_obj v) {
        gc_store_barrier(slot, v);
        stored.push_back(slot);
      });
  lisp_obj young = slot1(85, {make_fixnum(1)});
  lisp_obj v = make(0x70, 4, young, true, make_fixnum(1));
  // The hook goes back before the first ASSERT, since a failing ASSERT returns from the test at
  // once.
  set_calls_store_barrier_hook(collector_hook);
  ASSERT_NE(collector_hook, nullptr);
  ASSERT_TRUE(otherp(v));
  EXPECT_LT(object_start(v), GsNewFence);
  EXPECT_EQ(stored.size(), 4u);
  // Elements start at word 2, after the header and the length, so word 5 is the last of the four.
  // Its card must be marked too.
  EXPECT_EQ(object_words(v)[5], young);
  EXPECT_EQ(root_bit(card_index(uint64_t(&object_words(v)[5]))), 1);
}

TEST_F(Vectors, ArrayHeadersFollowDisplacedChains) {
  tw::World& w = aw_->world();
  // The root cell keeps the vector reachable and up to date if a later call collects, so it is
  // read through get() each time. Element i holds i, which makes a value read through a header
  // show the index it reached.
  tw::root_cell data(make(0x70, 30, nil_, false, nil_));
  for (int i = 0; i < 30; ++i) set(data.get(), i, make_fixnum(i));
  lisp_obj dims = w.list({make_fixnum(2), make_fixnum(3), make_fixnum(4)});
  tw::root_cell h(slot_call(kArrayHeader, {make_fixnum(3), nil_, w.cons(nil_, data.get()),
                                           make_fixnum(2), dims, nil_, nil_})
                      .values[0]);
  ASSERT_TRUE(otherp(h.get()));
  EXPECT_EQ(header_type(object_words(h.get())[0]), 0x50);
  // (1 2 3) -> 23, plus the displacement 2.
  EXPECT_EQ(slot1(kAref, {h.get(), make_fixnum(1), make_fixnum(2), make_fixnum(3)}),
            make_fixnum(25));
  // This header is displaced onto another header, not onto the data. Index 4 plus 1 is row-major
  // index 5 of h, and h's own displacement of 2 leads to data element 7.
  tw::root_cell h1(slot_call(kArrayHeader, {make_fixnum(1), nil_, h.get(), make_fixnum(1),
                                            w.list({make_fixnum(10)}), nil_, nil_})
                       .values[0]);
  EXPECT_EQ(slot1(kAref, {h1.get(), make_fixnum(4)}), make_fixnum(7));
  slot1(kSetAref, {make_fixnum(-1), h1.get(), make_fixnum(4)});
  // The store through both headers must land in the shared data vector itself.
  EXPECT_EQ(aref(data.get(), 7), make_fixnum(-1));
}

TEST_F(Vectors, ShrinkingLeavesAHoleInNewSpace) {
  lisp_obj v = make(0x60, 100, nil_, false, nil_);
  uint64_t start = object_start(v);
  EXPECT_EQ(slot1(kShrink, {v, make_fixnum(11)}), v);
  EXPECT_EQ(object_words(v)[0], make_short_vector_header(0x60, 11));
  // 100 elements and a header take 808 bytes, rounded up to 816. The 11 that stay take 96, so the
  // hole starts at byte 96 and its first word gives its size, 816 - 96 = 720.
  EXPECT_EQ(word(start + 96), 720u);
  EXPECT_EQ(word(start + 104), ~uint64_t{0});
  // Asking for 50 when 11 are left must change nothing: the entry never grows a vector back over
  // the hole.
  EXPECT_EQ(slot1(kShrink, {v, make_fixnum(50)}), v);
  EXPECT_EQ(object_words(v)[0], make_short_vector_header(0x60, 11));
  aw_->collect_now();  // the half stays walkable
}

}  // namespace
