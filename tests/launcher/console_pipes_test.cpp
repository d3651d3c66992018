// The console pipe pair and the launcher's redirection entries, in process:
// byte order and completeness under two threads, no false end of input, the
// start-up file, closing, and index folding.
#include "launcher/console_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_state.h"
#include "launcher/redirection.h"

namespace {

std::atomic<int> g_peeks{0};
intptr_t counting_peek(int) {
  g_peeks.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The launcher's records in console form, with pair 0 open and the kernel's
// entries absent.
class ConsoleRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_config = launcher_settings{};
    launcher_redir.read = redir_read;
    launcher_redir.write = redir_write;
    launcher_redir.close = redir_close;
    launcher_redir.no_hang = redir_no_hang;
    launcher_redir.win_read = nullptr;
    launcher_redir.win_write = nullptr;
    launcher_redir.win_close = nullptr;
    launcher_redir.win_no_hang = nullptr;
    launcher_redir.message_peek_hook = counting_peek;
    launcher_redir.wake_thread_id = 0;
    init_pseudofd_table(true);
    static HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    console_pipe_pairs[0].free();
    console_pipe_pairs[0].create(mutex);
  }
  void TearDown() override {
    if (launcher_config.startup_fd >= 0) ::close(launcher_config.startup_fd);
    launcher_config.startup_fd = -1;
  }
  console_pipe_pair& pair() { return console_pipe_pairs[0]; }

