// The dormant collector thread pool: started to the wanted count in slots
// 1.., stopped from the top (threads joined, slots reusable), named by
// fprintf_gcthread, and kept apart from the global collector's own workers.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "gcthread_registry.h"
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/gc_thread_pool.h"
#include "tests/kernel/gc/global/graph_model.h"

namespace {

int64_t state(int slot) { return std::atomic_ref<int64_t>(gcthread_registry[slot].state).load(); }

// Waits (bounded) until every running pool thread has reached its wait.
void await_idle() {
  for (int64_t i = 1; i <= gc_pool_running; ++i)
    for (int n = 0; n < 100000 && state(int(i)) != GCTHREAD_IDLE; ++n) std::this_thread::yield();
}

std::string name_of(uint64_t id) {
  char buf[64] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  int r = fprintf_gcthread(id, f);
  std::fclose(f);
  return r ? std::string(buf) : std::string("none");
}

void set_wanted(int64_t n) {
  gc_packet_control_record.wanted_workers = n;
  EXPECT_EQ(start_parallel_gc_task(), 0);
  await_idle();
}

TEST(GcThreadPool, StartsStopsAndRestartsSlotsAndNamesThem) {
  tw::World::get();
  int64_t saved = gc_packet_control_record.wanted_workers;
  struct Case {
    int64_t wanted, running;
  } cases[] = {{3, 3}, {1, 1}, {2, 2}, {40, 15}, {-4, 0}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    set_wanted(c.wanted);
    ASSERT_EQ(gc_pool_running, c.running);
    std::set<uint64_t> ids;
    for (int i = 1; i < GCTHREAD_REGISTRY_SLOTS; ++i) {
      if (i <= c.running) {
        EXPECT_EQ(state(i), GCTHREAD_IDLE) << "slot " << i;
        uint64_t id = gcthread_registry[i].os_thread_id;
        EXPECT_TRUE(ids.insert(id).second) << "slot " << i;
        EXPECT_EQ(name_of(id), "=gc helper thread " + std::to_string(i) + "=");
      } else {
        EXPECT_LE(state(i), GCTHREAD_CREATED) << "slot " << i;
        EXPECT_EQ(gcthread_registry[i].thread_handle, nullptr);
      }
    }
  }
  EXPECT_EQ(name_of(0x7fffffff), "none");
  set_wanted(0);
  gc_packet_control_record.wanted_workers = saved;
}

// The collector's workers and the pool count themselves apart: stopping the
// workers waits only for workers, and the pool's threads are untouched.
TEST(GcThreadPool, KeepsApartFromTheCollectorsWorkers) {
  tw::World::get();
  int64_t saved = gc_packet_control_record.wanted_workers;
  gc_packet_control_record.wanted_workers = 2;
  ggt::global_collect();
  int64_t workers = std::atomic_ref<int64_t>(gc_packet_control_record.running_workers).load();
  set_wanted(3);
  EXPECT_EQ(std::atomic_ref<int64_t>(gc_packet_control_record.running_workers).load(), workers);
  rs_stop_gc_threads();
  EXPECT_EQ(std::atomic_ref<int64_t>(gc_packet_control_record.running_workers).load(), 0);
  EXPECT_EQ(gc_pool_running, 3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(state(i), GCTHREAD_IDLE);
  ggt::global_collect();
  set_wanted(0);
  EXPECT_EQ(gc_pool_running, 0);
  gc_packet_control_record.wanted_workers = saved;
}

}  // namespace
