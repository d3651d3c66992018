// Many threads logging at once: every claim gets its own sequence number and
// every slot of the ring holds an event whose number maps to that slot.
#include <thread>
#include <vector>

#include "event_log_fixture.h"

TEST_F(EventLog, EightThreadsClaimDistinctSequenceNumbers) {
  constexpr int kThreads = 8;
  constexpr uint64_t kEach = 100000;
  mp_logging = 0x40000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (uint64_t i = 0; i < kEach; ++i) mp_log_event(13107, (uint64_t(t) << 32) | i);
    });
  for (auto& t : threads) t.join();
  mp_logging = 0;
  EXPECT_EQ(mplog_sequence, kThreads * kEach);
  // A slot may keep an older event when its writer was overtaken, but never
  // one claimed for another slot, and no sequence number twice.
  for (uint64_t i = 0; i < kMpLogSize; ++i) {
    EXPECT_EQ(zyl_mplog[i].sequence & (kMpLogSize - 1), i);
    EXPECT_LT(zyl_mplog[i].sequence, kThreads * kEach);
    EXPECT_EQ(zyl_mplog[i].code, 13107u);
    EXPECT_LT(zyl_mplog[i].argument >> 32, uint64_t(kThreads));
    EXPECT_LT(zyl_mplog[i].argument & 0xffffffff, kEach);
  }
  EXPECT_GE(zyl_mplog_last_entry, zyl_mplog);
  EXPECT_LT(zyl_mplog_last_entry, zyl_mplog + kMpLogSize);
}
