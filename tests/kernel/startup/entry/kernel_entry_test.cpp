// lisp_init driven directly, as a host program would, with a hand-made
// redirection record: the steps of the take-over and the dispatch on the
// first argument. Each run is a child process with a time limit. The test
// program exports its own restore_image_file and lisp_main_build, which
// report the argument vector each road receives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_threads.h"

namespace fs = std::filesystem;

namespace {

std::string Words(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) text += std::string(i ? " " : "") + argv[i];
  return text;
}

// Ignores the descriptor it is given and writes straight to 2, which RunChild has joined to the
// pipe. With no buffer of its own, this text keeps its place among the lines the other functions
// here print and flush.
int64_t WriteToStderr(int, const char* bytes, int64_t length, int* error) {
  if (error) *error = 0;
  return write(2, bytes, static_cast<size_t>(length));
}

// Prints the status as signed but exits with its low byte: lisp_exit(-1) arrives as 0xffffffff,
// prints "exit function -1" and ends with 255. The printed line also proves that the end came
// through this function and not through the runtime library.
void ExitFunction(unsigned status) {
  std::fprintf(stderr, "exit function %d\n", static_cast<int>(status));
  std::fflush(stderr);
  _exit(static_cast<int>(status) & 0xff);
}

redir_record record;

// The arguments of lisp_init that the tests vary; the rest are fixed in RunLispInit. A null home
// is replaced by the test's own directory in Start.
struct Launch {
  std::vector<std::string> args;
  int win32app = 0;
  lisp_tls_allocator_fn allocator = nullptr;
  lisp_startup_block* block = nullptr;
  const char* home = nullptr;
};

// Meant only for a child process, since it ends the one it runs in. The record is installed before
// lisp_init so that the kernel's messages reach the pipe. Status 122 marks a lisp_init that came
// back, which no case expects.
[[noreturn]] void RunLispInit(const Launch& launch) {
  record = redir_record{};
  record.write = WriteToStderr;
  setup_redir(&record);
  std::vector<char*> argv;
  for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  // The closing null is left out of the argument count, as in main's own argv.
  argv.push_back(nullptr);
  lisp_init(static_cast<int>(launch.args.size()), argv.data(), nullptr, ExitFunction,
            const_cast<char*>(launch.home), nullptr, nullptr, nullptr, launch.allocator,
            launch.win32app, nullptr, launch.block);
  std::fprintf(stderr, "lisp_init returned\n");
  _exit(122);
}

}  // namespace

// Returning at all stands for a failed restore, so the cases expect "Could not restore the image
// file" right after this line.
extern "C" __attribute__((visibility("default"))) void restore_image_file(const char* path, int argc,
                                                                          char** argv, char*) {
  std::fprintf(stderr, "restore %s: %s\n", path, Words(argc, argv).c_str());
  std::fflush(stderr);
}

// Reports the kernel's state as the build road finds it, then leaves through lisp_exit with 7, a
// status that no other road gives. marker is 1 when the thread's slot holds
// no_thread_block_marker, and offset is 1 when lisp_tls_index equals the offset
// thread_block_tls_offset computes.
extern "C" __attribute__((visibility("default"))) void lisp_main_build(int argc, char** argv,
                                                                       char*) {
  void* marker = TlsGetValue(lisp_tls_slot);
  std::fprintf(stderr, "build: %s verbose=%d pass=%d marker=%d offset=%d home=%s console=%p\n",
               Words(argc, argv).c_str(), verbose_startup, pass_on_unhandled_exceptions,
               reinterpret_cast<uint64_t>(marker) == no_thread_block_marker,
               lisp_tls_index == uint64_t(thread_block_tls_offset()), home_location,
               lisp_console_handle);
  std::fflush(stderr);
  lisp_exit(7);
}

namespace {

class KernelEntry : public ::testing::Test {
 protected:
  // The process number keeps test programs running side by side out of each other's files. x.hpi
  // lies in the child's working directory and prog.hpi only under home, so the path printed tells
  // which one was chosen. Their content does not matter, as restore_image_file here never opens
  // them.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kernel_entry_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "x.hpi") << "image";
    std::ofstream(dir_ / "home" / "prog.hpi") << "image";
  }
  void TearDown() override { fs::remove_all(dir_); }
  ChildResult Start(Launch launch) {
    // launch.home points into this string, which must live until RunChild has forked; the child
    // then reads its own copy.
    std::string home = (dir_ / "home").string();
    if (!launch.home) launch.home = home.c_str();
    return RunChild([&] { RunLispInit(launch); }, 20000, dir_.c_str());
  }
  fs::path dir_;
};

