// The program `lisp` in console mode as a terminal program, against the
// stand-in kernel: standard input typed into the console line by line, the
// end of input as the Lisp's end of file, the exit report, keep-open that
// never waits on input that cannot come, Ctrl-C delivered once as the
// console's interrupt, SIGTERM as a close, and runs without a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

std::string bin(const std::string& name) { return test_bin_dir() + "/" + name; }

std::map<std::string, std::string> stub_env(const std::string& action) {
  return {{"ZYL_SHLIB_NAME", bin("zylstub_dump.so")}, {"STUB_ACTION", action}};
}

std::string report(int status) {
  char text[96];
  std::snprintf(text, sizeof text, "\n<The Lisp process exited with status %d (0x%x)>\n", status,
                status);
  return text;
}

TEST(ConsoleMode, LinesFromStandardInputAreReadInOrderThenTheEnd) {
  child_result r = run_child(bin("lisp_test_plain"), {"-build"}, stub_env("read:4"),
                             "hello\nsecond line\nno newline");
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = dump_fields(r.out);
  EXPECT_EQ(f["startup_block"], "present");
  EXPECT_EQ(f["redir_thread"], "this");
  EXPECT_EQ(f["pseudofd"], "0:3/0,1:3/0,2:3/0,3:4/0,4:0/0,4095:0/0,");
  // However the lines fall into reads, they arrive whole and in order, each
  // ended as Enter ends it, and then reads answer 0, as after Ctrl-D.
  std::string joined;
  int i = 0;
  for (; i < 4; ++i) {
    std::string r = f["read[" + std::to_string(i) + "]"];
    if (r == "0:") break;
    joined += r.substr(r.find(':') + 1);
  }
  EXPECT_EQ(joined, "hello\\nsecond line\\nno newline\\n");
  EXPECT_LT(i, 4);
  // The Lisp's bytes reach standard output unchanged: no CRs added.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  ASSERT_GE(r.out.size(), report(0).size());
  EXPECT_EQ(r.out.substr(r.out.size() - report(0).size()), report(0));
}

TEST(ConsoleMode, StartupFileLinesAreEchoedToTheConsole) {
  char dir[] = "/tmp/zyl-console-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/start.cl";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fputs("(go)\n", f);
  std::fclose(f);
  child_result r =
      run_child(bin("lisp_test_plain"), {"+s", file, "-build"}, stub_env("read:2"), "typed\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(go)\nread[0]=5:(go)\\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(dump_fields(r.out)["read[1]"], "6:typed\\n");
  unlink(file.c_str());
  rmdir(dir);
}

TEST(ConsoleMode, WithoutATerminalEveryRunEnds) {
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string shell;  // how standard input is set up
    int status;
  } runs[] = {
      {"/dev/null, status 3 keeps nothing open", {"-build"}, "exec </dev/null", 3},
      {"closed, +p", {"+p", "-build"}, "exec <&-", 0},
      {"a file of lines, status 0", {"-build"}, "printf 'one\\ntwo\\n' >\"$TMPDIR_FILE\"; exec <\"$TMPDIR_FILE\"", 0},
      {"a file of lines, +p", {"+p", "-build"}, "exec <\"$TMPDIR_FILE\"", 0},
  };
  char file[] = "/tmp/zyl-console-input-XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& run : runs) {
    std::string shell = "TMPDIR_FILE=" + std::string(file) + "; " + run.shell;
    std::vector<std::string> args = {"-c", shell + "; exec \"$0\" \"$@\"", bin("lisp_test_plain")};
    args.insert(args.end(), run.args.begin(), run.args.end());
    child_result r = run_child("/bin/sh", args, stub_env("exit:" + std::to_string(run.status)));
    EXPECT_EQ(r.status, run.status) << run.what << r.err;
    EXPECT_NE(r.out.find(report(run.status)), std::string::npos) << run.what;
  }
  unlink(file);
}

// The real kernel and the sample world: without a terminal (standard input
// from /dev/null, closed, or a file), console mode's standard output is no-console
// mode's plus the exit report.
TEST(ConsoleMode, TheSampleSessionWithoutATerminal) {
  char dir[] = "/tmp/zyl-console-world-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  auto in_world = [&](const std::string& line) {
    return run_child("/bin/sh", {"-c", "cd " + d + " && " + line});
  };
  ASSERT_EQ(in_world(bin("make_sample_world") + " " + d + " >/dev/null").status, 0);
  ASSERT_EQ(in_world(bin("lisp") + " -! -build -B " + d + "/files.bu </dev/null").status, 40);
  ASSERT_EQ(in_world("printf '(+ 1 2)\\nmore\\n' >input.txt").status, 0);
  for (const char* input : {"</dev/null", "<&-", "<input.txt"}) {
    child_result plain = in_world(bin("lisp") + " -! -I sample.hpi " + input);
    ASSERT_EQ(plain.status, 41) << input << plain.out << plain.err;
    child_result console = in_world(bin("lisp") + " +cc -! -I sample.hpi " + input);
    EXPECT_EQ(console.status, 41) << input << console.err;
    EXPECT_EQ(console.out, plain.out + report(41)) << input;
    EXPECT_EQ(console.err, plain.err) << input;
  }
  run_child("/bin/rm", {"-rf", d});
}

