// Dynamic binding: reads before, during and after a binding, nested
// bindings, growth of a symbol's value vector and of the binding stack,
// unbind_to and unbind_count, the unbound marker.
#include "tests/kernel/calls/control/control_fixture.h"

namespace control_test {
namespace {

class DynamicBinding : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET) = 0;
  }
  lisp_obj special(lisp_obj global) {
    lisp_obj s = w_->symbol();
    object_words(s)[1] = global;
    return s;
  }
  lisp_obj read(lisp_obj s) { return call(relay(14), {s}).values[0]; }
  // Binds s to v, then calls f with a.
  lisp_obj bind_call(lisp_obj s, lisp_obj v, lisp_obj f, lisp_obj a) {
    return call(bind_k(s, v, f), {a}).values[0];
  }
};

TEST_F(DynamicBinding, BoundValueSeenOnlyWhileTheBindingLasts) {
  lisp_obj s = special(make_fixnum(1));
  EXPECT_EQ(read(s), make_fixnum(1));
  EXPECT_EQ(bind_call(s, make_fixnum(2), relay(14), s), make_fixnum(2));
  EXPECT_EQ(read(s), make_fixnum(1));
  EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
  // The vector was grown for this thread's index; qsymloc gives the symbol.
  EXPECT_EQ(call(relay(78), {s}).values[0], s);
  EXPECT_EQ(read(s), make_fixnum(1));
  EXPECT_EQ(read(nil_), nil_);
}

TEST_F(DynamicBinding, ShortVectorReadsGlobalAndOtherThreadsElementsSurviveGrowth) {
  lisp_obj s = special(make_fixnum(5));
  tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(40);
  EXPECT_EQ(read(s), make_fixnum(5));
  EXPECT_EQ(call(relay(78), {s}).values[0], s);  // beyond the vector: the symbol
  EXPECT_EQ(bind_call(s, make_fixnum(6), relay(14), s), make_fixnum(6));
  lisp_obj v = object_words(s)[6];
  ASSERT_TRUE(otherp(v));
  EXPECT_EQ(object_words(v)[1], make_fixnum(56));  // (40 + 17) rounded down to even
  // Another index bound in the old vector is still found through the new one.
  // A heap value locative of its own size: the heap stays walkable.
  uint64_t* lw = w_->allocate(32);
  lw[0] = TYPE_LOCATIVE;
  lw[1] = make_fixnum(77);
  lw[2] = s;
  lw[3] = nil_;
  lisp_obj loc = tagged_reference(uint64_t(lw), TAG_SYMBOL);
  object_words(v)[2 + 3] = loc;
  tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(90);
  EXPECT_EQ(bind_call(s, make_fixnum(8), relay(14), s), make_fixnum(8));
  tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(3);
  EXPECT_EQ(read(s), make_fixnum(77));
  // Binding where the element is an older vector: the cell in force is
  // found through it, and comes back when the binding ends.
  EXPECT_EQ(bind_call(s, make_fixnum(9), relay(14), s), make_fixnum(9));
  EXPECT_EQ(read(s), make_fixnum(77));
  tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(1);
}

TEST_F(DynamicBinding, BindingStackGrowsOnceAndLeavesRoomFor64) {
  lisp_obj s = special(make_fixnum(0));
  tbw(THREAD_BLOCK_BINDSTACK_ROOM_OFFSET) = make_fixnum(0);
  bind_call(s, make_fixnum(1), relay(14), s);
  // The grown stack gave one entry to the bind; unbinding returned it.
  EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_ROOM_OFFSET), make_fixnum(65));
  lisp_obj b = tbw(THREAD_BLOCK_BINDSTACK_OFFSET);
  ASSERT_TRUE(otherp(b));
  EXPECT_EQ(header_type(object_words(b)[0]), TYPE_SYSVECTOR);
}

TEST_F(DynamicBinding, SymevalTrapsOnlyOnTheUnboundMarker) {
  const uint8_t* a = tw::kernel_symbol("symeval_unbound_trap");
  EXPECT_EQ(a[0], 0x16);
  EXPECT_EQ(tw::kernel_symbol("qsymeval_not_symbol_trap")[0], 0x27);
  EXPECT_EQ(tw::kernel_symbol("symeval_not_symbol_trap")[0], 0x27);
  lisp_obj s = special(w_->cell(GC_UNBOUND_MARKER));
  EXPECT_EQ(read(s), w_->cell(GC_UNBOUND_MARKER));  // qsymeval returns the marker
  lisp_obj t = special(make_fixnum(9));
  EXPECT_EQ(call(relay(32), {t}).values[0], make_fixnum(9));
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

// Unbinding with no binding on the stack ends the process with a message
// (it used to pop whatever lay below the first entry).
TEST_F(DynamicBinding, UnbindingBelowTheFirstEntryStops) {
  EXPECT_DEATH(call(relay(4), {make_fixnum(1)}), "Unbinding below the first binding");
}

}  // namespace
}  // namespace control_test
