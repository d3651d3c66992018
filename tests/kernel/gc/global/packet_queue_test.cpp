// The collector's packet queue between threads: producers putting packets
// while consumers sleep in the blocking get, and the pending count of tasks
// that queue tasks. Every packet is taken exactly once, no consumer sleeps
// on a queued packet, the done semaphore is posted once, and no packet is
// left in use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/gc/global/gc_packets.h"
#include "tools/testworld/testworld.h"

namespace {

gc_packet_control& C = gc_packet_control_record;
constexpr uint64_t kStop = 0x5707;  // a consumer's own end marker

// The queue is the test's alone: no collector worker runs or is started.
struct OwnQueue {
  OwnQueue() : wanted(C.wanted_workers) {
    tw::World::get();
    ggc_init_rsgc();
    C.wanted_workers = 0;
    EXPECT_EQ(std::atomic_ref<int64_t>(C.running_workers).load(), 0);
  }
  ~OwnQueue() { C.wanted_workers = wanted; }
  int64_t wanted;
};

// Producers put numbered packets in bursts with pauses, so that consumers
// fall asleep between bursts and must be woken.
TEST(PacketQueue, SleepingConsumersTakeEveryPacketOnce) {
  OwnQueue own;
  constexpr int kProducers = 4, kConsumers = 4, kEach = 400;
  const uint64_t free_before = ggc_free_packet_count();
  const int64_t in_use = rsgc_monitor[4];
  std::vector<std::atomic<int>> seen(kProducers * kEach);
  std::vector<std::thread> consumers, producers;
  for (int i = 0; i < kConsumers; ++i)
    consumers.emplace_back([&] {
      for (;;) {
        ggc_packet* p = packet_control_get(&C);
        if (p->code == kStop) return ggc_release_scan_packet(p);
        seen[p->word2].fetch_add(1);
        ggc_release_scan_packet(p);
      }
    });
  for (int i = 0; i < kProducers; ++i)
    producers.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        ggc_packet* p;
        while ((p = ggc_allocate_scan_packet()) == nullptr) std::this_thread::yield();
        p->code = kTaskScan;
        p->word2 = uint64_t(i * kEach + k);
        packet_control_put(&C, p);
        if (k % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  for (auto& t : producers) t.join();
  for (int i = 0; i < kConsumers; ++i) {
    ggc_packet* p;
    while ((p = ggc_allocate_scan_packet()) == nullptr) std::this_thread::yield();
    p->code = kStop;
    packet_control_put(&C, p);
  }
  for (auto& t : consumers) t.join();
  for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k].load(), 1) << "packet " << k;
  EXPECT_EQ(std::atomic_ref<uint64_t>(C.items).load(), 0u);
  EXPECT_EQ(C.head == 0 || packet_control_try_get(&C) == nullptr, true);
  EXPECT_GE(ggc_free_packet_count(), free_before);  // segments may have been added
  EXPECT_EQ(rsgc_monitor[4], in_use);
}

// Tasks that queue further tasks, served by several threads: the phase's
// done semaphore is posted exactly once, after the last task, and no stale
// post is left for the next phase.
TEST(PacketQueue, TasksQueueingTasksEndThePhaseOnce) {
  OwnQueue own;
  constexpr int kServers = 6, kDepth = 9;  // a binary tree of 2^10 - 1 tasks
  std::atomic<int> done_tasks{0};
  const int64_t in_use = rsgc_monitor[4];
  for (int phase = 0; phase < 3; ++phase) {
    done_tasks = 0;
    ggc_begin_tasks();  // counts the coordinator's own task
    auto spawn = [](uint64_t depth) {
      ggc_packet* p;
      while ((p = ggc_allocate_scan_packet()) == nullptr) std::this_thread::yield();
      p->code = kTaskScan;
      p->word2 = depth;
      add_worker_task(p);
    };
    std::vector<std::thread> servers;
    for (int i = 0; i < kServers; ++i)
      servers.emplace_back([&] {
        for (;;) {
          ggc_packet* p = packet_control_get(&C);
          uint64_t depth = p->word2;
          bool stop = p->code == kStop;
          ggc_release_scan_packet(p);
          if (stop) return;
          if (depth < kDepth) {
            spawn(depth + 1);
            spawn(depth + 1);
          }
          done_tasks.fetch_add(1);
          finish_worker_task();
        }
      });
    spawn(0);
    finish_worker_task();  // the coordinator's own
    wait_for_tasks_complete();
    EXPECT_EQ(done_tasks.load(), (1 << (kDepth + 1)) - 1);
    EXPECT_EQ(std::atomic_ref<int64_t>(C.pending).load(), 0);
    EXPECT_EQ(std::atomic_ref<int64_t>(C.done_posts).load(), 0);
    for (int i = 0; i < kServers; ++i) {
      ggc_packet* p = ggc_allocate_scan_packet();
      ASSERT_NE(p, nullptr);
      p->code = kStop;
      packet_control_put(&C, p);
    }
    for (auto& t : servers) t.join();
  }
  EXPECT_EQ(rsgc_monitor[4], in_use);
}

}  // namespace
