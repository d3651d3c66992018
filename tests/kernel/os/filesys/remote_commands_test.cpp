// Remote commands: producers on plain threads, the Lisp side taking them
// from a code vector (the objects are made on the Lisp heap), the host's
// empty-queue event and the wake-up once Lisp has asked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../descriptors/descriptor_table.h"
#include "kernel/startup/host_entries.h"
#include "platform/win32_messages.h"
#include "tools/testworld/testworld.h"

extern "C" {
// The count selects the meaning of data: 0 is a C string, 1 is the data word itself, and 2 to 20
// is an array of that many words. Returns 1 when queued and 0 when refused, as for a negative
// count, more than 20, or a null pointer with count 0 or 5.
int remote_command(int count, void* data);
lisp_obj sy_get_next_remote_command(void);
int check_pending_remote_command(void);
}

namespace {

using lisp::fixnum_value;
using lisp::make_fixnum;

lisp_obj take(lisp_obj, uint64_t) { return sy_get_next_remote_command(); }

class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &tw::World::get();
    take_ = w_->native_relay(take, false);
    // The queue outlives a single test, so leftovers are taken out first; otherwise the order and
    // emptiness checks would see another test's commands.
    while (next() != w_->nil()) {
    }
  }
  lisp_obj next() { return tw::call1(take_, {w_->nil()}); }
  static uint8_t type_of(lisp_obj v) { return lisp::header_type(lisp::object_words(v)[0]); }
  // The second word holds the length shifted left by three, so 3 elements are stored as 24.
  static uint64_t length_of(lisp_obj v) { return lisp::object_words(v)[1] >> 3; }
  // The tagged reference lies 2 bytes past the first data element.
  static const uint64_t* words_of(lisp_obj v) { return reinterpret_cast<const uint64_t*>(v - 2); }

  tw::World* w_ = nullptr;
  lisp_obj take_ = 0;
  descriptor_table table_;
};

TEST_F(RemoteCommands, FifoAcrossProducers) {
  constexpr int kProducers = 4, kEach = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p] {
      for (int i = 0; i < kEach; ++i) {
        // This array is gone after each turn, yet Lisp reads the values only after the join, so
        // the command has to hold a copy.
        uint64_t words[3] = {uint64_t(p), uint64_t(i), 0xfeedull};
        ASSERT_EQ(remote_command(3, words), 1);
      }
    });
  for (auto& t : producers) t.join();
  EXPECT_EQ(check_pending_remote_command(), 1);
  int seen[kProducers] = {};
  for (int k = 0; k < kProducers * kEach; ++k) {
    lisp_obj v = next();
    ASSERT_NE(v, w_->nil()) << k;
    ASSERT_EQ(type_of(v), 0xf0);
    ASSERT_EQ(length_of(v), 3u);
    const uint64_t* w = words_of(v);
    ASSERT_LT(w[0], uint64_t(kProducers));
    // Producers may interleave freely; only the order within one producer is fixed, so each has
    // its own counter.
    EXPECT_EQ(w[1], uint64_t(seen[w[0]]++)) << "each producer's commands in order";
    EXPECT_EQ(w[2], 0xfeedull);
  }
  EXPECT_EQ(next(), w_->nil());
  EXPECT_EQ(check_pending_remote_command(), 0);
}

TEST_F(RemoteCommands, KindsAndRefusals) {
  char text[] = "(print 'hello)";
  ASSERT_EQ(remote_command(0, text), 1);
  // An arbitrary number, not a valid address: with count 1 it must never be dereferenced.
  ASSERT_EQ(remote_command(1, reinterpret_cast<void*>(0x1234567890ull)), 1);
  uint64_t twenty[20];
  for (int i = 0; i < 20; ++i) twenty[i] = uint64_t(i * i);
  ASSERT_EQ(remote_command(20, twenty), 1);
  // Refusals sit between the accepted commands and the fetches, so anything wrongly queued would
  // show up after the third object.
  struct refusal {
    int count;
    void* data;
  } refused[] = {{21, twenty}, {-1, twenty}, {0, nullptr}, {5, nullptr}};
  for (const refusal& r : refused) EXPECT_EQ(remote_command(r.count, r.data), 0) << r.count;

  lisp_obj s = next();
  ASSERT_EQ(type_of(s), 0x7d);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s - 2), length_of(s)), text);
  lisp_obj one = next();
  ASSERT_EQ(type_of(one), 0xf0);
  ASSERT_EQ(length_of(one), 1u) << "count 1 is the data word itself";
  EXPECT_EQ(words_of(one)[0], 0x1234567890ull);
  lisp_obj many = next();
  ASSERT_EQ(length_of(many), 20u);
  EXPECT_EQ(std::memcmp(words_of(many), twenty, sizeof twenty), 0);
  EXPECT_EQ(next(), w_->nil()) << "nothing refused was queued";
}

// The empty queue tells the host; after Lisp's first fetch each new command
// wakes the Lisp thread with WM_USER.
TEST_F(RemoteCommands, HostEventAndWakeUp) {
  // Manual reset and initially clear, so the wait below does not consume the signal.
  HANDLE host = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  remote_command_event(host);
  EXPECT_EQ(next(), w_->nil());
  EXPECT_EQ(WaitForSingleObject(host, 0), WAIT_OBJECT_0) << "an empty queue sets the host's event";
  std::atomic<DWORD> lisp_thread{0};
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before the id is published
    lisp_thread = GetCurrentThreadId();
    while (GetMessageA(&m, nullptr, 0, 0) > 0)
      if (m.message == WM_USER) break;
    woke = true;
  });
  while (lisp_thread == 0) std::this_thread::yield();
  // Replaces the recorded thread with the waiter, so the wake-up message goes there and not to the
  // thread running the test.
  redir->lisp_thread_id = lisp_thread;
  char text[] = "wake";
  ASSERT_EQ(remote_command(0, text), 1);
  waiter.join();
  EXPECT_TRUE(woke);
  // The waiter has ended, so its id must not be left for later commands to post to.
  redir->lisp_thread_id = 0;
  EXPECT_NE(next(), w_->nil());
  // Unregistered before the handle is closed, because later fetches from an empty queue would
  // otherwise signal a dead handle.
  remote_command_event(nullptr);
  CloseHandle(host);
}

}  // namespace
