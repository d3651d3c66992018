// Throws: delivery by count and mode, the state restored at the target
// (bindings, clink, catch chain, gc-state), the no-catcher error, and a
// throw from Lisp called by C++ called by Lisp through a released native
// call.
#include <cstdlib>

#include "kernel/calls/native_entry.h"
#include "threadctl.h"
#include "tests/kernel/calls/control/control_fixture.h"

namespace control_test {
namespace {

lisp_obj g_inner = 0;  // the Lisp function the native function calls

lisp_obj call_lisp_from_cpp(lisp_obj arg, uint64_t) {
  return zyl_call_lisp(g_inner, 1, &arg, nullptr);
}

class Throw : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET) = 0;
    tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET) = 0;
  }
  lisp_call_result catch_call(lisp_obj tag, lisp_obj mode, lisp_obj f, lisp_obj a) {
    return call(catch_k(tag, mode, f), {a});
  }
  lisp_obj thrower(lisp_obj tag) { return fn(TW_RANGE(tw_throw_const), {tag}); }
};

TEST_F(Throw, DeliveryByCountAndMode) {
  lisp_obj tag = w_->symbol();
  for (size_t n : {1u, 3u, 6u}) {
    for (bool unpack : {true, false}) {
      SCOPED_TRACE(::testing::Message() << n << " values, unpack " << unpack);
      std::vector<lisp_obj> want = fixnums(n, 50);
      lisp_call_result r = catch_call(tag, unpack ? nil_ : w_->t(),
                                      fn(TW_RANGE(tw_throw_list), {tag}), list_of(n, 50));
      EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
      if (n == 1) {
        EXPECT_EQ(r.carry, 0u);
        EXPECT_EQ(r.values[0], want[0]);
      } else if (unpack) {
        EXPECT_EQ(r.carry, 1u);
        EXPECT_EQ(all_values(r), want);
      } else {
        EXPECT_EQ(r.carry, 0u);
        lisp_obj p = r.values[0];
        ASSERT_TRUE(otherp(p));
        EXPECT_EQ(mv_slot(p, 0), make_fixnum(int64_t(n)));
        for (size_t i = 1; i <= n; ++i) EXPECT_EQ(mv_slot(p, i), want[i - 1]);
      }
    }
  }
}

// A throw out of a binding: the binding is undone, clink and the catch
// chain are the catch's again.
TEST_F(Throw, ThrowThroughABindingRestoresTheGlobalValue) {
  lisp_obj tag = w_->symbol();
  lisp_obj s = w_->symbol();
  object_words(s)[1] = make_fixnum(1);
  uint64_t clink_before = tbw(THREAD_BLOCK_CLINK_OFFSET);
  lisp_obj body = bind_k(s, make_fixnum(2), thrower(tag));
  lisp_call_result r = catch_call(tag, nil_, body, make_fixnum(7));
  EXPECT_EQ(r.values[0], make_fixnum(7));
  EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
  EXPECT_EQ(tbw(THREAD_BLOCK_CLINK_OFFSET), clink_before);
  EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
  EXPECT_EQ(call(relay(14), {s}).values[0], make_fixnum(1));
}

TEST_F(Throw, NoCatcherRaisesErrorFifteenFirst) {
  lisp_obj outer = w_->symbol(), missing = w_->symbol();
  lisp_obj saved = w_->function_of(w_->cell(INTERNAL_ERROR_SYMBOL_CELL));
  w_->set_function(w_->cell(INTERNAL_ERROR_SYMBOL_CELL), thrower(outer));
  lisp_call_result r = catch_call(outer, nil_, thrower(missing), make_fixnum(1));
  w_->set_function(w_->cell(INTERNAL_ERROR_SYMBOL_CELL), saved);
  EXPECT_EQ(r.values[0], make_fixnum(IE_THROW_NO_CATCH));
  EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
}

