// Reservation of the two heaps at their preferred addresses, the fallbacks
// when something is in the way, and the ordering rule between them.
#include <gtest/gtest.h>

#include "../message_capture.h"
#include "kernel/startup/heaps.h"
#include "platform/win32_memory.h"
#include "virtual_alloc_counter.h"

namespace {

constexpr uint64_t kLisp = default_lisp_heap_start;
constexpr uint64_t kLispSize = default_lisp_heap_size;
constexpr uint64_t kZyl = default_zylmalloc_heap_start;
constexpr uint64_t kZylSize = default_zylmalloc_heap_size;
constexpr uint64_t kChunk = 0x10000;

// Something else's reservation, released at the end of the test.
struct Blocker {
  // The pointer is null when the host refuses the range, so a test checks it before relying on the
  // blocker.
  explicit Blocker(uint64_t address, uint64_t size = kChunk)
      : at(VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_RESERVE, PAGE_NOACCESS)) {}
  ~Blocker() {
    if (at) VirtualFree(at, 0, MEM_RELEASE);
  }
  void* at;
};

class HeapReserve : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(ZYL_SANITIZE_address)
    GTEST_SKIP() << "AddressSanitizer's shadow memory covers the heaps' preferred addresses";
#elif defined(ZYL_SANITIZE_thread)
    GTEST_SKIP() << "the zylmalloc heap's preferred address is outside ThreadSanitizer's "
                    "application memory";
#endif
    // Were a preferred range already taken, the heaps would fall back for a reason the test did
    // not set up. Failing here keeps the test body from running.
    ASSERT_TRUE(ok_to_map(kLisp, kLisp + kLispSize)) << "preferred Lisp range is not free";
    ASSERT_TRUE(ok_to_map(kZyl, kZyl + kZylSize)) << "preferred zylmalloc range is not free";
  }
  // Also runs after a skipped or failed SetUp and after the test that has freed the heaps itself,
  // so free_heaps has to accept heaps that are not reserved.
  void TearDown() override { free_heaps(0); }
  MessageCapture messages;
};

