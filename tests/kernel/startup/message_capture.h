// Collects the kernel's messages in tests. Kernel messages go to descriptor
// 1, and, once the descriptor layer routes it, to the session's console
// through the redirection record: the capture takes both, so a test reads
// the messages whichever way they travel. What it caught is also copied to
// the real standard output at the end, so nothing printed meanwhile is lost.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "kernel/startup/host_entries.h"
#include "launcher_contract.h"

class MessageCapture {
 public:
  MessageCapture() {
    text().clear();
    std::fflush(stdout);
    saved_stdout_ = dup(1);
    file_ = std::tmpfile();
    if (file_) dup2(fileno(file_), 1);
    record_ = redir_record{};
    record_.write = &MessageCapture::write;
    setup_redir(&record_);
  }
  ~MessageCapture() {
    setup_redir(nullptr);
    std::string caught = str();
    std::fflush(stdout);
    dup2(saved_stdout_, 1);
    close(saved_stdout_);
    if (file_) std::fclose(file_);
    std::fwrite(caught.data(), 1, caught.size(), stdout);
    std::fflush(stdout);
  }
  std::string str() const {
    std::fflush(stdout);
    std::string all;
    if (file_) {
      std::rewind(file_);
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) all.append(buffer, n);
      std::fseek(file_, 0, SEEK_END);
    }
    std::lock_guard hold(mutex());
    return all + text();
  }

 private:
  static std::string& text() {
    static std::string collected;
    return collected;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int64_t write(int, const char* bytes, int64_t length, int* error) {
    if (error) *error = 0;
    std::lock_guard hold(mutex());
    text().append(bytes, static_cast<size_t>(length));
    return length;
  }
  redir_record record_;
  FILE* file_ = nullptr;
  int saved_stdout_ = -1;
};
