// Multiple values through every entry, 0 to 40 values, and the values
// vector kept across collections forced inside append_values and m_v_list.
#include "tests/kernel/calls/control/control_fixture.h"

namespace control_test {
namespace {

class MultipleValues : public ControlTest {};

// values, then values_list of the same elements: the same n values.
TEST_F(MultipleValues, ValuesAndValuesListReturnEveryCount) {
  for (size_t n : {0u, 1u, 2u, 4u, 5u, 6u, 20u, 21u, 30u, 40u}) {
    SCOPED_TRACE(n);
    std::vector<lisp_obj> want = fixnums(n, 100);
    lisp_call_result r = call(values_relay(29), want);
    EXPECT_EQ(r.carry, n == 1 ? 0u : 1u);
    if (n != 1) {
      EXPECT_EQ(r.rax, uint64_t(n) << 3);
    }
    if (n == 0) continue;
    EXPECT_EQ(all_values(r), want);
    r = call(relay(50), {list_of(n, 100)});
    EXPECT_EQ(r.carry, n == 1 ? 0u : 1u);
    EXPECT_EQ(all_values(r), want);
  }
  lisp_call_result r = call(relay(50), {nil_});
  EXPECT_EQ(r.carry, 1u);
  EXPECT_EQ(r.rax, 0u);
  EXPECT_EQ(r.values[0], nil_);
}

TEST_F(MultipleValues, ValuesGrowsAShortVectorAndLeavesFourAlone) {
  tbw(THREAD_BLOCK_MV_VECTOR_OFFSET) = nil_;
  call(relay(29), fixnums(4));
  EXPECT_EQ(tbw(THREAD_BLOCK_MV_VECTOR_OFFSET), nil_);
  call(relay(29), fixnums(5));
  lisp_obj v = tbw(THREAD_BLOCK_MV_VECTOR_OFFSET);
  ASSERT_TRUE(otherp(v));
  EXPECT_EQ(header_count(object_words(v)[0]), 21u);
  call(values_relay(29), fixnums(30));
  EXPECT_EQ(header_count(object_words(tbw(THREAD_BLOCK_MV_VECTOR_OFFSET))[0]), 31u);
}

// close_values packs; m_v_call spreads the package into a call of values;
// m_v_list lists them; append_values appends to a package.
TEST_F(MultipleValues, PackSpreadListAndAppendAgree) {
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 6u, 21u, 40u}) {
    SCOPED_TRACE(n);
    std::vector<lisp_obj> want = fixnums(n, 7);
    lisp_obj p = call(values_relay(125), want).values[0];
    ASSERT_TRUE(otherp(p));
    EXPECT_EQ(mv_slot(p, 0), make_fixnum(int64_t(n)));
    for (size_t i = 1; i <= n; ++i) EXPECT_EQ(mv_slot(p, i), want[i - 1]);
    aw_->add_root(&p);
    // rax 2 (the call's own count) is smaller than the package: the frame
    // still holds every value.
    lisp_call_result r = call(relay(127), {w_->function(TW_RANGE(tw_values_relay),
                                                        {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(29)), nil_}),
                                           p});
    aw_->remove_root(&p);
    if (n > 0) {
      EXPECT_EQ(all_values(r), want);
    }
    lisp_obj l = call(values_relay(126), want).values[0];
    EXPECT_EQ(w_->elements(l), want);
    if (n == 0) {
      EXPECT_EQ(l, nil_);
    }
  }
  lisp_obj p = call(values_relay(125), fixnums(2, 1)).values[0];
  EXPECT_EQ(call(values_relay(124, p), {}).values[0], p);  // n = 0: unchanged
  lisp_obj q = call(values_relay(124, p), fixnums(25, 3)).values[0];
  ASSERT_TRUE(otherp(q));
  EXPECT_EQ(mv_slot(q, 0), make_fixnum(27));
  std::vector<lisp_obj> got;
  for (size_t i = 1; i <= 27; ++i) got.push_back(mv_slot(q, i));
  std::vector<lisp_obj> want = fixnums(2, 1);
  for (lisp_obj x : fixnums(25, 3)) want.push_back(x);
  EXPECT_EQ(got, want);
}

// Values 5 and up that are new-space objects survive a collection in the
// allocation of append_values and of m_v_list: the detached vector carries
// its count and is rooted.
TEST_F(MultipleValues, ValuesBeyondFourSurviveACollectionWhileAllocating) {
  constexpr size_t n = 12;
  tw::root_cell list(call(fn(TW_RANGE(tw_build_list)), {make_fixnum(int64_t(n))}).values[0]);
  std::vector<lisp_obj> tails;
  for (lisp_obj l = list.get(); consp(l); l = w_->cdr(l)) tails.push_back(l);
  ASSERT_EQ(tails.size(), n);
  tw::root_cell small(call(values_relay(125), fixnums(1)).values[0]);
  for (unsigned slot : {124u, 126u}) {
    SCOPED_TRACE(slot);
    std::vector<lisp_obj> args;
    for (lisp_obj l = list.get(); consp(l); l = w_->cdr(l)) args.push_back(l);
    uint64_t before = aw_->collections();
    aw_->set_budget_cap(16);
    lisp_obj out = call(values_relay(slot, slot == 124 ? small.get() : 0), args).values[0];
    aw_->set_budget_cap(0);
    EXPECT_GT(aw_->collections(), before);
    std::vector<lisp_obj> got;
    if (slot == 126) {
      got = w_->elements(out);
    } else {
      for (size_t i = 2; i <= n + 1; ++i) got.push_back(mv_slot(out, i));
    }
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(consp(got[i])) << i;
      EXPECT_EQ(w_->car(got[i]), make_fixnum(int64_t(i))) << i;
    }
  }
}

TEST_F(MultipleValues, ValuesListRefusesABadLength) {
  lisp_obj liar = fn(TW_RANGE(tw_list_length));
  (void)liar;
  lisp_obj l = list_of(3);
  // A length function that answers more than the conses there are.
  w_->cell(GC_LIST_LENGTH_SYMBOL) = w_->symbol(relay(29));  // values: returns the list itself
  w_->reset_internal_errors(make_fixnum(0));
  call(relay(50), {l});
  EXPECT_GE(w_->internal_error_calls(), 1u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_APPLY_IMPROPER_LIST));
}

}  // namespace
}  // namespace control_test
