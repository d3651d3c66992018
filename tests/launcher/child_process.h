// Runs a program as a child process with its own environment additions and
// standard input, and collects its standard output, standard error and exit
// status (or the signal that ended it); and reads the stand-in kernel's
// report.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// After a normal exit, signal stays 0; after a death by signal, status stays -1. A program that
// could not be started reports 127, and a failed pipe() returns the defaults.
struct child_result {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

inline std::string test_bin_dir() {
  const char* d = std::getenv("ZYL_TEST_BIN");
  return d ? d : ".";
}

// The "name=value" lines of a stand-in kernel's report.
inline std::map<std::string, std::string> dump_fields(const std::string& out) {
  // The first '=' splits a line, so "a=b=c" gives "a" the value "b=c". A line without '=' is
  // dropped, and a repeated name keeps its last value.
  std::map<std::string, std::string> f;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // A last line without a newline ends at out.size(); at then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    size_t eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  return f;
}

// execv does no PATH search, so program must be a path; it also becomes argv[0], and args holds
// just the words after it. A name in both env and unset ends up unset.
inline child_result run_child(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env = {},
                              const std::string& input = "",
                              const std::vector<std::string>& unset = {}) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of in[1], or its own standard input would never reach end of
    // file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    for (const auto& k : unset) unsetenv(k.c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and the flushing of stdio buffers that fork copied from the
    // test process.
    _exit(127);
  }
  // While the parent held a write end of out or err, read would not return 0 and the loop below
  // could not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child may exit without reading its input. With SIGPIPE ignored, write fails with -1 instead
  // of ending the test process; the setting outlasts this call.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  child_result r;
  struct pollfd fds[3];
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    int n = 0;
    // The array is rebuilt on each pass from the ends still open; an index left at -1 makes that
    // stream skipped.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = n++] = {out[0], POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[in_i = n++] = {in[1], POLLOUT, 0};
    // The 30 seconds limit one wait without activity, not the whole run. Output gathered before
    // the kill is still returned.
    if (poll(fds, static_cast<nfds_t>(n), 30000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char buf[65536];
    auto drain = [&](int i, int fd, std::string& into, bool& open) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read too; the stream
      // counts as closed once read returns 0 or fails.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0)
        open = false;
      else
        into.append(buf, static_cast<size_t>(got));
    };
    drain(out_i, out[0], r.out, out_open);
    drain(err_i, err[0], r.err, err_open);
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = (fds[in_i].revents & POLLOUT)
                      ? write(in[1], input.data() + written, input.size() - written)
                      : -1;
      if (w > 0) written += static_cast<size_t>(w);
      if (w <= 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  return r;
}
