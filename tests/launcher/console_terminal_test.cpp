// Console mode on a real terminal (a tmux pane): lines typed at the cooked
// terminal reach the Lisp and are echoed, each Ctrl-C interrupts it once,
// Ctrl-D ends its input and, after the exit report, the process; under +p
// the console stays open after the Lisp ended until Ctrl-D. Skipped when
// tmux is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "child_process.h"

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
    std::string command = "env ZYL_SHLIB_NAME=" + bin("zylstub_dump.so") + " STUB_ACTION=echo " +
                          bin("lisp_test_plain") + " " + options + " -build; echo EXIT=$?; sleep 60";
    // The shell outlives a Ctrl-C meant for the launcher.
    command = "trap true INT; " + command;
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "200", "-y", "50", command}).status, 0);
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

}  // namespace
