// The native-call sequence and the native-callable entry: the gc-state
// moves around a native call that releases the heap and one that keeps it,
// and the hand-over with a collection that holds the thread meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/threads/gc_state.h"
#include "platform/win32.h"
#include "threadctl_offsets.h"
#include "tools/testworld/testworld.h"

using lisp::make_fixnum;

extern "C" {
uint64_t get_frame_descriptor(uint64_t a, uint64_t b);
uint64_t heap_release_error(uint64_t x);
}

namespace {

tw::World& W() { return tw::World::get(); }
std::atomic_ref<uint64_t> gcstate() { return std::atomic_ref<uint64_t>(*gcstate_word(W().thread_block())); }

uint64_t seen_state = 99;
uint64_t seen_clink = 0;

lisp_obj note_state(lisp_obj arg, uint64_t block) {
  seen_state = gcstate().load();
  seen_clink = *reinterpret_cast<uint64_t*>(block + THREAD_BLOCK_CLINK_OFFSET);
  return arg;
}

TEST(NativeCall, ReleasesTheHeapOnlyWhenAsked) {
  struct Case { bool release; uint64_t during; };
  for (Case c : {Case{true, GCSTATE_FOREIGN}, Case{false, GCSTATE_LISPING}}) {
    ASSERT_EQ(gcstate().load(), GCSTATE_FOREIGN) << "outside Lisp the heap is released";
    seen_state = 99;
    lisp_obj r = tw::call1(W().native_relay(note_state, c.release), {make_fixnum(5)});
    EXPECT_EQ(r, make_fixnum(5));
    EXPECT_EQ(seen_state, c.during) << (c.release ? "released" : "kept");
    EXPECT_EQ(gcstate().load(), GCSTATE_FOREIGN) << "the entry gave the heap back";
  }
}

// While the thread runs the released native call, a stand-in controller
// marks it beside_gc; coming back the thread must stop (blocked_by_gc) and
// wait for the release before it runs Lisp again.
lisp_obj hold_for_collection(lisp_obj arg, uint64_t) {
  uint64_t one = GCSTATE_FOREIGN;
  EXPECT_TRUE(gcstate().compare_exchange_strong(one, GCSTATE_BESIDE_GC));
  return arg;
}

TEST(NativeCall, ComingBackDuringACollectionWaitsForTheRelease) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  auto* slot = reinterpret_cast<HANDLE*>(W().thread_block() + THREAD_BLOCK_GCLOCKID_OFFSET);
  *slot = event;
  std::atomic<bool> released{false};
  std::thread controller([&] {
    uint64_t three = GCSTATE_BLOCKED_BY_GC;
    while (!gcstate().compare_exchange_weak(three, GCSTATE_FOREIGN)) {
      three = GCSTATE_BLOCKED_BY_GC;
      SwitchToThread();
    }
    released = true;
    SetEvent(event);
  });
  lisp_obj r = tw::call1(W().native_relay(hold_for_collection, true), {make_fixnum(9)});
  controller.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(r, make_fixnum(9)) << "the native result survives the wait";
  EXPECT_EQ(gcstate().load(), GCSTATE_FOREIGN);
  *slot = nullptr;
  CloseHandle(event);
}

// A thread asked to stop (blocking_gc) that enters native code moves itself
// to beside_gc and tells the controller once.
lisp_obj check_beside(lisp_obj arg, uint64_t) {
  seen_state = gcstate().load();
  uint64_t four = GCSTATE_BESIDE_GC;
  gcstate().compare_exchange_strong(four, GCSTATE_FOREIGN);  // the controller's release
  return arg;
}

TEST(NativeCall, EnteringNativeCodeWhenAskedToStopPostsReadyForGc) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 0xffffff, nullptr);
  ASSERT_NE(semaphore, nullptr);
  ready_for_gc = semaphore;
  gcstate().store(GCSTATE_BLOCKING_GC);  // the entry keeps a held heap as it is
  lisp_obj r = tw::call1(W().native_relay(check_beside, true), {make_fixnum(3)});
  EXPECT_EQ(r, make_fixnum(3));
  EXPECT_EQ(seen_state, GCSTATE_BESIDE_GC);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << "one post";
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT) << "only one";
  EXPECT_EQ(gcstate().load(), GCSTATE_LISPING) << "the entry did not take the heap, so keeps it";
  gcstate().store(GCSTATE_FOREIGN);
  ready_for_gc = nullptr;
  CloseHandle(semaphore);
}

TEST(NativeCallable, CellFunctionsRunWithTheHeapTakenAndGivenBack) {
  lisp_obj identity = W().symbol(W().function(TW_RANGE(tw_identity)));
  W().cell(0x291) = identity;  // frame_descriptor_maker
  W().cell(0x319) = identity;  // heap_release_error_function
  ASSERT_EQ(gcstate().load(), GCSTATE_FOREIGN);
  EXPECT_EQ(get_frame_descriptor(make_fixnum(7), make_fixnum(8)), make_fixnum(7));
  EXPECT_EQ(heap_release_error(make_fixnum(9)), make_fixnum(9));
  EXPECT_EQ(gcstate().load(), GCSTATE_FOREIGN);
}

TEST(GcState, KernelFunctionTransitionsAndLabels) {
  uint64_t record = W().thread_block() + 0x40;
  zyl_thread_synch_foreign_to_lisp(record);
  EXPECT_STREQ(gcstate_label(record), "lisping");
  zyl_thread_synch_lisp_to_foreign(record);
  EXPECT_STREQ(gcstate_label(record), "foreign");
  gcstate().store(7);
  EXPECT_STREQ(gcstate_label(record), "unknown");
  gcstate().store(GCSTATE_FOREIGN);
}

}  // namespace