// Lisp -> released native call -> C++ -> Lisp throwing to the outer catch:
// rsp and clink reset past the native frames, the heap back with the thread.
TEST_F(Throw, ThrowAcrossNativeAndCppFrames) {
  lisp_obj tag = w_->symbol();
  g_inner = thrower(tag);
  uint64_t clink_before = tbw(THREAD_BLOCK_CLINK_OFFSET);
  lisp_call_result r =
      catch_call(tag, nil_, w_->native_relay(call_lisp_from_cpp, true), make_fixnum(33));
  EXPECT_EQ(r.values[0], make_fixnum(33));
  EXPECT_EQ(tbw(THREAD_BLOCK_CLINK_OFFSET), clink_before);
  EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
  EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
}

TEST_F(Throw, InterruptWordShiftsOnlyWhenItChanges) {
  lisp_obj tag = w_->symbol();
  for (uint64_t before : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x1200}}) {
    tbw(THREAD_BLOCK_INTERRUPT_WORD_OFFSET) = before;
    catch_call(tag, nil_, thrower(tag), make_fixnum(1));
    EXPECT_EQ(tbw(THREAD_BLOCK_INTERRUPT_WORD_OFFSET), uint64_t(int64_t(before) >> 8));
  }
  tbw(THREAD_BLOCK_INTERRUPT_WORD_OFFSET) = 0;
}

// Several values (or none) thrown out of two bindings while the interrupt
// word has a shift to take: the thread's values vector carries them (under
// a 16-byte budget nothing allocates, so no collection), the bindings are
// undone, the word shifted once, and the catcher gets every value.
TEST_F(Throw, SeveralValuesThroughBindingsAllocateNothing) {
  lisp_obj tag = w_->symbol(), s = w_->symbol();
  object_words(s)[1] = make_fixnum(-1);
  lisp_obj body = bind_k(s, make_fixnum(1), bind_k(s, make_fixnum(2), fn(TW_RANGE(tw_throw_list), {tag})));
  lisp_obj k = catch_k(tag, nil_, body);
  call(k, {list_of(6)});  // the values vector and the symbol's vector made
  for (size_t n : {0u, 1u, 2u, 4u, 5u, 6u}) {
    for (uint64_t word : {uint64_t{0}, uint64_t{0x1200}}) {
      SCOPED_TRACE(::testing::Message() << n << " values, interrupt word " << word);
      lisp_obj args = list_of(n, 30);
      tbw(THREAD_BLOCK_INTERRUPT_WORD_OFFSET) = word;
      uint64_t before = aw_->collections();
      aw_->set_budget_cap(16);
      lisp_call_result r = call(k, {args});
      aw_->set_budget_cap(0);
      EXPECT_EQ(aw_->collections(), before);
      EXPECT_EQ(tbw(THREAD_BLOCK_INTERRUPT_WORD_OFFSET), word >> 8);
      if (n == 1) {
        EXPECT_EQ(r.carry, 0u);
        EXPECT_EQ(r.values[0], make_fixnum(30));
      } else {
        EXPECT_EQ(r.carry, 1u);
        EXPECT_EQ(all_values(r), fixnums(n, 30));
      }
      EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
      EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
      EXPECT_EQ(call(relay(14), {s}).values[0], make_fixnum(-1));
    }
  }
  tbw(THREAD_BLOCK_INTERRUPT_WORD_OFFSET) = 0;
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

class Unwinding : public Throw {
 protected:
  lisp_obj cleanup(lisp_obj f) {
    return fn(TW_RANGE(tw_cleanup), {f, reinterpret_cast<uint64_t>(tw_cleanup_log)});
  }
};

// catch(tag) > cleanup > bind s1 > cleanup > bind s2 > cleanup > throw of
// six values: the cleanups run innermost first, each with the real tag,
// the package and its own binding depth; the target gets all six values.
TEST_F(Unwinding, CleanupFramesRunInnermostFirstThenTheTargetGetsEveryValue) {
  lisp_obj marker = w_->symbol();
  w_->cell(GC_UNWIND_MARKER_TAG) = marker;
  std::fill(tw_cleanup_log, tw_cleanup_log + 31, 0);
  lisp_obj tag = w_->symbol(), s1 = w_->symbol(), s2 = w_->symbol();
  lisp_obj chain = cleanup(fn(TW_RANGE(tw_throw_list), {tag}));
  chain = cleanup(bind_k(s2, make_fixnum(2), chain));
  chain = cleanup(bind_k(s1, make_fixnum(1), chain));
  lisp_call_result r = call(catch_k(tag, nil_, chain), {list_of(6, 10)});
  w_->cell(GC_UNWIND_MARKER_TAG) = 0;
  EXPECT_EQ(all_values(r), fixnums(6, 10));
  ASSERT_EQ(tw_cleanup_log[0], 3u);
  uint64_t depths[3] = {32, 16, 0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tw_cleanup_log[1 + 3 * i], tag);
    lisp_obj p = tw_cleanup_log[2 + 3 * i];
    ASSERT_TRUE(otherp(p));
    EXPECT_EQ(mv_slot(p, 0), make_fixnum(6));
    EXPECT_EQ(tw_cleanup_log[3 + 3 * i], depths[i]);
  }
  EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
  EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
}

