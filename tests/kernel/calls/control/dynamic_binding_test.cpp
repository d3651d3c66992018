// Dynamic binding: reads before, during and after a binding, nested
// bindings, growth of a symbol's value vector and of the binding stack,
// unbind_to and unbind_count, the unbound marker.
#include <algorithm>

#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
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

// Bindings and a catch frame in force across scavenges: with a binding
// index beyond every vector, each bind of a fresh symbol grows its value
// vector under a 16-byte budget, so the inner bind collects while the outer
// binding (a new-space list in a stack locative, its entry on the binding
// stack) and the catch frame are live. The value read, or thrown, is the
// moved list; afterwards the global values are back.
TEST_F(DynamicBinding, BindingsAndCatchFramesInForceSurviveScavenges) {
  tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(60);
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    tw::root_cell v1(call(fn(TW_RANGE(tw_build_list)), {make_fixnum(3)}).values[0]);
    tw::root_cell v2(call(fn(TW_RANGE(tw_build_list)), {make_fixnum(5)}).values[0]);
    lisp_obj old1 = v1.get();
    // Read again after the call: a global collection in it may move them.
    tw::root_cell s1(special(make_fixnum(-1))), s2(special(make_fixnum(-2)));
    lisp_obj tag = w_->symbol();
    lisp_obj inner = throws ? fn(TW_RANGE(tw_throw_const), {tag}) : relay(14);
    lisp_obj k = catch_k(tag, nil_, bind_k(s1.get(), v1.get(), bind_k(s2.get(), v2.get(), inner)));
    // Thrown: the argument, v2; read: s1's binding, v1.
    lisp_obj arg = throws ? v2.get() : s1.get();
    uint64_t before = aw_->collections();
    aw_->set_budget_cap(16);
    lisp_call_result r = call(k, {arg});
    aw_->set_budget_cap(0);
    EXPECT_GT(aw_->collections(), before);
    EXPECT_NE(v1.get(), old1);
    EXPECT_EQ(r.values[0], throws ? v2.get() : v1.get());
    EXPECT_EQ(w_->elements(v1.get()).size(), 3u);
    EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
    EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
    EXPECT_EQ(read(s1.get()), make_fixnum(-1));
    EXPECT_EQ(read(s2.get()), make_fixnum(-2));
  }
  tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(1);
}

std::vector<uint64_t*> g_visited;

// The collector's walk of a binding stack meets each entry in use once, from
// word 4 (word 3 is the binding index), the cell word keeping the symbol tag,
// and stops at the top even when the top claims more than the stack holds.
TEST_F(DynamicBinding, CollectorVisitsEachEntryInUseOnceFromWordFour) {
  lisp_obj s = special(make_fixnum(0));
  tbw(THREAD_BLOCK_BINDSTACK_ROOM_OFFSET) = make_fixnum(0);
  bind_call(s, make_fixnum(1), relay(14), s);  // grows the stack: 65 entries
  lisp_obj b = tbw(THREAD_BLOCK_BINDSTACK_OFFSET);
  ASSERT_EQ(binding_stack::capacity(b), 65u);
  uint64_t* w = object_words(b);
  for (uint64_t e = 0; e < 65; ++e) {
    w[4 + 2 * e] = s;
    w[5 + 2 * e] = s;
  }
  auto visit = [](uint64_t* slot) { g_visited.push_back(slot); };
  for (uint64_t top : {uint64_t{0}, uint64_t{16}, uint64_t{48}, uint64_t{65 * 16}, uint64_t{200 * 16}}) {
    SCOPED_TRACE(top);
    g_visited.clear();
    gc_scan_bindvec(b, visit, top);
    uint64_t n = std::min<uint64_t>(top / 16, 65);
    ASSERT_EQ(g_visited.size(), 2 * n);
    for (uint64_t k = 0; k < 2 * n; ++k) EXPECT_EQ(g_visited[k], &w[4 + k]);
  }
  // A cell rewritten with another tag gets the symbol tag back.
  w[5] = (s & ~uint64_t{TAG_MASK}) | 2;
  gc_scan_bindvec(b, visit, 16);
  EXPECT_EQ(w[5], s);
  EXPECT_EQ(w[3], make_fixnum(1));  // the binding index, untouched
}

