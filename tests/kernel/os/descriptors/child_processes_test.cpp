// Real children through run_child, their pipes through the descriptor
// entries, and the process table's waits.
#include "kernel/os/child_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "descriptor_table.h"
#include "kernel/os/pipe_io.h"
#include "kernel/os/pseudofd_table.h"
#include "platform/win32_process.h"
#include "threadctl.h"

namespace {

int run(const std::string& command, run_child_result* r, int in = kSpecNone, int out = kSpecPipe,
        int err = kSpecNone, const char* dir = nullptr, const std::string* env = nullptr) {
  return run_child(command.data(), command.size(), false, in, out, err, env ? env->data() : nullptr,
                   env ? env->size() : 0, dir, r);
}

// Everything the pipe gives until end of file.
std::string read_all(int p) {
  std::string got;
  char buf[300];
  int error = 0;
  for (;;) {
    int64_t n = win_read(p, buf, sizeof buf, &error);
    EXPECT_GE(n, 0) << error;
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

int64_t reap(int64_t pid) {
  int64_t code = -1, who = 0;
  EXPECT_EQ(child_wait(pid, false, &code, &who), 1);
  EXPECT_EQ(who, pid);
  return code;
}

TEST(ChildProcesses, OutputPipeToEndOfFile) {
  descriptor_table table;
  run_child_result r;
  ASSERT_EQ(run("printf \"hello there\"", &r), kRunStarted);
  ASSERT_GT(r.pid_or_code, 0);
  ASSERT_GE(r.pipes[1], 4);
  EXPECT_EQ(table[r.pipes[1]].kind, pseudofd_pipe);
  EXPECT_EQ(table[r.pipes[1]].flags & kPipeFromChild, kPipeFromChild);
  EXPECT_EQ(read_all(r.pipes[1]), "hello there");
  EXPECT_TRUE(table[r.pipes[1]].flags & kPipeEnded) << "end of file ended the reader thread";
  int error = 0;
  EXPECT_EQ(win_no_hang(r.pipes[1], &error, 0), 1) << "an ended pipe is always ready";
  EXPECT_EQ(win_close(r.pipes[1], &error), 0);
  EXPECT_EQ(reap(r.pid_or_code), 0);
}

// Partial reads hand out the buffer in pieces; the rest comes next.
TEST(ChildProcesses, ReadsInPieces) {
  descriptor_table table;
  run_child_result r;
  ASSERT_EQ(run("head -c 100 /dev/zero", &r), kRunStarted);
  char buf[1000];
  int error = 0, got = 0;
  int64_t first = win_read(r.pipes[1], buf, 10, &error);
  ASSERT_GT(first, 0);
  got += int(first);
  while (got < 100) {
    int64_t n = win_read(r.pipes[1], buf, 1000, &error);
    ASSERT_GT(n, 0);
    got += int(n);
  }
  EXPECT_EQ(got, 100);
  EXPECT_EQ(win_read(r.pipes[1], buf, 1000, &error), 0);
  win_close(r.pipes[1], &error);
  reap(r.pid_or_code);
}

// 1500 bytes to cat: 1024 taken, the next write before the writer thread is
// done is refused with 10035; everything arrives.
TEST(ChildProcesses, WriteThroughCat) {
  descriptor_table table;
  run_child_result r;
  ASSERT_EQ(run("cat", &r, kSpecPipe, kSpecPipe), kRunStarted);
  std::string data(1500, 'x');
  for (int i = 0; i < 1500; ++i) data[i] = char('a' + i % 26);
  int error = 0;
  EXPECT_EQ(win_write(r.pipes[0], data.data(), 1500, &error), 1024);
  size_t sent = 1024;
  std::string got;
  char buf[2048];
  bool refused = false;
  while (sent < data.size()) {
    int64_t n = win_write(r.pipes[0], data.data() + sent, int64_t(data.size() - sent), &error);
    if (n < 0) {
      EXPECT_EQ(error, kErrWouldBlock);
      refused = true;
      EXPECT_EQ(win_no_hang(~r.pipes[0], &error, 1), 1);
      continue;
    }
    sent += size_t(n);
  }
  (void)refused;  // whether the writer thread was still busy depends on timing
  EXPECT_EQ(win_close(r.pipes[0], &error), 0);
  for (;;) {
    int64_t n = win_read(r.pipes[1], buf, sizeof buf, &error);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, data);
  win_close(r.pipes[1], &error);
  EXPECT_EQ(reap(r.pid_or_code), 0);
}

// Closing the input pipe with 1000 bytes still buffered: the writer thread
// writes them out, then ends, and the child sees end of file.
TEST(ChildProcesses, BufferedBytesSurviveClose) {
  descriptor_table table;
  run_child_result r;
  ASSERT_EQ(run("wc -c", &r, kSpecPipe, kSpecPipe), kRunStarted);
  std::string data(1000, 'q');
  int error = 0;
  ASSERT_EQ(win_write(r.pipes[0], data.data(), 1000, &error), 1000);
  EXPECT_EQ(win_close(r.pipes[0], &error), 0);
  std::string out = read_all(r.pipes[1]);
  EXPECT_EQ(std::stoi(out), 1000);
  win_close(r.pipes[1], &error);
  reap(r.pid_or_code);
}

TEST(ChildProcesses, ErrorIntoOutputEnvironmentAndFolder) {
  descriptor_table table;
  temp_folder dir;
  run_child_result r;
  ASSERT_EQ(run("sh -c \"echo out; echo err 1>&2\"", &r, kSpecNone, kSpecPipe, kSpecSameAsOutput), kRunStarted);
  EXPECT_EQ(read_all(r.pipes[1]), "out\nerr\n");
  int error = 0;
  win_close(r.pipes[1], &error);
  reap(r.pid_or_code);

  ASSERT_EQ(run("pwd", &r, kSpecNone, kSpecPipe, kSpecNone, dir.path().c_str()), kRunStarted);
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(read_all(r.pipes[1]), std::string(real) + "\n");
  win_close(r.pipes[1], &error);
  reap(r.pid_or_code);

  setenv("ZYL_CHILD_KEEP", "kept", 1);
  setenv("ZYL_CHILD_OVER", "old", 1);
  std::string env("\0\0ZYL_CHILD_NEW=new\0ZYL_CHILD_OVER=new\0\0", 40);
  env[0] = char(env.size() - 2);  // the count is not trusted, only walked
  ASSERT_EQ(run("sh -c \"echo $ZYL_CHILD_KEEP $ZYL_CHILD_OVER $ZYL_CHILD_NEW\"", &r, kSpecNone, kSpecPipe,
                kSpecNone, nullptr, &env),
            kRunStarted);
  EXPECT_EQ(read_all(r.pipes[1]), "kept new new\n");
  win_close(r.pipes[1], &error);
  reap(r.pid_or_code);
}

TEST(ChildProcesses, ExitCodesAndWaits) {
  descriptor_table table;
  run_child_result r;
  ASSERT_EQ(run_child("sh -c \"exit 7\"", 14, true, kSpecNone, kSpecNone, kSpecNone, nullptr, 0, nullptr, &r),
            kRunStarted);
  EXPECT_EQ(r.pid_or_code, 7) << "with wait: the exit code";
  ASSERT_EQ(run("sleep 30", &r, kSpecNone, kSpecNone), kRunStarted);
  int64_t sleeper = r.pid_or_code;
  int64_t code = -1, who = 0;
  EXPECT_EQ(child_wait(sleeper, true, &code, &who), 0) << "still running";
  EXPECT_EQ(child_wait(12345678, false, &code, &who), -1) << "not in the table: at once";
  kill(pid_t(sleeper), SIGKILL);
  EXPECT_EQ(reap(sleeper), 137);
  EXPECT_EQ(child_wait(0, true, &code, &who), -1) << "no child left";
}

TEST(ChildProcesses, HundredChildrenInOneWait) {
  descriptor_table table;
  int before = child_count();
  for (int i = 0; i < 100; ++i) {
    run_child_result r;
    std::string cmd = "sh -c \"exit " + std::to_string(i % 50) + "\"";
    ASSERT_EQ(run(cmd, &r, kSpecNone, kSpecNone), kRunStarted);
  }
  EXPECT_EQ(child_count(), before + 100);
  int64_t sum = 0;
  for (int i = 0; i < 100; ++i) {
    int64_t code = -1, who = 0;
    ASSERT_EQ(child_wait(0, false, &code, &who), 1);
    sum += code;
  }
  EXPECT_EQ(sum, 2 * (49 * 50 / 2));
  EXPECT_EQ(child_count(), before);
}

// Bad input, each a clear result and no crash.
TEST(ChildProcesses, BadInput) {
  descriptor_table table;
  run_child_result r;
  struct {
    std::string command;
    int in, out, err;
    bool wait;
    int expected;
  } cases[] = {
      {std::string("true\0rm", 7), kSpecNone, kSpecNone, kSpecNone, false, kRunCreateFailed},
      {"/no/such/program", kSpecNone, kSpecNone, kSpecNone, false, kRunCreateFailed},
      {"", kSpecNone, kSpecNone, kSpecNone, false, kRunCreateFailed},
      {"true", 4000, kSpecNone, kSpecNone, false, kRunSetupFailed},   // no such runtime descriptor
      {"true", 3, kSpecNone, kSpecNone, false, kRunSetupFailed},      // the null device is not one
      {"true", kSpecPipe, kSpecNone, kSpecNone, true, kRunSetupFailed},  // wait with a pipe
      {"true", kSpecNone, kSpecSameAsOutput, kSpecNone, false, kRunSetupFailed},
      {"true", -7, kSpecNone, kSpecNone, false, kRunSetupFailed},
  };
  for (auto& c : cases)
    EXPECT_EQ(run_child(c.command.data(), c.command.size(), c.wait, c.in, c.out, c.err, nullptr, 0, nullptr, &r),
              c.expected)
        << c.command;
  // Metacharacters reach the program literally: no shell.
  ASSERT_EQ(run("echo $HOME;ls|wc \"a b\" 'c'", &r), kRunStarted);
  EXPECT_EQ(read_all(r.pipes[1]), "$HOME;ls|wc a b 'c'\n");
  int error = 0;
  win_close(r.pipes[1], &error);
  reap(r.pid_or_code);
}

// A full table: the child runs, its pipe gets no pseudofd and is closed (the
// child then meets a gone reader).
TEST(ChildProcesses, FullTableClosesThePipes) {
  descriptor_table table;
  for (int i = 4; i < PSEUDOFD_SINK; ++i) ASSERT_GE(allocate_pseudofd(0, pseudofd_null), 0);
  run_child_result r;
  ASSERT_EQ(run("sh -c \"sleep 0.2; echo x\"", &r), kRunStarted);
  EXPECT_EQ(r.pipes[1], -1);
  EXPECT_EQ(reap(r.pid_or_code), 128 + SIGPIPE) << "the pipe was closed: the echo met no reader";
}

// A thread's watch list gets the pipe's ready event, which a wait sees set
// once the child writes; an ended pipe is watched as always signalled.
TEST(ChildProcesses, WatchedPipeWakesAWait) {
  descriptor_table table;
  auto* record = new threadctl{};
  intptr_t thread = intptr_t(thread_object_of(record));
  run_child_result r;
  ASSERT_EQ(run("sh -c \"sleep 0.1; echo woke\"", &r), kRunStarted);
  win_watchfor(-10000, thread);
  EXPECT_EQ(record->event_watch_count, 0);
  win_watchfor(r.pipes[1], thread);
  ASSERT_EQ(record->event_watch_count, 1);
  EXPECT_EQ(WaitForSingleObject(record->event_watch_list[0], 10000), WAIT_OBJECT_0);
  char buf[16];
  int error = 0;
  EXPECT_EQ(win_read(r.pipes[1], buf, sizeof buf, &error), 5);
  EXPECT_EQ(win_read(r.pipes[1], buf, sizeof buf, &error), 0);
  win_watchfor(-10000, thread);
  win_watchfor(r.pipes[1], thread);
  ASSERT_EQ(record->event_watch_count, 1);
  EXPECT_EQ(WaitForSingleObject(record->event_watch_list[0], 0), WAIT_OBJECT_0) << "always signalled";
  for (int i = 0; i < 12; ++i) win_watchfor(r.pipes[1], thread);
  EXPECT_EQ(record->event_watch_count, THREADCTL_EVENT_WATCH_MAX) << "the 11th is dropped";
  win_close(r.pipes[1], &error);
  reap(r.pid_or_code);
  delete record;
}

// A reader's bytes come straight from the pipe while its thread is idle,
// and through the thread's buffer once a wait armed it; mixed, in pieces of
// every size, they arrive whole and in order. Also a second thread that
// keeps arming the thread while the first reads.
TEST(ChildProcesses, StraightAndBufferedReadsKeepTheBytesInOrder) {
  descriptor_table table;
  run_child_result r;
  ASSERT_EQ(run("seq 1 40000", &r), kRunStarted);
  std::string want;
  for (int i = 1; i <= 40000; ++i) want += std::to_string(i) + "\n";
  std::atomic<bool> done{false};
  std::thread armer([&] {
    int error = 0;
    while (!done.load()) {
      win_no_hang(r.pipes[1], &error, 0);
      if (HANDLE h = pipe_wake_event(table[r.pipes[1]])) WaitForSingleObject(h, 1);
    }
  });
  std::string got;
  char buf[1500];
  int error = 0;
  for (int i = 0;; ++i) {
    if (i % 7 == 0) {
      EXPECT_EQ(win_no_hang(r.pipes[1], &error, 1), 1);  // arms the thread, waits for its bytes
    }
    int64_t n = win_read(r.pipes[1], buf, 1 + (i * 97) % int(sizeof buf), &error);
    ASSERT_GE(n, 0) << error;
    if (n == 0) break;
    got.append(buf, size_t(n));
  }
  done = true;
  armer.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "bytes lost or out of order";
  EXPECT_TRUE(table[r.pipes[1]].flags & kPipeEnded);
  EXPECT_EQ(win_close(r.pipes[1], &error), 0);
  EXPECT_EQ(reap(r.pid_or_code), 0);
}

TEST(ChildProcesses, ArgumentSplitting) {
  struct {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"C:\\Program Files\\x\" y", {"C:\\Program Files\\x", "y"}},
      {"p \"a b\" c\\\\d", {"p", "a b", "c\\\\d"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"\"", {"p", ""}},
      {"  ", {}},
  };
  for (auto& c : cases) EXPECT_EQ(platform_split_command_line(c.line), c.args) << c.line;
}

}  // namespace