// Two catch frames with the same tag: the newer one receives; the outer
// one then returns its callee's value normally.
TEST_F(Unwinding, NewerFrameOfTheSameTagReceives) {
  lisp_obj tag = w_->symbol();
  lisp_obj inner = catch_k(tag, w_->t(), thrower(tag));
  lisp_call_result r = call(catch_k(tag, nil_, inner), {make_fixnum(4)});
  EXPECT_EQ(r.carry, 0u);
  EXPECT_EQ(r.values[0], make_fixnum(4));
  EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
}

// The catch frame's tag and mode are Lisp words of the establishing frame:
// a collection while the catch is live (the first binding of a fresh
// symbol allocates its value vector under a 16-byte budget) moves them and
// the throw still finds its catcher by the moved tag.
TEST_F(Unwinding, CatchFrameWordsAreUpdatedByACollection) {
  tw::root_cell tag(call(fn(TW_RANGE(tw_build_list)), {make_fixnum(1)}).values[0]);
  ASSERT_TRUE(consp(tag.get()));
  lisp_obj old = tag.get();
  lisp_obj body = fn(TW_RANGE(tw_throw_const), {tag.get()});
  lisp_obj k = catch_k(tag.get(), nil_, bind_k(w_->symbol(), nil_, body));
  uint64_t before = aw_->collections();
  aw_->set_budget_cap(16);
  lisp_call_result r = call(k, {make_fixnum(8)});
  aw_->set_budget_cap(0);
  EXPECT_GT(aw_->collections(), before);
  EXPECT_NE(tag.get(), old);
  EXPECT_EQ(r.carry, 0u);
  EXPECT_EQ(r.values[0], make_fixnum(8));
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

// A single value reaching a cleanup frame arrives packed, so the cleanup's
// closed_throw of its word 7 delivers it intact (it was taken for a package):
// packed into the thread's values vector when it has one (which comes back
// to the thread with the delivery), else into a fresh package.
TEST_F(Unwinding, OneValueThroughACleanupFrame) {
  lisp_obj marker = w_->symbol();
  w_->cell(GC_UNWIND_MARKER_TAG) = marker;
  lisp_obj tag = w_->symbol();
  for (bool thread_vector : {true, false}) {
    SCOPED_TRACE(thread_vector ? "the thread's vector" : "no thread vector");
    // Six values thrown unpacked leave their package as the thread's vector.
    call(catch_k(tag, nil_, fn(TW_RANGE(tw_throw_list), {tag})), {list_of(6)});
    std::fill(tw_cleanup_log, tw_cleanup_log + 31, 0);
    lisp_obj v = thread_vector ? tbw(THREAD_BLOCK_MV_VECTOR_OFFSET) : nil_;
    if (thread_vector) ASSERT_TRUE(otherp(v));
    lisp_obj link = thread_vector ? mv_slot(v, 1) : nil_;
    tbw(THREAD_BLOCK_MV_VECTOR_OFFSET) = v;
    lisp_call_result r = call(catch_k(tag, nil_, cleanup(thrower(tag))), {make_fixnum(12)});
    EXPECT_EQ(tw_cleanup_log[0], 1u);
    EXPECT_EQ(r.carry, 0u);
    EXPECT_EQ(r.values[0], make_fixnum(12));
    lisp_obj after = tbw(THREAD_BLOCK_MV_VECTOR_OFFSET);
    ASSERT_TRUE(otherp(after)) << "the package became the thread's vector";
    if (thread_vector) EXPECT_EQ(after, v);
    EXPECT_EQ(mv_slot(after, 1), link) << "linking the vector that was the thread's before";
  }
  w_->cell(GC_UNWIND_MARKER_TAG) = 0;
}

// catch(tag) > bind s1 > cleanup > bind s2 > throw of 1 or 6 values, with
// the thread's values vector in place (nothing to allocate) and interrupt
// words that stay and one that shifts: each throw takes its frameless path
// and each of its steps that has work (the shift, the unbinding) runs: the
// cleanup sees s2 unbound, the target sees both, and the word is shifted
// once per throw (the throw to the cleanup frame, the cleanup's onward).
TEST_F(Unwinding, FramelessStepsOfEachThrowThroughACleanupFrame) {
  w_->cell(GC_UNWIND_MARKER_TAG) = w_->symbol();
  tw::root_cell tag(w_->symbol()), s1(w_->symbol()), s2(w_->symbol());
  object_words(s1.get())[1] = make_fixnum(-1);
  object_words(s2.get())[1] = make_fixnum(-2);
  auto body = [&] {
    lisp_obj inner = bind_k(s2.get(), make_fixnum(2), fn(TW_RANGE(tw_throw_list), {tag.get()}));
    return catch_k(tag.get(), nil_, bind_k(s1.get(), make_fixnum(1), cleanup(inner)));
  };
  call(body(), {list_of(6)});  // the symbols' vectors and the thread's values vector made
  for (size_t n : {1u, 6u}) {
    for (uint64_t word : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x120000}}) {
      SCOPED_TRACE(::testing::Message() << n << " values, interrupt word " << word);
      ASSERT_TRUE(otherp(tbw(THREAD_BLOCK_MV_VECTOR_OFFSET)));
      lisp_obj k = body();
      lisp_obj args = list_of(n, 40);
      std::fill(tw_cleanup_log, tw_cleanup_log + 31, 0);
      tbw(THREAD_BLOCK_INTERRUPT_WORD_OFFSET) = word;
      lisp_call_result r = call(k, {args});
      EXPECT_EQ(tbw(THREAD_BLOCK_INTERRUPT_WORD_OFFSET), uint64_t(int64_t(word) >> 16));
      tbw(THREAD_BLOCK_INTERRUPT_WORD_OFFSET) = 0;
      ASSERT_EQ(tw_cleanup_log[0], 1u);
      EXPECT_EQ(tw_cleanup_log[1], tag.get());
      EXPECT_EQ(tw_cleanup_log[3], 16u) << "s1 still bound, s2 undone";
      if (n == 1) {
        EXPECT_EQ(r.carry, 0u);
        EXPECT_EQ(r.values[0], make_fixnum(40));
      } else {
        EXPECT_EQ(all_values(r), fixnums(n, 40));
      }
      EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
      EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
      EXPECT_EQ(call(relay(14), {s1.get()}).values[0], make_fixnum(-1));
      EXPECT_EQ(call(relay(14), {s2.get()}).values[0], make_fixnum(-2));
    }
  }
  w_->cell(GC_UNWIND_MARKER_TAG) = 0;
}