TEST(ConsoleMode, DescriptorTwoSharesTheConsolesOutput) {
  child_result r = run_child(bin("lisp_test_plain"), {"-build"}, stub_env("stderr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("to descriptor 2\n"), std::string::npos);
  EXPECT_EQ(r.err.find("to descriptor 2"), std::string::npos);
  // No-console mode keeps the two streams apart.
  r = run_child(bin("lisp_test_plain"), {"+c", "-build"}, stub_env("stderr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(report(0)), std::string::npos);
}

// A child whose standard input stays open until the test closes it.
struct LiveChild {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string seen;

  LiveChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int i[2], o[2];
    if (pipe(i) || pipe(o)) return;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      for (int fd : {i[0], i[1], o[0], o[1]}) close(fd);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  ~LiveChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  // Reads until the text appears (true) or 20 s pass or output ends.
  bool wait_for(const std::string& text) {
    while (seen.find(text) == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      char buffer[4096];
      ssize_t n = read(out, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Ends the child's input (unless keep_input) and waits for its end.
  int finish(bool keep_input = false) {
    if (in >= 0 && !keep_input) {
      close(in);
      in = -1;
    }
    wait_for("\x01never");  // read to the end
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST(ConsoleMode, EachCtrlCInterruptsOnce) {
  LiveChild child({bin("lisp_test_plain"), "-build"}, stub_env("waitsignal"));
  ASSERT_TRUE(child.wait_for("ready\n"));
  kill(child.pid, SIGINT);
  ASSERT_TRUE(child.wait_for(report(0)));
  EXPECT_NE(child.seen.find("signals=1\n"), std::string::npos) << child.seen;
  EXPECT_EQ(child.finish(), 0);
}

TEST(ConsoleMode, KeptOpenUntilInputEndsOrCtrlC) {
  for (bool by_ctrl_c : {false, true}) {
    LiveChild child({bin("lisp_test_plain"), "+p", "-build"}, stub_env("exit:4"));
    ASSERT_TRUE(child.wait_for(report(4)));
    EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0);  // kept open
    if (by_ctrl_c) kill(child.pid, SIGINT);
    EXPECT_EQ(child.finish(), 4) << by_ctrl_c;
  }
}

// After the exit report the console stays open (while input can still come)
// for +p, or for a status other than 0 outside makefile mode (+M).
TEST(ConsoleMode, KeepOpenFollowsTheStatusMakefileModeAndP) {
  struct {
    std::vector<std::string> options;
    int status;
    bool kept;
  } runs[] = {
      {{}, 0, false}, {{}, 4, true}, {{"+M"}, 4, false}, {{"+p"}, 0, true}, {{"+p", "+M"}, 4, true},
  };
  for (const auto& run : runs) {
    std::vector<std::string> args = {bin("lisp_test_plain")};
    args.insert(args.end(), run.options.begin(), run.options.end());
    args.push_back("-build");
    LiveChild child(args, stub_env("exit:" + std::to_string(run.status)));
    ASSERT_TRUE(child.wait_for(report(run.status))) << run.status;
    if (run.kept) {
      // Still there a while after the report: its output has not ended.
      pollfd p{child.out, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 300), 0) << run.status << " " << run.options.size();
      EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0);
    }
    // A console not kept ends with its input still open.
    EXPECT_EQ(child.finish(run.kept ? false : true), run.status) << run.options.size();
  }
}

TEST(ConsoleMode, SigtermClosesTheConsoleOfARunningLispWithStatus1) {
  LiveChild child({bin("lisp_test_plain"), "-build"}, stub_env("read:1"));
  ASSERT_TRUE(child.wait_for("launcher_build="));
  // The first close is a request to the Lisp (the stand-in ignores it); the
  // second closes the console while the Lisp still runs.
  kill(child.pid, SIGTERM);
  ASSERT_TRUE(child.wait_for("remote_command=2,5\n")) << child.seen;
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.finish(true), 1) << child.seen;  // input still open: the close ends it
}

}  // namespace