// Output is compared whole, so it checks the road, the arguments left and the order of messages.
// "-build" and "-!x" are taken out of the vector: prog -build -o 5 arrives as "prog -o 5". "-I"
// stays in, and "-Im x" looks for x.hpi. For the default image the program's name loses its
// directory and its .exe, so /some/where/prog.exe gives prog.hpi under home.
TEST_F(KernelEntry, FirstArgumentChoosesTheRoad) {
  std::string home = (dir_ / "home").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"prog", "-I", "x.hpi"}, 255,
       "restore x.hpi: prog -I x.hpi\nCould not restore the image file:\n    x.hpi.\n"
       "exit function -1\n"},
      {{"prog", "-Im", "x", "-q"}, 255,
       "restore x.hpi: prog -Im x -q\nCould not restore the image file:\n    x.hpi.\n"
       "exit function -1\n"},
      {{"prog", "-I", "missing"}, 255, "Could not find image file missing.\nexit function -1\n"},
      {{"prog", "-build", "-o", "5"}, 7,
       "build: prog -o 5 verbose=0 pass=0 marker=1 offset=1 home=" + home + " console=(nil)\n"
       "exit function 7\n"},
      {{"prog", "-build", "-I", "x.hpi"}, 255,
       "restore x.hpi: prog -I x.hpi\nCould not restore the image file:\n    x.hpi.\n"
       "exit function -1\n"},
      {{"prog", "-!x", "-build"}, 7,
       "build: prog verbose=1 pass=1 marker=1 offset=1 home=" + home + " console=(nil)\nexit function 7\n"},
      // Anything else: the default image goes in front of it.
      {{"prog", "-n"}, 255,
       "restore " + home + "/prog.hpi: prog -I " + home + "/prog.hpi -n\n"
       "Could not restore the image file:\n    " + home + "/prog.hpi.\nexit function -1\n"},
      {{"/some/where/prog.exe"}, 255,
       "restore " + home + "/prog.hpi: /some/where/prog.exe -I " + home + "/prog.hpi\n"
       "Could not restore the image file:\n    " + home + "/prog.hpi.\nexit function -1\n"},
      // No image anywhere (the console asks, and its input is at its end).
      {{"other", "-n"}, 1, "Imagefile: No lisp image to load.\nexit function 1\n"},
      // "-I" with nothing after it used to start a cold build.
      {{"prog", "-I"}, 1, "No lisp image to load.\nexit function 1\n"},
      {{"prog", "-build", "-I"}, 1, "No lisp image to load.\nexit function 1\n"},
  };
  for (const Case& c : cases) {
    Launch launch;
    launch.args = c.args;
    ChildResult result = Start(launch);
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    // Checked first, since a killed child leaves partial output and no exit code.
    ASSERT_FALSE(result.timed_out) << args;
    EXPECT_EQ(result.exit_code, c.status) << args << "\n" << result.output;
    EXPECT_EQ(result.output, c.output) << args;
  }
}

// Both come before the exit function is taken over: the process ends the
// runtime library's way.
TEST_F(KernelEntry, BadArgumentsOfLispInitEndTheProcess) {
  Launch bad_flag;
  bad_flag.args = {"prog", "-build"};
  bad_flag.win32app = 2;
  ChildResult result = Start(bad_flag);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output,
            "\nBad win32app argument to lisp_init(); Most likely too few arguments\nwere passed "
            "to lisp_init().  See main.htm for current argument set.\n\n");

  Launch no_index;
  no_index.args = {"prog", "-build"};
  // Reports that no index is free, so the failure comes without using up the real ones.
  no_index.allocator = [] { return DWORD{TLS_OUT_OF_INDEXES}; };
  result = Start(no_index);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "Could not allocate a TLS index\n");

  // An allocator argument of 1 stands for none: the kernel allocates.
  Launch one;
  one.args = {"prog", "-build"};
  // Calling address 1 would crash the child and leave exit_code at -1; status 7 shows that it was
  // not called.
  one.allocator = reinterpret_cast<lisp_tls_allocator_fn>(uintptr_t{1});
  result = Start(one);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_NE(result.output.find("marker=1"), std::string::npos) << result.output;
}

TEST_F(KernelEntry, StartupBlockWordsAreKept) {
  int fd = -1;
  lisp_startup_block block{};
  // Only printed with %p, never used as a pointer.
  block.console_window = reinterpret_cast<void*>(0x1234);
  block.scriptfd = &fd;
  Launch launch;
  launch.args = {"prog", "-build"};
  launch.block = &block;
  ChildResult result = Start(launch);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_NE(result.output.find("console=0x1234"), std::string::npos) << result.output;
}

// The first caller of lisp_exit ends the process; a second one, arriving
// while the first is still in its exit function, never returns and never
// runs the exit function.
std::atomic<int> exit_calls{0};
// Set just before the second call, so the exit function can hold the process open until that call
// is due.
std::atomic<bool> second_started{false};

// fetch_add returns the count before the call: 0 for the first caller, while a second would get 1
// and end with 99. The wait for the other thread is bounded at about one second, well within the
// test's 10000 ms.
void SlowExitFunction(unsigned status) {
  if (exit_calls.fetch_add(1) != 0) {
    std::fprintf(stderr, "exit function ran twice\n");
    _exit(99);
  }
  for (int i = 0; i < 200 && !second_started; ++i) Sleep(5);
  Sleep(300);  // the second caller is inside lisp_exit by now
  std::fprintf(stderr, "first exits with %d\n", static_cast<int>(status));
  std::fflush(stderr);
  _exit(static_cast<int>(status));
}

// The second thread waits for exit_calls to leave 0, so lisp_exit(5) is certain to be first. A
// return from the second call would print a line and end with 98. The joins keep body from
// returning, which would end the child with 121 too early.
TEST(LispExit, ASecondCallerBlocksForEver) {
  ChildResult result = RunChild(
      [] {
        lisp_exit_function = SlowExitFunction;
        std::thread first([] { lisp_exit(5); });
        std::thread second([] {
          while (exit_calls == 0) Sleep(1);
          second_started = true;
          lisp_exit(6);
          std::fprintf(stderr, "second returned\n");
          _exit(98);
        });
        first.join();
        second.join();
      },
      10000);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 5) << result.output;
  EXPECT_EQ(result.output, "first exits with 5\n");
}

// With no exit function set, novm must end the process itself; had it returned, the status would
// be 121.
TEST(LispExit, NovmWritesToDescriptorTwoAndExitsWithOne) {
  ChildResult result = RunChild([] {
    lisp_exit_function = nullptr;
    novm();
  });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "There is insufficient swap space to run this program\n");
}

}  // namespace
