// Captures what a test's code writes to descriptor 2 while the capture is
// open. Buffered stdio is flushed on both sides so nothing written before or
// during the capture lands on the wrong side of it. Single-threaded use: the
// descriptor swap is process-wide.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tw {

class stderr_capture {
 public:
  stderr_capture() {
    if (pipe(fds_) != 0) return;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;
  ~stderr_capture() {
    if (saved_ >= 0) take();
  }
  // Puts descriptor 2 back and returns what was written meanwhile.
  std::string take() {
    std::string s;
    if (saved_ < 0) return s;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    close(fds_[1]);
    char buf[512];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    close(fds_[0]);
    return s;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

}  // namespace tw