// A longer value vector, made as another thread's growth makes it (each
// old index delegated to the old vector), installed from inside a binding
// by install_grown; then g_after (if any) is called.
lisp_obj g_grow_symbol = 0, g_grown = 0, g_after = 0;
lisp_obj install_grown(lisp_obj arg, uint64_t) {
  gc_store_barrier(&object_words(g_grow_symbol)[6], g_grown);
  return g_after ? zyl_call_lisp(g_after, 1, &arg, nullptr) : arg;
}

// Growth by another thread while this one's bindings are in force: after
// they end no vector, old or new, keeps a locative into their frames (a
// dead frame once the thread is gone), the values read are right all along
// and the global value stays.
TEST_F(DynamicBinding, GrowthDuringABindingLeavesNoLocativeBehind) {
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested);
    lisp_obj s = special(make_fixnum(1));
    EXPECT_EQ(bind_call(s, make_fixnum(0), relay(14), s), make_fixnum(0));  // a vector for this index
    lisp_obj old = object_words(s)[6];
    ASSERT_TRUE(otherp(old));
    uint64_t len = uint64_t(fixnum_value(object_words(old)[1]));
    uint64_t idx = uint64_t(fixnum_value(tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET)));
    ASSERT_LT(idx, len);
    uint64_t n = len + 8;
    uint64_t* g = w_->allocate(16 + 8 * n);
    g[0] = TYPE_SYMBOL_VALUE_VECTOR;
    g[1] = make_fixnum(int64_t(n));
    g[2] = s;
    // Made in old space by hand: its references to new space go through the
    // barrier, as the growth code's own stores do.
    for (uint64_t k = 1; k < n; ++k) gc_store_barrier(&g[2 + k], k < len ? old : s);
    g_grow_symbol = s;
    g_grown = tagged_reference(uint64_t(g), TAG_OTHER);
    // Nested: a second binding made through the new vector, reading 3.
    g_after = nested ? bind_k(s, make_fixnum(3), relay(14)) : 0;
    lisp_obj f = bind_k(s, make_fixnum(2), w_->native_relay(install_grown, true));
    EXPECT_EQ(call(f, {s}).values[0], nested ? make_fixnum(3) : s);
    EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
    EXPECT_EQ(object_words(s)[6], g_grown);
    EXPECT_EQ(read(s), make_fixnum(1));
    EXPECT_EQ(object_words(s)[1], make_fixnum(1));
    for (lisp_obj v : {old, g_grown}) {
      lisp_obj e = object_words(v)[2 + idx];
      EXPECT_TRUE(e == s || tag_of(e) != TAG_SYMBOL) << std::hex << e;
    }
    // A later binding through the new vector still works.
    EXPECT_EQ(bind_call(s, make_fixnum(4), relay(14), s), make_fixnum(4));
    EXPECT_EQ(read(s), make_fixnum(1));
  }
  g_grow_symbol = g_grown = g_after = 0;
}

// Bodies run inside a binding of g_bound_symbol: one clears the card of
// the binding's element, the other scavenges; both return the value read
// through qsymeval.
int64_t g_card = 0;
uint64_t g_card_start = 0;
lisp_obj g_read_relay = 0, g_bound_symbol = 0;
lisp_obj read_bound() {
  lisp_obj s = g_bound_symbol;
  lisp_call_result r{};
  zyl_call_lisp(g_read_relay, 1, &s, &r);
  return r.values[0];
}
lisp_obj clear_card_and_read(lisp_obj, uint64_t) {
  rootscan_next_dirty_page(g_card_start, g_card_start + 8192);
  return read_bound();
}
lisp_obj collect_and_read(lisp_obj, uint64_t) {
  tw::AllocWorld::get().collect_now();
  return read_bound();
}