  std::string drain_output() {
    std::string s;
    char buf[256];
    int64_t n;
    while ((n = pair().read_output(buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
};

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// One thread writes a long pattern in chunks of random size, the other reads
// it with buffers of random size through the entry that serves it. Every byte
// arrives once and in order; no read returns 0 or fails.
struct Direction {
  const char* name;
  bool lisp_reads;  // input direction (console_read) or output (console_write)
  bool taken = false;  // output taken whole by exchanging buffers
};

class ConsolePipeStress : public ConsoleRecord, public ::testing::WithParamInterface<Direction> {};

TEST_P(ConsolePipeStress, EveryByteOnceInOrder) {
  constexpr uint64_t kTotal = 3u << 20;
  std::atomic<bool> failed{false};
  std::string failure;

  std::thread writer([&] {
    std::mt19937 rng(7);
    std::vector<char> chunk(5000);
    uint64_t sent = 0;
    while (sent < kTotal) {
      size_t n = std::min<uint64_t>(kTotal - sent, 1 + rng() % chunk.size());
      for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(pattern(sent + i));
      int error = 0;
      int64_t r = GetParam().lisp_reads
                      ? pair().put_input(chunk.data(), n)
                      : console_write(2, chunk.data(), static_cast<int64_t>(n), &error);
      if (r != static_cast<int64_t>(n)) {
        failed = true;
        return;
      }
      sent += n;
      if (rng() % 16 == 0) std::this_thread::yield();
    }
  });

  std::mt19937 rng(11);
  std::vector<char> buf(4096);
  console_buffer taken;
  uint64_t got = 0;
  while (got < kTotal && !failed) {
    size_t want = 1 + rng() % buf.size();
    int64_t n;
    int error = 0;
    const char* bytes = buf.data();
    if (GetParam().lisp_reads) {
      n = redir_read(0, buf.data(), static_cast<int64_t>(want), &error);
    } else if (GetParam().taken) {
      WaitForSingleObject(pair().output_event(), INFINITE);
      n = pair().take_output(taken);
      if (n == 0) continue;
      bytes = taken.front();
    } else {
      HANDLE ev = pair().output_event();
      WaitForSingleObject(ev, INFINITE);
      n = pair().read_output(buf.data(), want);
      if (n == 0) continue;  // the console's own poll: an empty drain is not an end
    }
    if (n <= 0) {
      failure = "read returned " + std::to_string(n) + " error " + std::to_string(error) +
                " after " + std::to_string(got) + " bytes";
      break;
    }
    for (int64_t i = 0; i < n; ++i) {
      if (static_cast<uint8_t>(bytes[i]) != pattern(got + i)) {
        failure = "byte " + std::to_string(got + i) + " out of order";
        break;
      }
    }
    if (!failure.empty()) break;
    got += static_cast<uint64_t>(n);
  }
  if (!failure.empty()) failed = true;
  if (failed) pair().free();  // release a writer that can no longer finish
  writer.join();
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(got, kTotal);
  char extra;
  EXPECT_EQ(pair().read(&extra, 1), 0) << "bytes read twice or left over";
  EXPECT_EQ(pair().read_output(&extra, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Directions, ConsolePipeStress,
                         ::testing::Values(Direction{"input", true}, Direction{"output", false},
                                           Direction{"output_taken", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read whose wake-up's bytes were taken by an earlier read waits for new
// input instead of answering 0 (the end of input).
TEST_F(ConsoleRecord, EmptyWakeUpIsNoEndOfInput) {
  char buf[16];
  int error = 0;
  pair().put_input("a", 1);
  ASSERT_EQ(pair().wait_input(true), 1);  // takes the wake-up for "a"
  pair().put_input("b", 1);               // sets the event again
  ASSERT_EQ(redir_read(0, buf, sizeof buf, &error), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");

  std::atomic<int64_t> result{-100};
  std::thread reader([&] {
    char b[16];
    int e = 0;
    int64_t n = redir_read(0, b, sizeof b, &e);
    result = n == 1 && b[0] == 'c' ? 1 : n;
  });
  Sleep(50);
  EXPECT_EQ(result.load(), -100) << "the read returned without input";
  pair().put_input("c", 1);
  reader.join();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(ConsoleRecord, CloseEndsConsoleForAllDescriptors) {
  char buf[8];
  int error = -1;
  EXPECT_EQ(redir_no_hang(~1, &error, 0), 1);  // write question: ready
  EXPECT_EQ(error, 0);
  EXPECT_EQ(redir_no_hang(0, &error, 0), 0);  // nothing typed yet
  pair().put_input_string("x");
  EXPECT_EQ(redir_no_hang(0, &error, 0), 1);

  // A reader blocked on the console wakes when another thread closes it.
  pair().read(buf, sizeof buf);
  std::atomic<int> read_error{0};
  std::thread reader([&] {
    int e = 0;
    char b[4];
    if (redir_read(0, b, sizeof b, &e) == -1) read_error = e;
  });
  Sleep(20);
  EXPECT_EQ(redir_close(2, &error), 0);
  reader.join();
  EXPECT_EQ(read_error.load(), 72);
  EXPECT_EQ(launcher_pseudofd_table[2].kind, pseudofd_free);

  EXPECT_EQ(redir_write(1, "lost", 4, &error), 4);  // fd 1 still succeeds
  EXPECT_EQ(error, 0);
  EXPECT_EQ(redir_write(0, "no", 2, &error), -1);
  EXPECT_EQ(error, 9);
  EXPECT_EQ(redir_read(0, buf, sizeof buf, &error), -1);
  EXPECT_EQ(error, 72);
  EXPECT_EQ(redir_no_hang(0, &error, 0), -1);
  EXPECT_EQ(error, 9);
}

// Output written before a console descriptor is closed is still drained;
// only then does the pair answer "closed". Input ended is a read of 0 once
// what was entered is read.
TEST_F(ConsoleRecord, CloseKeepsEarlierOutputAndEndOfInputReadsZero) {
  int error = 0;
  EXPECT_EQ(redir_write(1, "before close", 12, &error), 12);
  pair().put_input_string("typed\n");
  pair().end_input();
  char buf[32];
  EXPECT_EQ(redir_read(0, buf, sizeof buf, &error), 6);
  EXPECT_EQ(redir_read(0, buf, sizeof buf, &error), 0);
  EXPECT_EQ(redir_read(0, buf, sizeof buf, &error), 0);
  EXPECT_EQ(redir_no_hang(0, &error, 0), 1);  // ready: the end can be read
  EXPECT_EQ(redir_close(2, &error), 0);
  EXPECT_EQ(drain_output(), "before close");
  EXPECT_EQ(pair().read_output(buf, sizeof buf), -1);
}

TEST_F(ConsoleRecord, IndexesOutsideTheTableFoldToTheSink) {
  char buf[4] = {};
  for (int fd : {-1, 4096, 1 << 30, -(1 << 30)}) {
    int error = 0;
    EXPECT_EQ(redir_read(fd, buf, sizeof buf, &error), -1) << fd;
    EXPECT_EQ(error, 9);
    EXPECT_EQ(redir_write(fd, buf, sizeof buf, &error), -1);
    EXPECT_EQ(redir_close(fd, &error), -1);
  }
  // For readiness a negative fd is the complement of a write question.
  for (int fd : {4096, 1 << 30, -(1 << 30)}) {
    int error = 0;
    EXPECT_EQ(redir_no_hang(fd, &error, 0), -1) << fd;
    EXPECT_EQ(error, 9);
  }
  int error = 0;
  EXPECT_EQ(redir_no_hang(-1, &error, 0), 1) << "~-1 is descriptor 0, always writable";
  EXPECT_EQ(launcher_pseudofd_table[PSEUDOFD_SINK].kind, pseudofd_free);
  // Null error pointers are allowed.
  EXPECT_EQ(redir_read(5000, buf, sizeof buf, nullptr), -1);
}

TEST_F(ConsoleRecord, TableForms) {
  struct Row {
    int fd;
    uint16_t console_kind, plain_kind;
    uint64_t console_object, plain_object;
  } rows[] = {
      {0, pseudofd_console, pseudofd_crt, 0, 0}, {1, pseudofd_console, pseudofd_crt, 0, 1},
      {2, pseudofd_console, pseudofd_crt, 0, 2}, {3, pseudofd_null, pseudofd_null, 0, 0},
      {4, pseudofd_free, pseudofd_free, 0, 0},   {4095, pseudofd_free, pseudofd_free, 0, 0},
  };
  for (bool console : {true, false}) {
    init_pseudofd_table(console);
    for (const Row& r : rows) {
      EXPECT_EQ(launcher_pseudofd_table[r.fd].kind, console ? r.console_kind : r.plain_kind);
      EXPECT_EQ(launcher_pseudofd_table[r.fd].object, console ? r.console_object : r.plain_object);
    }
  }
  ASSERT_NE(launcher_redir.pseudofd_lock, nullptr);
  EXPECT_EQ(WaitForSingleObject(launcher_redir.pseudofd_lock, 0), WAIT_OBJECT_0);
  SetEvent(launcher_redir.pseudofd_lock);
  // A runtime-library descriptor is always ready.
  int error = 0;
  EXPECT_EQ(redir_no_hang(0, &error, 0), 1);
}

TEST_F(ConsoleRecord, StartupFileLinesThenConsole) {
  char path[] = "/tmp/zyl-startup-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "(first line)\n(second)";
  ASSERT_EQ(::write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  ::lseek(fd, 0, SEEK_SET);
  ::unlink(path);
  launcher_config.startup_fd = fd;
  launcher_config.console_mode = 1;

  char buf[64];
  int error = 0;
  EXPECT_EQ(redir_no_hang(0, &error, 0), 1);
  ASSERT_EQ(redir_read(0, buf, 3, &error), 3);  // a short buffer takes part of the line
  EXPECT_EQ(std::string(buf, 3), "(fi");
  ASSERT_EQ(redir_read(0, buf, sizeof buf, &error), 10);
  EXPECT_EQ(std::string(buf, 10), "rst line)\n");
  ASSERT_EQ(redir_read(0, buf, sizeof buf, &error), 8);
  EXPECT_EQ(std::string(buf, 8), "(second)");
  // Each line was echoed to the console.
  EXPECT_EQ(drain_output(), "(first line)\n(second)");

  pair().put_input_string("typed\n");
  ASSERT_EQ(redir_read(0, buf, sizeof buf, &error), 6);
  EXPECT_EQ(std::string(buf, 6), "typed\n");
  EXPECT_EQ(launcher_config.startup_fd, -1);
}

TEST_F(ConsoleRecord, WithoutConsoleDescriptorOneIsDiscarded) {
  launcher_redir.write = redir_write_no_console;
  int error = 0;
  EXPECT_EQ(redir_write_no_console(1, "gone", 4, &error), 4);
  EXPECT_EQ(redir_write_no_console(2, "kept", 4, &error), 4);
  EXPECT_EQ(drain_output(), "kept");
}

TEST_F(ConsoleRecord, MessageWhileWaitingIsAnInterruption) {
  std::atomic<int> error{0};
  std::atomic<int64_t> result{0};
  std::atomic<DWORD> tid{0};
  std::thread reader([&] {
    tid = GetCurrentThreadId();
    char b[4];
    int e = 0;
    result = redir_read(0, b, sizeof b, &e);
    error = e;
  });
  while (tid.load() == 0) Sleep(1);
  Sleep(20);
  int before = g_peeks.load();
  // The queue may not exist until the reader waits; retry until posted.
  while (!PostThreadMessageA(tid.load(), WM_USER, 0, 0)) Sleep(1);
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(error.load(), 4);
  EXPECT_GT(g_peeks.load(), before) << "the message-peek hook runs before the answer";
}

// The kernel's stand-ins for the hooks and the thread exit.
int g_peek_how = -1;
int g_single_calls = 0;
int g_exit_status = -1;
int* g_exit_done = nullptr;
uint32_t g_exit_notify = 0;
intptr_t kernel_peek(int how) { return g_peek_how = how; }
intptr_t kernel_single_event() { return ++g_single_calls; }
void kernel_thread_exit(int status, int* done, uint32_t notify) {
  g_exit_status = status, g_exit_done = done, g_exit_notify = notify;
}

TEST_F(ConsoleRecord, OneShotHooksInstallTheKernelsAndCallThem) {
  g_peek_how = -1, g_single_calls = 0;  // counted from here, on a repeat too
  launcher_kernel.entries[kx_zyl_message_peek_loop] = reinterpret_cast<void*>(kernel_peek);
  launcher_kernel.entries[kx_zyl_process_single_event] =
      reinterpret_cast<void*>(kernel_single_event);
  launcher_redir.message_peek_hook = redir_peek_loop_once;
  launcher_redir.single_event_hook = redir_single_event_once;

  EXPECT_EQ(launcher_redir.message_peek_hook(8), 8);
  EXPECT_EQ(g_peek_how, 8);
  EXPECT_EQ(launcher_redir.message_peek_hook, &kernel_peek);
  EXPECT_EQ(launcher_redir.single_event_hook(), 1);
  EXPECT_EQ(launcher_redir.single_event_hook, &kernel_single_event);
  EXPECT_EQ(launcher_redir.single_event_hook(), 2);
  for (auto i : {kx_zyl_message_peek_loop, kx_zyl_process_single_event})
    launcher_kernel.entries[i] = nullptr;
}

TEST_F(ConsoleRecord, ConsoleExitHookWakesTheMainThreadAndEndsTheLispThread) {
  launcher_kernel.entries[kx_zyl_thread_exit] = reinterpret_cast<void*>(kernel_thread_exit);
  launcher_main_thread_id = GetCurrentThreadId();
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread gets its queue
  console_exit_hook(9);
  EXPECT_EQ(launcher_lisp_exit_status, 9u);
  EXPECT_EQ(g_exit_status, 9);
  EXPECT_EQ(g_exit_done, &launcher_lisp_done);
  EXPECT_EQ(g_exit_notify, launcher_main_thread_id);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  launcher_kernel.entries[kx_zyl_thread_exit] = nullptr;
  launcher_main_thread_id = 0;
}

TEST(ConsoleBuffer, GrowsGeometricallyAndKeepsOrder) {
  console_buffer b;
  b.reserve(200);
  std::string expect, got;
  size_t largest_pending = 0;
  char out[7];
  for (int i = 0; i < 200000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    b.append(&c, 1);
    expect.push_back(c);
    largest_pending = std::max(largest_pending, b.pending());
    if (i % 3 == 0) got.append(out, b.get(out, 2));
  }
  while (size_t n = b.get(out, sizeof out)) got.append(out, n);
  EXPECT_EQ(got, expect);
  // Growth may leave a consumed front unused, never more than a constant factor.
  EXPECT_LE(b.capacity(), 4 * largest_pending + 400);
}

}  // namespace
