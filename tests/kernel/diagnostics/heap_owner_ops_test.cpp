// The dormant single heap-owner operations: the heap freeze count and its
// pending thaw, the heap owner's handle, the choice of a thread to sample
// (suspended until finished), and the two error printers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "tests/kernel/threads/stop/stop_fixture.h"
#include "kernel/diagnostics/heap_owner_ops.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"
#include "tools/testworld/stderr_capture.h"

using namespace stw;

namespace {

class HeapOwnerOps : public ::testing::Test {
 protected:
  void SetUp() override { setup_process_registry(); }
};

// Captures what is written to descriptor 2 meanwhile.
std::string stderr_of(void (*fn)()) {
  tw::stderr_capture capture;
  fn();
  return capture.take();
}

TEST_F(HeapOwnerOps, FreezesCountAndTheLastThawOpensTheWaitingLock) {
  // An auto-reset event, unset at first: the waits with timeout 0 only poll it, and the one that
  // succeeds also resets it.
  HANDLE waiting = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(freeze_zyl_heap(), 1);
  ASSERT_EQ(freeze_zyl_heap(), 2);
  zyl_thread_control.pending_thaw = int64_t(reinterpret_cast<uint64_t>(waiting));
  EXPECT_EQ(thaw_zyl_heap(), 1);
  EXPECT_EQ(WaitForSingleObject(waiting, 0), WAIT_TIMEOUT) << "still frozen";
  // The count falls from 1 to 0 here, which sets the event whose handle pending_thaw holds as an
  // integer and clears that field; closing the handle is left to the test.
  EXPECT_EQ(thaw_zyl_heap(), 0);
  EXPECT_EQ(WaitForSingleObject(waiting, 0), WAIT_OBJECT_0);
  EXPECT_EQ(zyl_thread_control.pending_thaw, 0);
  EXPECT_EQ(thaw_zyl_heap(), 0) << "never below zero";
  CloseHandle(waiting);
}

TEST_F(HeapOwnerOps, TheOwnersHandleOrNone) {
  threadctl* owner = zyl_thread_control.table[zyl_thread_control.heap_owner_index];
  // With a null handle the next comparison would pass even if heap_owner_handle found no owner.
  ASSERT_NE(owner->thread_handle, nullptr);
  EXPECT_EQ(heap_owner_handle(), owner->thread_handle);
  int64_t saved = zyl_thread_control.heap_owner_index;
  zyl_thread_control.heap_owner_index = -1;
  EXPECT_EQ(heap_owner_handle(), nullptr);
  zyl_thread_control.heap_owner_index = saved;
  EXPECT_EQ(zyl_heap_grabbed(), 0);
  set_thread_int_register();
}

TEST_F(HeapOwnerOps, ErrorPrintersSayWhatFailedAndReturnMinusOne) {
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(symerror("kernel.so", "no symbol table"), -1); }),
            "Warning: while extracting symbols from kernel.so: no symbol table\n");
  EXPECT_EQ(stderr_of([] {
              // perror1 takes its reason from errno, so errno is set right before the call, inside
              // the capture.
              errno = ENOENT;
              EXPECT_EQ(perror1("opening"), -1);
            }),
            "opening: " + std::string(strerror(ENOENT)) + "\n");
}

// A registered thread spinning outside the caller: chosen (the owner is the
// caller itself), held suspended until finished, then running again.
TEST_F(HeapOwnerOps, AThreadToProfileStaysSuspendedUntilFinished) {
  std::atomic<uint64_t> spins{0};
  std::atomic<bool> stop{false}, ready{false};
  std::atomic<threadctl*> record{nullptr};
  std::thread busy([&] {
    mutator t;
    t.enter();
    HANDLE self = nullptr;
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it; the duplicate is
    // a real handle that still names this thread when another one uses it.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    t.r->thread_handle = self;
    record.store(t.r);
    // Stored after record, so whoever sees ready set also finds the record.
    ready.store(true);
    t.native([&] {
      while (!stop.load()) spins.fetch_add(1);
    });
    // Cleared before the close, so that the record does not keep a closed handle.
    t.r->thread_handle = nullptr;
    CloseHandle(self);
    t.leave();
  });
  ASSERT_TRUE(eventually([&] { return ready.load() && spins.load() > 1000; }));
  int32_t depth = zyl_thread_control.freeze_depth;
  EXPECT_EQ(thread_to_profile(1, int64_t(1) << 50), nullptr) << "no thread used that much time";
  threadctl* chosen = thread_to_profile(3, 0);
  ASSERT_EQ(chosen, record.load());
  // One above the depth read before both calls, so the call that chose no thread left no freeze
  // behind.
  EXPECT_EQ(zyl_thread_control.freeze_depth, depth + 1);
  uint64_t frozen = spins.load();
  Sleep(20);
  EXPECT_EQ(spins.load(), frozen) << "suspended";
  finish_thread_to_profile(chosen);
  EXPECT_EQ(zyl_thread_control.freeze_depth, depth);
  EXPECT_TRUE(eventually([&] { return spins.load() > frozen; })) << "resumed";
  // Comes after the resume, since a suspended thread could not see the flag and join would never
  // return; the join in turn keeps the atomics alive for as long as the thread uses them.
  stop.store(true);
  busy.join();
}

}  // namespace