lisp_obj descriptor(uint64_t frame, lisp_obj next, lisp_obj nil) {
  uint64_t* s = tw::World::get().allocate(80);
  s[0] = (8u << 8) | TYPE_STRUCTURE;
  for (int i = 1; i <= 8; ++i) s[i] = nil;
  s[2] = frame;
  s[8] = next;
  s[9] = 0;
  return tagged_reference(uint64_t(s), TAG_OTHER);
}

// Frame descriptors of frames newer than the catcher (below its stack
// pointer) are dropped from the thread's list; an older frame's stays.
TEST_F(Throw, DropsTheDescriptorsOfTheFramesItUnwinds) {
  lisp_obj tag = w_->symbol();
  uint64_t older = uint64_t(__builtin_frame_address(0));
  lisp_obj kept = descriptor(older, nil_, nil_);
  lisp_obj dropped = descriptor(0x1000, kept, nil_);
  aw_->add_root(&kept);
  aw_->add_root(&dropped);
  tbw(THREAD_BLOCK_FRAME_DESCRIPTOR_LIST_OFFSET) = dropped;
  lisp_call_result r = catch_call(tag, nil_, thrower(tag), make_fixnum(5));
  EXPECT_EQ(r.values[0], make_fixnum(5));
  EXPECT_EQ(tbw(THREAD_BLOCK_FRAME_DESCRIPTOR_LIST_OFFSET), kept);
  tbw(THREAD_BLOCK_FRAME_DESCRIPTOR_LIST_OFFSET) = nil_;
  aw_->remove_root(&dropped);
  aw_->remove_root(&kept);
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

lisp_obj g_comparator = 0;
lisp_obj g_nil = 0;
std::vector<int64_t> g_seen;
bool g_sort_finished = false;

uint64_t& clink_now() {
  return word(tw::World::get().thread_block() + THREAD_BLOCK_CLINK_OFFSET);
}

// A comparator that asks Lisp; once a throw is planted on the call record it
// answers at once without calling Lisp again.
int lisp_comparator(const void*, const void*) {
  if (word(clink_now() + CCR_CONTINUATION_OFFSET) != g_nil) return int(g_seen.back());
  lisp_obj one = make_fixnum(1);
  int64_t v = int64_t(zyl_call_lisp(g_comparator, 1, &one, nullptr));
  g_seen.push_back(v);
  return int(v);
}

lisp_obj sort_with_lisp(lisp_obj arg, uint64_t) {
  int a[8] = {5, 3, 8, 1, 9, 2, 7, 4};
  std::qsort(a, 8, sizeof a[0], lisp_comparator);
  g_sort_finished = true;
  return arg;
}

// Lisp > released native call > qsort > C++ comparator > Lisp that throws
// over C by returning: qsort sees the integer and finishes; the throw
// completes when the native call returns into Lisp.
TEST_F(Unwinding, ThrowOverCByReturningThroughQsort) {
  lisp_obj tag = w_->symbol();
  lisp_obj p = call(values_relay(125), fixnums(3, 60)).values[0];
  g_nil = nil_;
  g_seen.clear();
  g_sort_finished = false;
  g_comparator = fn(TW_RANGE(tw_throw_over_c), {tag, p});
  uint64_t clink_before = tbw(THREAD_BLOCK_CLINK_OFFSET);
  lisp_call_result r =
      call(catch_k(tag, nil_, w_->native_relay(sort_with_lisp, true)), {make_fixnum(-5)});
  EXPECT_TRUE(g_sort_finished);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0], 1);
  EXPECT_EQ(all_values(r), fixnums(3, 60));
  EXPECT_EQ(tbw(THREAD_BLOCK_CLINK_OFFSET), clink_before);
  EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
  EXPECT_EQ(tbw(THREAD_BLOCK_GCSTATE_OFFSET), uint64_t(GCSTATE_FOREIGN));
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

