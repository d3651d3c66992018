// A Lisp thread waiting for console input (the launcher's console read,
// reached from the kernel's file layer with the heap released) never holds up
// a collection another Lisp thread asks for, and input arriving while the
// world is stopped wakes the reader without letting it back into Lisp before
// the release.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "launcher/console_pipes.h"
#include "launcher/launcher_state.h"
#include "launcher/redirection.h"
#include "tests/kernel/threads/stop/stop_fixture.h"

using namespace stw;

namespace {

struct reader_log {
  std::atomic<int> scavenges{0};
  std::atomic<int> reader_not_beside{0};
  std::atomic<bool> read_returned{false};
  std::atomic<bool> lisping_again{false};
  std::atomic<bool> back_during_stop{false};
  std::atomic<int> type_during{-1};  // the collection that types the line
  std::atomic<threadctl*> reader{nullptr};
} log_;

void on_scavenge(uint64_t) {
  int n = log_.scavenges.fetch_add(1);
  threadctl* reader = log_.reader.load();
  if (reader && state(reader).load() != GCSTATE_BESIDE_GC) log_.reader_not_beside++;
  if (n != log_.type_during.load()) return;
  // Input typed while the world is stopped: the read returns, the thread
  // stays out of Lisp until the collection ends.
  console_pipe_pairs[0].put_input_string("typed\n");
  for (long spins = 0; !log_.read_returned.load() && spins < 20'000'000; ++spins)
    std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  if (log_.lisping_again.load()) log_.back_during_stop = true;
}

class ConsoleInputCollect : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_process_registry();
    static const gc_collector_hooks hooks{on_scavenge, nullptr, nullptr, nullptr, nullptr, nullptr};
    set_gc_collector_hooks(&hooks);
    launcher_redir.read = redir_read;
    launcher_redir.message_peek_hook = nullptr;
    init_pseudofd_table(true);
    static HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    console_pipe_pairs[0].free();
    console_pipe_pairs[0].create(mutex);
    log_.scavenges = 0;
    log_.reader_not_beside = 0;
    log_.read_returned = false;
    log_.lisping_again = false;
    log_.back_during_stop = false;
    log_.reader = nullptr;
  }
  void TearDown() override {
    EXPECT_EQ(threadctl_chains_error(nullptr), -1);
    set_gc_collector_hooks(nullptr);
  }

  // Starts a Lisp thread reading descriptor 0; returns once it has released
  // the heap for the read.
  std::thread start_reader(std::string& got, int64_t& result) {
    std::atomic<bool> reading{false};
    std::thread t([&got, &result, &reading] {
      mutator m;
      m.enter();
      log_.reader = m.r;
      char buffer[64];
      m.native([&] {
        reading = true;
        int error = 0;
        result = console_read(0, buffer, sizeof buffer, &error);
        log_.read_returned = true;
      });
      log_.lisping_again = true;
      if (result > 0) got.assign(buffer, static_cast<size_t>(result));
      log_.reader = nullptr;
      m.leave();
    });
    while (!reading.load()) std::this_thread::yield();
    return t;
  }
};

TEST_F(ConsoleInputCollect, CollectionsRunWhileAThreadWaitsForConsoleInput) {
  log_.type_during = -1;
  std::string got;
  int64_t result = -2;
  std::thread reader = start_reader(got, result);
  for (int i = 0; i < 3; ++i) request_from_new_thread(2, 0);  // each served at once
  EXPECT_EQ(log_.scavenges.load(), 3);
  EXPECT_EQ(log_.reader_not_beside.load(), 0);
  EXPECT_FALSE(log_.read_returned.load());
  console_pipe_pairs[0].put_input_string("after\n");
  reader.join();
  EXPECT_EQ(result, 6);
  EXPECT_EQ(got, "after\n");
}

TEST_F(ConsoleInputCollect, InputDuringACollectionWakesTheReaderOnlyAfterTheRelease) {
  log_.type_during = 1;
  std::string got;
  int64_t result = -2;
  std::thread reader = start_reader(got, result);
  request_from_new_thread(2, 0);
  request_from_new_thread(2, 0);  // types the line while the world is stopped
  reader.join();
  EXPECT_EQ(log_.scavenges.load(), 2);
  EXPECT_TRUE(log_.read_returned.load());
  EXPECT_FALSE(log_.back_during_stop.load());
  EXPECT_EQ(result, 6);
  EXPECT_EQ(got, "typed\n");
}

}  // namespace
