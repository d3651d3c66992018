// Runs a function or a program in a child process with a time limit and
// collects its standard output and error (merged) and how it ended.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// exit_code keeps its -1 when the child died by a signal, overran its limit or never started
// because no pipe could be made, so a crash cannot pass for an ordinary exit status.
struct ChildResult {
  bool timed_out = false;
  int exit_code = -1;  // when it exited
  std::string output;
};

inline ChildResult RunChild(const std::function<void()>& body, int timeout_ms = 20000,
                            const char* directory = nullptr) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The child's input is at its end from the start, so code that asks at the console reads end
    // of file instead of waiting. Status 120 means the directory could not be entered, 121 that
    // body returned.
    close(pipe_fds[0]);
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    if (directory && chdir(directory) != 0) _exit(120);
    body();
    _exit(121);
  }
  // While the parent held a write end, read could never report end of file and every run would
  // last until the deadline.
  close(pipe_fds[1]);
  ChildResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    // Recomputed on each pass, so a child that keeps printing gains no extra time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check above decides.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

inline ChildResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                              const char* directory, int timeout_ms = 20000) {
  return RunChild(
      [&] {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv returns only on failure, which then shows as status 127.
        execv(program.c_str(), argv.data());
        _exit(127);
      },
      timeout_ms, directory);
}