// The internal-error function of the no-catcher cases: records each call
// (the binding depth and the special's value then), returns while
// g_returns lasts, then throws its code to g_outer.
struct no_catcher_call {
  uint64_t depth;
  lisp_obj value;
};
std::vector<no_catcher_call> g_no_catcher;
int g_returns = 0;
lisp_obj g_outer_thrower = 0, g_special = 0, g_reader = 0;
lisp_obj note_no_catcher(lisp_obj code, uint64_t) {
  uint64_t tb = tw::AllocWorld::get().world().thread_block();
  lisp_call_result r{};
  lisp_obj s = g_special;
  zyl_call_lisp(g_reader, 1, &s, &r);
  g_no_catcher.push_back({word(tb + THREAD_BLOCK_BINDSTACK_TOP_OFFSET), r.values[0]});
  if (g_returns-- > 0) return code;
  return zyl_call_lisp(g_outer_thrower, 1, &code, nullptr);
}

// A throw to a missing tag from inside a binding: error 15 is raised with
// the binding still in force. When the error returns, a cleanup frame met
// on the way takes the throw (its binding depth, the missing tag); with
// none left the error is raised again, never resuming a frame that is gone.
TEST_F(Unwinding, AReturningNoCatcherErrorGoesToACleanupFrameOrIsRaisedAgain) {
  lisp_obj marker = w_->symbol();
  w_->cell(GC_UNWIND_MARKER_TAG) = marker;
  lisp_obj outer = w_->symbol(), missing = w_->symbol(), s = w_->symbol();
  object_words(s)[1] = make_fixnum(-1);
  lisp_obj error_symbol = w_->cell(INTERNAL_ERROR_SYMBOL_CELL);
  lisp_obj saved = w_->function_of(error_symbol);
  w_->set_function(error_symbol, w_->native_relay(note_no_catcher, true));
  g_outer_thrower = thrower(outer);
  g_special = s;
  g_reader = relay(14);
  for (bool with_cleanup : {false, true}) {
    SCOPED_TRACE(with_cleanup);
    std::fill(tw_cleanup_log, tw_cleanup_log + 31, 0);
    g_no_catcher.clear();
    g_returns = 2;
    lisp_obj body = bind_k(s, make_fixnum(2), thrower(missing));
    if (with_cleanup) body = cleanup(body);
    lisp_call_result r = call(catch_k(outer, nil_, body), {make_fixnum(9)});
    EXPECT_EQ(r.values[0], make_fixnum(IE_THROW_NO_CATCH));
    // Raised three times: twice returning, then thrown out of.
    ASSERT_EQ(g_no_catcher.size(), 3u);
    // First with the binding in force; again from where the throw stood.
    EXPECT_EQ(g_no_catcher[0].depth, 16u);
    EXPECT_EQ(g_no_catcher[0].value, make_fixnum(2));
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(g_no_catcher[i].depth, with_cleanup ? 0u : 16u) << i;
      EXPECT_EQ(g_no_catcher[i].value, with_cleanup ? make_fixnum(-1) : make_fixnum(2)) << i;
    }
    if (with_cleanup) {
      ASSERT_EQ(tw_cleanup_log[0], 1u);
      EXPECT_EQ(tw_cleanup_log[1], missing);
      EXPECT_EQ(tw_cleanup_log[3], 0u);
    }
    EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
    EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
    EXPECT_EQ(call(relay(14), {s}).values[0], make_fixnum(-1));
  }
  w_->set_function(error_symbol, saved);
  w_->cell(GC_UNWIND_MARKER_TAG) = 0;
  g_outer_thrower = g_special = g_reader = 0;
}

