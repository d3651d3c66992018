// Thread operation 35 asleep on a child's pipe while another thread runs a
// moving collection: the sleeper has released the heap, so the collection
// runs meanwhile and moves what the sleeper's Lisp frame and its record's
// watch list hold; the child's write then wakes it, and its frame and
// record name the new copies.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "../descriptors/descriptor_table.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/os/child_processes.h"
#include "lisp_waits.h"
#include "threadctl.h"
#include "threadctl_offsets.h"
#include "tools/testworld/alloc_world.h"

extern "C" {
extern const uint8_t tw_keep_across[], tw_keep_across_end[];
}

namespace {

using lisp::consp;
using lisp::fixnum_value;
using lisp::make_fixnum;

constexpr unsigned kThreadOperation = 213;

lisp_obj car_of(lisp_obj cons) { return reinterpret_cast<uint64_t*>(cons - 0x11)[0]; }
lisp_obj cdr_of(lisp_obj cons) { return reinterpret_cast<uint64_t*>(cons - 0x11)[1]; }

TEST(WaitCollection, ThreadSelectOnAChildsPipeWakesAfterAnotherThreadMovedItsObjects) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  const lisp_obj nil = w.nil();
  aw.set_budget_cap(0);
  descriptor_table table;
  uint64_t block = w.thread_block();
  threadctl* r = threadctl_from_block(block);
  lisp_wait_hooks hooks(r);

  run_child_result child;
  ASSERT_EQ(run_child("cat", 3, false, kSpecPipe, kSpecPipe, kSpecNone, nullptr, 0, nullptr, &child), 0);
  const int in = child.pipes[0], out = child.pipes[1];

  // The watch list in new space, held only by the record.
  lisp_obj list = tw::call(w.entry_relay(0), {make_fixnum(out), nil}).values[0];
  ASSERT_TRUE(consp(list));
  ASSERT_GE(list, GsNewFence);
  r->watch_objects = list;

  uint64_t kept[2] = {0, 0};  // tw_keep_across: its cons before and after the wait
  lisp_obj f = w.function(TW_RANGE(tw_keep_across),
                          {nil, w.entry_relay(kThreadOperation), make_fixnum(int64_t(reinterpret_cast<uintptr_t>(kept))),
                           nil, make_fixnum(35), nil});
  const uint64_t collections = aw.collections();
  std::atomic<bool> returned{false};
  std::atomic<bool> collected_while_asleep{false};
  std::thread collector([&] {
    auto state = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + THREAD_BLOCK_GCSTATE_OFFSET));
    auto run_state = std::atomic_ref<int64_t>(r->run_state);
    while ((state.load() != GCSTATE_FOREIGN || run_state.load() != RUN_STATE_IO_WAIT) && !returned.load())
      std::this_thread::yield();
    if (returned.load()) return;
    uint64_t b = aw.attach_thread();
    aw.collect_with_others_parked();
    aw.detach_thread(b);
    collected_while_asleep = run_state.load() == RUN_STATE_IO_WAIT;
    int error = 0;
    EXPECT_EQ(win_write(in, "ping\n", 5, &error), 5);
  });
  tw::call(f, {});
  returned = true;
  collector.join();

  ASSERT_TRUE(collected_while_asleep.load()) << "the sleeper woke before the collection";
  EXPECT_EQ(aw.collections(), collections + 1);
  EXPECT_EQ(r->wait_kind, 2);
  ASSERT_TRUE(consp(kept[0]));
  ASSERT_TRUE(consp(kept[1]));
  EXPECT_NE(kept[1], kept[0]) << "the frame's word names the vacated copy";
  EXPECT_EQ(car_of(kept[1]), make_fixnum(7));
  EXPECT_EQ(cdr_of(kept[1]), make_fixnum(8));
  lisp_obj watched = r->watch_objects;
  ASSERT_TRUE(consp(watched));
  EXPECT_NE(watched, list) << "the record's watch list was not updated";
  EXPECT_EQ(car_of(watched), make_fixnum(out));
  EXPECT_EQ(cdr_of(watched), nil);

  int error = 0;
  EXPECT_EQ(win_no_hang(out, &error, 1), 1);
  char buf[16];
  EXPECT_EQ(win_read(out, buf, sizeof buf, &error), 5);
  EXPECT_EQ(std::string(buf, 5), "ping\n");
  r->watch_objects = nil;
  win_close(in, nullptr);
  win_close(out, nullptr);
  int64_t code = 0, pid = 0;
  child_wait(child.pid_or_code, false, &code, &pid);
  EXPECT_EQ(code, 0);
}

}  // namespace
