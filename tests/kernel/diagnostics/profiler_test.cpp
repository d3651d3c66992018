// The profiler's control and the space profile end to end: a code vector
// conses on a test-world thread with the page hook installed, and the
// sample file, read by the independent reader, names that function.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/diagnostics/profiler.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "lisp_object.h"
#include "platform/win32_threads.h"
#include "threadctl.h"
#include "sample_listing.h"
#include "tools/testworld/alloc_world.h"

extern "C" {
extern const uint8_t tw_build_list[], tw_build_list_end[];
}

using namespace lisp;

namespace {

class Profiler : public ::testing::Test {
 protected:
  void SetUp() override {
    aw_ = &tw::AllocWorld::get();
    path_ = testing::TempDir() + "profile_" + std::to_string(getpid());
  }
  void TearDown() override {
    stop_profiler();
    std::remove(path_.c_str());
  }
  std::vector<uint8_t> file() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  tw::AllocWorld* aw_ = nullptr;
  std::string path_;
};

constexpr int64_t kRefused = 0xffffffff;

TEST_F(Profiler, StartAndStopProfiler) {
  EXPECT_EQ(start_profiler(4, 100, 10, 0, path_.c_str(), nullptr, 1), kRefused);
  EXPECT_EQ(start_profiler(0, 100, 10, 0, path_.c_str(), nullptr, 1), kRefused);
  EXPECT_EQ(start_profiler(1, 100, 10, 0x1000, "/nonexistent-dir/samples", nullptr, 1), kRefused);
  EXPECT_EQ(start_profiler(1, 100, 10, 0x1000, path_.c_str(), nullptr, 1), 10);
  EXPECT_EQ(profiler_timer_interval_microseconds, 10000);
  EXPECT_EQ(start_return_addr, 0x1000u + 30);
  EXPECT_EQ(running_profiler_type, 1);
  // A second start while a profile is open keeps the first one's file.
  EXPECT_EQ(start_profiler(2, 100, 10, 0, path_.c_str(), nullptr, 1), kRefused);
  EXPECT_EQ(running_profiler_type, 1);
  EXPECT_EQ(stop_profiler(), 0);
  EXPECT_EQ(running_profiler_type, 0);
  EXPECT_EQ(profiler_info.fd, -1);
}

TEST_F(Profiler, RefusedPcsAreThePlatformsAndTheVdso) {
  start_profiler(3, 100, 1, 0, path_.c_str(), nullptr, 1);
  CONTEXT c{};
  c.Rip = reinterpret_cast<uint64_t>(&SuspendThread) + 4;
  EXPECT_EQ(ok_addr_to_profile(&c), 0);
  c.Rip = 0x78000000;  // no longer refused: the kernel may lie there
  EXPECT_EQ(ok_addr_to_profile(&c), 1);
  c.Rip = reinterpret_cast<uint64_t>(tw_build_list);
  EXPECT_EQ(ok_addr_to_profile(&c), 1);
  stop_profiler();
}

TEST_F(Profiler, SpaceProfileNamesTheConsingFunction) {
  tw::World& w = aw_->world();
  lisp_obj f = w.function(TW_RANGE(tw_build_list));
  object_words(f)[2] = uint64_t(0x5eed1234) << 32;  // its hash code
  // It runs from its code vector in the heap, as compiled code does.
  object_words(f)[1] = object_start(object_words(f)[4]) + 16;
  uint64_t tb = w.thread_block();
  threadctl* me = threadctl_from_block(tb);
  ASSERT_EQ(start_profiler(2, 1000000, 1, 0, path_.c_str(), nullptr, 1), 1);
  ASSERT_EQ(start_sampling(), 0);
  // Profile data records are numbered in the order the process makes them:
  // this thread's is the next (0 when the case runs first in the process).
  const unsigned number = profiler_next_thread_index;
  maybe_start_sampling_thread(thread_object_of(me));
  ASSERT_NE(thread_profile_data(thread_object_of(me)), 0u);
  ASSERT_EQ(profiler_next_thread_index, number + 1);
  const std::string thread_n = "thread " + std::to_string(number) + " ";
  EXPECT_EQ(pageallochook, &space_record_stack);
  tw::root_cell keep(tw::call1(f, {make_fixnum(40000)}));
  stop_sampling();
  EXPECT_EQ(pageallochook, nullptr);
  // The world's thread is on no registry list: it leaves the profile as an
  // exiting thread does, flushing its block.
  destroy_thread_profile_data(thread_object_of(me));
  EXPECT_EQ(thread_profile_data(thread_object_of(me)), 0u);
  int64_t samples = stop_profiler();
  // 40000 conses take at least 40000 / 511 new cons pages.
  EXPECT_GE(samples, 40000 / 512);

  sample_file::failure why;
  bool ok = false;
  std::string listing = diag_test::sample_listing(file(), &why, &ok);
  ASSERT_TRUE(ok) << why.byte << ": " << why.reason;
  // Each sample: the allocator's frame (a raw pc in the runtime), the
  // consing function identified by its hash code with the offset of its
  // call, and the frames of the world's entry. Fewer than 5 frames: kind 0xff.
  size_t first = listing.find(thread_n + "kind 255 depth 4:\n  1:-:");
  ASSERT_EQ(first, 0u) << listing.substr(0, 400);
  EXPECT_NE(listing.find("\n  82:5eed1234:", first), std::string::npos) << listing.substr(0, 400);
  size_t n = 0;
  for (size_t at = 0; (at = listing.find(thread_n, at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(int64_t(n), samples);
}

}  // namespace
