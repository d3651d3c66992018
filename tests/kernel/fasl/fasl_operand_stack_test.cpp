// The fasl operand stack through its runtime entries, called from Lisp code
// in the allocation test world: items come back in order across moving
// collections, and popped conses are reused by the next pushes.
#include <gtest/gtest.h>

#include "tests/kernel/alloc/alloc_fixture.h"
#include "threadctl.h"

using namespace lisp;
using namespace alloc_test;

namespace {

constexpr unsigned kMakeSvector = 40, kAref = 28, kPop = 222, kPush = 223;

class FaslOperandStack : public AllocTest {
 protected:
  threadctl* record() { return threadctl_from_block(tb_); }
  lisp_obj push(lisp_obj x) { return slot1(kPush, {x, nil_}); }
  lisp_obj pop() { return slot1(kPop, {nil_}); }
  lisp_obj vector_of(int64_t i) {
    return slot_call(kMakeSvector, {make_fixnum(1), make_fixnum(i), make_fixnum(0x70),
                                    aw_->world().t(), nil_})
        .values[0];
  }
};

TEST_F(FaslOperandStack, ItemsSurviveCollectionsInOrder) {
  ASSERT_FALSE(consp(record()->fasl_operand_stack));
  constexpr int kItems = 600;
  for (int i = 0; i < kItems; ++i) {
    push(i % 2 ? make_fixnum(i) : vector_of(i));
    if (i % 97 == 0) aw_->collect_now();
  }
  aw_->collect_now();
  for (int i = kItems - 1; i >= 0; --i) {
    lisp_obj x = pop();
    if (i % 2) {
      ASSERT_EQ(x, make_fixnum(i));
    } else {
      ASSERT_EQ(slot1(kAref, {x, make_fixnum(0)}), make_fixnum(i)) << i;
    }
  }
  EXPECT_EQ(pop(), nil_);  // empty: nil, nothing changes
  EXPECT_FALSE(consp(record()->fasl_operand_stack));
}

TEST_F(FaslOperandStack, PoppedConsesAreReused) {
  record()->fasl_free_conses = nil_;  // drop what earlier tests left
  lisp_obj first = push(make_fixnum(1));
  lisp_obj second = push(make_fixnum(2));
  EXPECT_EQ(pop(), make_fixnum(2));
  EXPECT_EQ(pop(), make_fixnum(1));
  EXPECT_EQ(record()->fasl_free_conses, first);
  // The free list hands back the most recently popped cons first.
  EXPECT_EQ(push(make_fixnum(3)), first);
  EXPECT_EQ(push(make_fixnum(4)), second);
  EXPECT_FALSE(consp(record()->fasl_free_conses));
  EXPECT_EQ(pop(), make_fixnum(4));
  EXPECT_EQ(pop(), make_fixnum(3));
}

}  // namespace
