// Running the launcher and tools in child processes for the image-road
// tests: a shell command line with its output captured, the binaries'
// directory, and whole files read.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace child_run {

struct run_result {
  int status = -1;        // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string output;     // standard output and error together
};

inline run_result sh(const std::string& command) {
  run_result r;
  FILE* p = popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int w = pclose(p);
  if (WIFEXITED(w)) r.status = WEXITSTATUS(w);
  if (WIFSIGNALED(w)) r.signal = WTERMSIG(w);
  return r;
}

inline std::string bin() {
  const char* b = std::getenv("ZYL_TEST_BIN");
  return b ? b : ".";
}

inline std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace child_run
