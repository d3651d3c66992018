// Console mode on a real terminal (a tmux pane), against the stand-in kernel
// and against the real kernel running the echo world's image: lines typed at
// the cooked terminal reach the Lisp and are echoed, each Ctrl-C interrupts
// it once, Ctrl-D ends its input and, after the exit report, the process;
// under +p the console stays open after the Lisp ended until Ctrl-D. Skipped
// when tmux is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "tools/world/echo_world.h"

namespace {

std::string bin(const std::string& name) { return test_bin_dir() + "/" + name; }

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_child("/bin/sh", {"-c", "command -v tmux"}).status != 0) GTEST_SKIP() << "no tmux";
    static int serial = 0;
    server_ = "zyl-console-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  }
  void TearDown() override { tmux({"kill-server"}); }

  child_result tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", server_});
    return run_child("/usr/bin/env", [&] {
      std::vector<std::string> a = {"tmux"};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }());
  }
  void start(const std::string& options) {
    run("env ZYL_SHLIB_NAME=" + bin("zylstub_dump.so") + " STUB_ACTION=echo " +
        bin("lisp_test_plain") + " " + options + " -build");
  }
  // Runs the command in a new pane; its status follows as "EXIT=n".
  void run(const std::string& command) {
    // The shell outlives a Ctrl-C meant for the launcher.
    std::string line = "trap true INT; " + command + "; echo EXIT=$?; sleep 60";
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "200", "-y", "50", line}).status, 0);
  }
  size_t count(const std::string& text) {
    std::string s = screen();
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-S", "-200"}).out; }
  // Polls the pane (bounded: about 20 s) until the text shows.
  bool shows(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  }
  void keys(const std::vector<std::string>& k) {
    std::vector<std::string> a = {"send-keys"};
    a.insert(a.end(), k.begin(), k.end());
    tmux(a);
  }

  std::string server_;
};

TEST_F(Terminal, LinesEchoCtrlCInterruptsOnceCtrlDEnds) {
  start("");
  ASSERT_TRUE(shows("launcher_build=")) << screen();
  keys({"hello", "Enter"});
  ASSERT_TRUE(shows("got:hello")) << screen();
  keys({"C-c"});
  ASSERT_TRUE(shows("signals=1")) << screen();
  keys({"again", "Enter"});
  ASSERT_TRUE(shows("got:again")) << screen();
  keys({"C-c"});
  ASSERT_TRUE(shows("signals=2")) << screen();
  keys({"C-d"});
  ASSERT_TRUE(shows("<The Lisp process exited with status 2 (0x2)>")) << screen();
  EXPECT_TRUE(shows("EXIT=2")) << screen();
}

TEST_F(Terminal, KeptOpenAfterTheLispEndsUntilCtrlD) {
  start("+p");
  ASSERT_TRUE(shows("launcher_build=")) << screen();
  keys({"q", "Enter"});
  ASSERT_TRUE(shows("<The Lisp process exited with status 1 (0x1)>")) << screen();
  usleep(200000);
  EXPECT_EQ(screen().find("EXIT="), std::string::npos) << "kept open";
  keys({"C-d"});
  EXPECT_TRUE(shows("EXIT=1")) << screen();
}

// The real kernel (the program `lisp` and its kernel library) restoring the
// echo world's image, made by a cold build from its bundle.
class TerminalEchoWorld : public Terminal {
 protected:
  void SetUp() override {
    Terminal::SetUp();
    if (IsSkipped()) return;
    char dir[] = "/tmp/zyl-echo-world-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(echo_world::write_bundle(dir_, dir_ + "/echo.hpi"));
    child_result cold = run_child(
        "/bin/sh", {"-c", "cd " + dir_ + " && " + bin("lisp") + " -! -build -B " + dir_ + "/files.bu </dev/null"});
    ASSERT_EQ(cold.status, echo_world::kColdStatus) << cold.out << cold.err;
  }
  void TearDown() override {
    Terminal::TearDown();
    if (!dir_.empty()) run_child("/bin/rm", {"-rf", dir_});
  }
  void start_image(const std::string& options) {
    run("cd " + dir_ + " && " + bin("lisp") + " " + options + " -! -I echo.hpi");
  }

  std::string dir_;
};

TEST_F(TerminalEchoWorld, LinesEchoEachCtrlCIsOneSignalCtrlDEndsWithTheLineCount) {
  start_image("+cc");
  keys({"hello", "Enter"});
  ASSERT_TRUE(shows("got:hello")) << screen();
  keys({"C-c"});
  ASSERT_TRUE(shows("signal 2 #1")) << screen();
  keys({"again", "Enter"});
  ASSERT_TRUE(shows("got:again")) << screen();
  keys({"C-c"});
  ASSERT_TRUE(shows("signal 2 #2")) << screen();
  keys({"third", "Enter"});
  ASSERT_TRUE(shows("got:third")) << screen();
  EXPECT_EQ(count("signal "), 2u) << screen();
  keys({"C-d"});
  ASSERT_TRUE(shows("<The Lisp process exited with status 3 (0x3)>")) << screen();
  EXPECT_TRUE(shows("EXIT=3")) << screen();
}

TEST_F(TerminalEchoWorld, UnderPAfterQTheConsoleStaysOpenUntilCtrlD) {
  start_image("+p");
  keys({"one", "Enter"});
  ASSERT_TRUE(shows("got:one")) << screen();
  keys({"q", "Enter"});
  ASSERT_TRUE(shows("<The Lisp process exited with status 2 (0x2)>")) << screen();
  usleep(200000);
  EXPECT_EQ(screen().find("EXIT="), std::string::npos) << "kept open";
  keys({"C-d"});
  EXPECT_TRUE(shows("EXIT=2")) << screen();
}

}  // namespace
