// A moving collection inside the Lisp call of each delivered leaf form. A
// Lisp thread waits natively inside a leaf routine (heap held, no record of
// its own) under a code vector that keeps a new-space cons in a Lisp word of
// its frame. A safepoint request (urgent_safepoint_from_c_leaf) or a fifth
// console interrupt (urgent_interrupt_from_c_leaf) sends it into its Lisp
// function, which asks for a collection with the heap held, as the
// allocator does; the controller stops the world and the moving collector
// runs. Its stack walk goes through the leaf's record: the frame's word is
// updated to the cons's new copy, the native code's registers and frame
// keep the old address as raw words, and the wait resumes in the leaf state
// it was in.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "../leaf_state.h"
#include "delivery_fixture.h"
#include "internal_error_codes.h"
#include "tools/testworld/alloc_world.h"

extern "C" {
extern const uint8_t tw_keep_across[], tw_keep_across_end[];
int tw_hold_raw(uint64_t value, void (*fn)());
}

namespace {

using namespace delivery_test;

struct leaf_run {
  std::atomic<bool> waiting{false}, stop{false}, resumed_intact{false}, raw_kept{false};
  std::atomic<uint64_t> record{0}, record_seen{0}, c_leaf_seen{0};
  std::atomic<int> handler_calls{0};
  std::atomic<uint64_t> collections_in_handler{0};
  std::atomic<lisp_obj> error_code{0};
  uint64_t cons_words[2] = {0, 0};  // tw_keep_across: the cons before and after the wait
} g;

// The thread joins the collector's threads before it conses.
lisp_obj adopt(lisp_obj, uint64_t block) {
  tw::AllocWorld::get().adopt_thread(block);
  return nilval;
}

void poll_until_stopped() {
  g.waiting = true;
  while (!g.stop.load()) poll(nullptr, 0, 2);
}

lisp_obj wait_in_leaf_holding(lisp_obj, uint64_t block) {
  leaf_test::leaf_state leaf(block);
  g.record = leaf.record();
  // The cons's address in the native code's callee-saved registers and
  // frame: raw words, never roots.
  g.raw_kept = tw_hold_raw(g.cons_words[0], poll_until_stopped) == 1;
  g.resumed_intact = leaf.intact();
  return make_fixnum(1);
}

void collect_seeing_the_leaf(uint64_t block) {
  threadctl* r = threadctl_from_block(block);
  g.record_seen = reinterpret_cast<c_call_record*>(r->clink)->previous;  // below this relay's own
  g.c_leaf_seen = r->c_leaf;
  tw::AllocWorld& aw = tw::AllocWorld::get();
  uint64_t before = aw.collections();
  aw.collect_with_others_parked();  // the test's own thread waits outside Lisp
  g.collections_in_handler = aw.collections() - before;
  g.handler_calls++;
}

lisp_obj interrupt_collecting(lisp_obj, uint64_t block) {
  collect_seeing_the_leaf(block);
  return nilval;
}

lisp_obj urgent_error_collecting(lisp_obj code, uint64_t block) {
  g.error_code = code;
  collect_seeing_the_leaf(block);
  return nilval;
}

class LeafCollection : public Delivery {
 protected:
  // Runs the keeping code vector on a new Lisp thread, delivers, lets the
  // wait end; then exits with 0, or the number of the first check that
  // failed. In a process of its own: the world's heap is verified word by
  // word at the collection.
  template <class Deliver>
  [[noreturn]] void run(Deliver deliver) {
    tw::World& w = tw::World::get();
    tw::AllocWorld& aw = tw::AllocWorld::get();
    const uint64_t collections = aw.collections();
    lisp_obj f = w.function(TW_RANGE(tw_keep_across),
                            {w.native_relay(adopt, false), w.native_relay(wait_in_leaf_holding, false),
                             make_fixnum(int64_t(reinterpret_cast<uintptr_t>(g.cons_words))), w.nil(), w.nil(),
                             w.nil()});
    threadctl* r = start(f);
    if (!eventually([] { return g.waiting.load(); })) _exit(1);
    lisp_obj before = g.cons_words[0];
    if (!consp(before)) _exit(2);
    deliver(r);
    if (!eventually([] { return g.handler_calls.load() >= 1; })) _exit(3);
    g.stop = true;
    await_end(r);
    if (g.handler_calls.load() != 1) _exit(4);
    if (g.collections_in_handler.load() != 1 || aw.collections() < collections + 1) _exit(5);
    if (g.record_seen.load() != g.record.load()) _exit(6);  // the leaf's record is the newest
    if (g.c_leaf_seen.load() != w.nil()) _exit(7);
    if (!g.resumed_intact.load()) _exit(8);
    if (!g.raw_kept.load()) _exit(9);
    lisp_obj after = g.cons_words[1];
    if (after == before || !consp(after)) _exit(10);  // the frame's word still names the old copy
    auto* words = reinterpret_cast<uint64_t*>(after - 0x11);
    if (words[0] != make_fixnum(7) || words[1] != make_fixnum(8)) _exit(11);
    _exit(0);
  }
};

TEST_F(LeafCollection, ASafepointRequestCollectsInsideTheLeafFormAndTheFrameFollowsTheMove) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tw::World& w = tw::World::get();
        w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(interrupt_collecting, false));
        run([](threadctl* r) {
          CONTEXT c{};
          if (freeze_for_interrupt(&c) != r) _exit(20);
          if (gotsig_agent(-2, r, &c) != 1) _exit(21);
          release_to_interrupt(&c, r);
        });
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(LeafCollection, AFifthInterruptCollectsInsideTheLeafFormsUrgentErrorAndTheFrameFollowsTheMove) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tw::World& w = tw::World::get();
        w.cell(INTERNAL_ERROR_SYMBOL_CELL) = w.symbol(w.native_relay(urgent_error_collecting, false));
        run([](threadctl*) {
          for (int i = 0; i < 5; ++i) {
            stderr_capture err;
            signal_lisp(2);
            err.take();
          }
          if (!eventually([] { return g.handler_calls.load() >= 1; })) _exit(22);
          if (g.error_code.load() != make_fixnum(IE_URGENT_INTERRUPT)) _exit(23);
        });
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