// A frame returning into a break-on-exit stub: error 52 gets a package of
// the values (count 1 when the carry flag was clear), and the values then
// reach the true return address unchanged.
TEST_F(Unwinding, BreakOnExitPassesThePackageThenReturnsTheValues) {
  for (size_t n : {1u, 3u, 6u}) {
    SCOPED_TRACE(n);
    w_->reset_internal_errors(nil_);
    lisp_call_result r = call(fn(TW_RANGE(tw_break_on_exit)), {list_of(n, 20)});
    ASSERT_EQ(w_->internal_error_calls(), 1u);
    EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_BREAK_ON_EXIT));
    EXPECT_EQ(tw_ie_log[3], w_->t());
    lisp_obj p = tw_ie_log[4];
    ASSERT_TRUE(otherp(p));
    EXPECT_EQ(mv_slot(p, 0), make_fixnum(int64_t(n)));
    EXPECT_EQ(r.carry, n == 1 ? 0u : 1u);
    EXPECT_EQ(all_values(r), fixnums(n, 20));
  }
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

// special_throw with a frame-return descriptor: the named frame returns to
// its caller, with L[5] (mode 0) or through lisp_apply (mode not 0), its
// bindings undone to L[1]; a cleanup frame inside it takes the exit first.
TEST_F(Unwinding, FrameReturn) {
  lisp_obj tag = w_->symbol();
  lisp_obj s = w_->symbol();
  object_words(s)[1] = make_fixnum(1);
  struct row {
    lisp_obj mode, fn_or_count;
    std::vector<lisp_obj> rest;
    lisp_obj want;
    bool carry;
  };
  lisp_obj sum = fn(TW_RANGE(tw_sum));
  std::vector<row> rows = {
      {make_fixnum(0), make_fixnum(0), {make_fixnum(42)}, make_fixnum(42), true},
      {make_fixnum(1), sum, {make_fixnum(3), make_fixnum(4)}, make_fixnum(11), false},
  };
  for (const row& r : rows) {
    std::vector<lisp_obj> items = {make_fixnum(0), make_fixnum(0), nil_, r.mode, r.fn_or_count};
    for (lisp_obj x : r.rest) items.push_back(x);
    lisp_obj l = nil_;
    for (size_t i = items.size(); i-- > 0;) l = w_->cons(items[i], l);
    lisp_obj thrower = fn(TW_RANGE(tw_special_throw), {l, tag});
    // host > bind s > special throw naming the host's frame.
    lisp_obj host = fn(TW_RANGE(tw_frame_return_host), {bind_k(s, make_fixnum(2), thrower)});
    lisp_call_result got = call(host, {});
    EXPECT_EQ(got.values[0], r.want);
    EXPECT_EQ(got.carry, r.carry ? 1u : 0u);
    if (r.carry) {
      EXPECT_EQ(got.rax, 0u);
    }
    EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
    EXPECT_EQ(call(relay(14), {s}).values[0], make_fixnum(1));
  }
}

}  // namespace
}  // namespace control_test