// A symbol whose value vector is old, bound to a new-space list:
// - heap_bind_spec: the element becomes a new-space locative, so its card
//   is marked and a scavenge finds the locative, and the list, through it;
// - an inner bind_one_spec over that binding: its unbind stores the heap
//   locative back into the old vector and must mark the card again (cleared
//   inside the inner binding) for the next scavenge to find it;
// - bind_one_spec alone: its locative lies in the binder's frame, where the
//   stack scan finds the list whatever the card says.
// Each reads back the moved list, and the global value once unbound.
TEST_F(DynamicBinding, BindingIntoAnOldVectorMarksTheCardAndTheValueSurvivesAScavenge) {
  // A vector of three cards and more, in old space, whose elements are the
  // symbol (old too): the middle card holds no reference to new space, so
  // clearing its bit loses nothing.
  constexpr uint64_t kCard = 8192, kElements = 3 * kCard / 8;
  // The symbol and the vector are held by C++ locals: old space stays put.
  tw::scavenges_only scavenges;
  enum { kHeap, kUnbindToHeap, kStack };
  for (int how : {kHeap, kUnbindToHeap, kStack}) {
    SCOPED_TRACE(how);
    lisp_obj s = special(make_fixnum(-7));
    uint64_t* v = w_->allocate(16 + 8 * kElements);
    v[0] = TYPE_SYMBOL_VALUE_VECTOR;
    v[1] = make_fixnum(int64_t(kElements));
    for (uint64_t k = 0; k < kElements; ++k) v[2 + k] = s;
    object_words(s)[6] = tagged_reference(uint64_t(v), TAG_OTHER);
    uint64_t card_start = (uint64_t(&v[2]) + kCard) & ~(kCard - 1);
    uint64_t idx = (card_start + kCard / 2 - uint64_t(&v[2])) / 8;
    ASSERT_LT(card_start + kCard, uint64_t(&v[2 + kElements]));
    ASSERT_LT(uint64_t(&v[2]), card_start);
    ASSERT_LE(uint64_t(object_words(s)), uint64_t(w_->cell(GC_NEW_SPACE_FENCE)));
    g_card = card_index(card_start);
    g_card_start = card_start;
    rootscan_next_dirty_page(card_start, card_start + kCard);
    ASSERT_EQ(root_bit(g_card), 0);
    tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(int64_t(idx));

    tw::root_cell list(call(fn(TW_RANGE(tw_build_list)), {make_fixnum(4)}).values[0]);
    lisp_obj before = list.get();
    ASSERT_GT(before, w_->cell(GC_NEW_SPACE_FENCE));
    g_read_relay = relay(14);
    g_bound_symbol = s;
    lisp_obj read_now;
    if (how == kStack) {
      read_now = bind_call(s, list.get(), w_->native_relay(collect_and_read, true), s);
    } else {
      call(relay(10), {list.get(), s});
      EXPECT_EQ(root_bit(g_card), 1);
      lisp_obj loc = v[2 + idx];
      ASSERT_EQ(tag_of(loc), TAG_SYMBOL);
      ASSERT_GT(loc, w_->cell(GC_NEW_SPACE_FENCE));
      if (how == kUnbindToHeap) {
        EXPECT_EQ(bind_call(s, make_fixnum(5), w_->native_relay(clear_card_and_read, true), s), make_fixnum(5));
        EXPECT_EQ(v[2 + idx], loc);
        EXPECT_EQ(root_bit(g_card), 1);
      }
      aw_->collect_now();
      EXPECT_NE(v[2 + idx], loc);  // the locative moved with the scavenge
      read_now = read(s);
      call(relay(4), {nil_});
    }
    EXPECT_NE(list.get(), before);
    EXPECT_EQ(read_now, list.get());
    EXPECT_EQ(w_->elements(list.get()).size(), 4u);
    // Unbound: the element is the symbol again.
    EXPECT_EQ(v[2 + idx], s);
    EXPECT_EQ(read(s), make_fixnum(-7));
    EXPECT_EQ(tbw(THREAD_BLOCK_BINDSTACK_TOP_OFFSET), 0u);
    tbw(THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(1);
  }
  g_read_relay = g_bound_symbol = 0;
}

}  // namespace
}  // namespace control_test