TEST_F(HeapReserve, PreferredAddressesAreTakenWhenFree) {
  // Zeros ask for the default addresses and sizes.
  ASSERT_EQ(setup_heaps(0, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(zylmalloc_heap.start, kZyl);
  EXPECT_EQ(zylmalloc_heap.reserved_end, kZyl + kZylSize);
  EXPECT_EQ(lisp_heap.start, kLisp);
  EXPECT_EQ(lisp_heap.reserved_end, kLisp + kLispSize);
  EXPECT_EQ(lisp_heap.desired_end, lisp_heap.reserved_end);
  for (heap_descriptor* heap : {&lisp_heap, &zylmalloc_heap}) {
    EXPECT_EQ(heap->brk, heap->start);
    EXPECT_EQ(heap->committed_end, heap->start);
  }
  EXPECT_EQ(messages.str(), "");
  EXPECT_FALSE(ok_to_map(kLisp, kLisp + kChunk));
}

TEST_F(HeapReserve, TakenLispRangeMovesTheHeapBelowTheZylmallocHeap) {
  // The blocker sits 16 MB into the 240 MB Lisp range. With 0 as the fifth argument of setup_heaps
  // the heap moves as a whole; with 64 MB there, as in the scaling test below, it keeps its start
  // and gets a shorter reservation.
  Blocker blocker(kLisp + 0x1000000);
  ASSERT_NE(blocker.at, nullptr);
  ASSERT_EQ(setup_heaps(0, 0, 0, 0, 0, 0), 1);
  EXPECT_NE(lisp_heap.start, kLisp);
  EXPECT_LE(lisp_heap.reserved_end, zylmalloc_heap.start);
  EXPECT_GE(lisp_heap.reserved_end - lisp_heap.start, kLispSize);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "Unable to reserve 0x%llx for the lisp heap,\n using 0x%llx instead\n",
                static_cast<unsigned long long>(kLisp),
                static_cast<unsigned long long>(lisp_heap.start));
  EXPECT_EQ(messages.str(), expected);
}

TEST_F(HeapReserve, TakenZylmallocRangeStillLeavesItAboveTheLispHeap) {
  Blocker blocker(kZyl);
  ASSERT_NE(blocker.at, nullptr);
  ASSERT_EQ(setup_heaps(0, 0, 0, 0, 0, 0), 1);
  EXPECT_NE(zylmalloc_heap.start, kZyl);
  EXPECT_GT(zylmalloc_heap.start, lisp_heap.start);
  EXPECT_EQ(lisp_heap.start, kLisp);
  // Only the start of the message is matched, as the replacement address is not known beforehand.
  EXPECT_NE(messages.str().find("Unable to reserve 0x8000000000 for the zylmalloc heap,\n using 0x"),
            std::string::npos)
      << messages.str();
}

TEST_F(HeapReserve, PartlyTakenRangeScalesBackAndGrowsInPlaceOnceFree) {
  // Held by pointer so that the blocker can be released halfway through the test.
  auto blocker = std::make_unique<Blocker>(kLisp + 0x8000000);
  ASSERT_NE(blocker->at, nullptr);
  ASSERT_EQ(setup_heaps(0, 0, 0, 0, 0x4000000, 0), 1);
  EXPECT_EQ(lisp_heap.start, kLisp);
  // The reservation ends right at the blocker, 128 MB in, while desired_end keeps the full 240 MB.
  EXPECT_EQ(lisp_heap.reserved_end, kLisp + 0x8000000);
  EXPECT_EQ(lisp_heap.desired_end, kLisp + kLispSize);
  EXPECT_EQ(messages.str(),
            "Temporarily scaling back lisp reserved region from 251658240 to\n134217728 bytes. "
            "Scaling back is normal and is typically not a matter\nfor concern.  This message is "
            "printed for record only.\n");

  // Growth past the reservation cannot go through the blocker, and a failed
  // growth changes nothing.
  ASSERT_EQ(heap_gssbrk(0x8000000 - 0x1000), kLisp);
  heap_descriptor before = lisp_heap;
  // The break is 4 KB below the reserved end, so 128 KB more would reach 124 KB past it, into the
  // blocker.
  EXPECT_EQ(heap_gssbrk(0x20000), ~0ull);
  EXPECT_EQ(GsSbrkFailCode, 2);
  EXPECT_EQ(lisp_heap.brk, before.brk);
  EXPECT_EQ(lisp_heap.committed_end, before.committed_end);
  EXPECT_EQ(lisp_heap.reserved_end, before.reserved_end);

  // With the blocker gone the reservation is extended in place.
  blocker.reset();
  // The same request now returns the break that the failed attempt left in place, so the new block
  // straddles the old end of the reservation.
  EXPECT_EQ(heap_gssbrk(0x20000), before.brk);
  EXPECT_GT(lisp_heap.reserved_end, before.reserved_end);
  EXPECT_GE(lisp_heap.committed_end, before.brk + 0x20000);
  auto* last = reinterpret_cast<volatile char*>(lisp_heap.brk - 1);
  *last = 7;  // committed and writable across both reservations
  EXPECT_EQ(*last, 7);
}

// Sizes above 4 GB used to be printed with 32-bit formats.
TEST_F(HeapReserve, ScalingBackReportsSizesAbove4GBWhole) {
  Blocker blocker(kLisp + 0x100000000);
  ASSERT_NE(blocker.at, nullptr);
  // SetUp checked only the first 240 MB, but the expected size needs all 4 GB before the blocker
  // to be free.
  ASSERT_TRUE(ok_to_map(kLisp, kLisp + 0x100000000));
  ASSERT_EQ(setup_heaps(0, 0x140000000, 0, 0, 0x40000000, 0), 1);
  EXPECT_EQ(lisp_heap.reserved_end, kLisp + 0x100000000);
  // Searching backwards from position 0 tests for a prefix. The sizes are 5 GB and 4 GB; cut to 32
  // bits, the second would read 0.
  EXPECT_EQ(messages.str().rfind("Temporarily scaling back lisp reserved region from 5368709120 "
                                 "to\n4294967296 bytes.", 0),
            0u)
      << messages.str();
}

TEST_F(HeapReserve, ZylmallocHeapBelowTheLispHeapFails) {
  EXPECT_EQ(setup_heaps(0x300000000, 0x1000000, 0x100000000, 0x1000000, 0, 0), 0);
  EXPECT_EQ(messages.str(), "Zylmalloc heap (0x100000000) must be above lisp heap (0x300000000)\n");
}

TEST_F(HeapReserve, ScaleReserveNeverGoesBelowOneChunk) {
  // A missing size of 1 MB or less has no size to try.
  EXPECT_EQ(scale_reserve(kLisp, 0x100000), 0u);
  // A result of 0 must leave nothing reserved.
  EXPECT_TRUE(ok_to_map(kLisp, kLisp + 0x100000));
  // The blocker stands 3 MB in, so of the 8 MB asked for below only 0x300000 bytes can be had.
  Blocker blocker(kLisp + 0x300000);
  uint64_t got = scale_reserve(kLisp, 0x800000);
  EXPECT_EQ(got, 0x300000u);
  // This reservation was made outside setup_heaps, so the test releases it itself.
  VirtualFree(reinterpret_cast<void*>(kLisp), 0, MEM_RELEASE);
}

TEST_F(HeapReserve, FreeHeapsReleasesBothReservations) {
  ASSERT_EQ(setup_heaps(0, 0, 0, 0, 0, 0), 1);
  // Grows the Lisp heap by 192 KB first, so that the release has to cover committed memory as well
  // as reserved.
  ASSERT_NE(heap_gssbrk(0x30000), ~0ull);
  free_heaps(0);
  EXPECT_TRUE(ok_to_map(kLisp, kLisp + kLispSize));
  EXPECT_TRUE(ok_to_map(kZyl, kZyl + kZylSize));
}

}  // namespace