namespace control_test {
namespace {

// The calling core's error cases with an internal-error function that throws
// to an outer catch (as the Lisp world's handlers do): the throw discards
// the C++ frames of the raising body and the native entry, and the thread's
// chains, binding depth and heap state are the catch's again.
TEST_F(Unwinding, ErrorsRaisedFromRuntimeBodiesThrowToAnOuterCatch) {
  lisp_obj tag = w_->symbol();
  lisp_obj sum = fn(TW_RANGE(tw_sum));
  lisp_obj improper = w_->cons(make_fixnum(1), make_fixnum(2));
  lisp_obj undefined = w_->symbol();
  uint64_t* inst = w_->allocate(32);
  inst[0] = make_header(TYPE_STANDARD_INSTANCE);
  lisp_obj not_callable = tagged_reference(uint64_t(inst), TAG_OTHER);
  struct row {
    lisp_obj f;
    std::vector<lisp_obj> args;
    int code;
  };
  std::vector<row> rows = {
      {relay(2), {sum}, IE_APPLY_TOO_FEW_ARGS},           // lisp_apply
      {relay(2), {sum, improper}, IE_APPLY_IMPROPER_LIST},
      {relay(50), {nil_, nil_}, IE_RUNTIME_ARG_COUNT},     // values_list (C++ body)
      {relay(44), {}, IE_SEND_NO_RECEIVER},                // flav_send (C++ body)
      {not_callable, {make_fixnum(1)}, IE_NOT_FUNCTION},   // funcall_check > flav_send
      {undefined, {make_fixnum(1)}, IE_UNDEFINED_FUNCTION},
  };
  lisp_obj saved = w_->function_of(w_->cell(INTERNAL_ERROR_SYMBOL_CELL));
  w_->set_function(w_->cell(INTERNAL_ERROR_SYMBOL_CELL), thrower(tag));
  lisp_obj s = w_->symbol();
  object_words(s)[1] = make_fixnum(1);
  uint64_t clink_before = tbw(THREAD_BLOCK_CLINK_OFFSET);
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    std::vector<lisp_obj> k = {r.f, make_fixnum(int64_t(r.args.size()))};
    for (lisp_obj a : r.args) k.push_back(a);
    while (k.size() < 6) k.push_back(nil_);
    lisp_obj caller = w_->function(TW_RANGE(tw_call_k), {k[0], k[1], k[2], k[3], k[4], k[5]});
    lisp_call_result got = call(catch_k(tag, nil_, bind_k(s, make_fixnum(2), caller)), {nil_});
    EXPECT_EQ(got.values[0], make_fixnum(r.code));
    EXPECT_EQ(tbw(THREAD_BLOCK_CLINK_OFFSET), clink_before);
    EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
    EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
    EXPECT_EQ(tbw(THREAD_BLOCK_GCSTATE_OFFSET), uint64_t(GCSTATE_FOREIGN));
    EXPECT_EQ(call(relay(14), {s}).values[0], make_fixnum(1));
  }
  w_->set_function(w_->cell(INTERNAL_ERROR_SYMBOL_CELL), saved);
}

}  // namespace
}  // namespace control_test
