// The mode line on a real pipe: exact four-byte texts, the collection hooks,
// a short text padded, and a reader that went away turning it off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "descriptor_table.h"
#include "kernel/os/pseudofd_table.h"

extern "C" {
uint64_t run_bar_hook(int64_t op, uint64_t argument);
int64_t wakeup_hook_p(void);
int64_t sy_set_splash(const void* bitmap, int64_t bitmap_size, const void* title, int64_t title_size);
}

namespace {

std::string drain(int fd) {
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST(ModeLine, WritesFourBytesAndStopsWhenTheReaderIsGone) {
  descriptor_table table;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  int p = allocate_pseudofd(uint64_t(fds[1]), pseudofd_crt);
  run_bar_hook(1, uint64_t(p));
  run_bar_hook(2, 0);
  EXPECT_EQ(drain(fds[0]), "Run ");
  using hook = int64_t (*)(void);
  reinterpret_cast<hook>(run_bar_hook(4, 0))();
  reinterpret_cast<hook>(run_bar_hook(5, 0))();
  EXPECT_EQ(drain(fds[0]), "GC  Run ");
  static const char shorter[] = "ab";  // two bytes and a NUL: padded, not overread
  EXPECT_EQ(run_bar_hook(0, uint64_t(reinterpret_cast<uintptr_t>(shorter))), 4u);
  EXPECT_EQ(drain(fds[0]), "ab  ");
  close(fds[0]);
  EXPECT_EQ(wakeup_hook_p(), p);
  run_bar_hook(3, 0);  // the reader is gone: error 32, the mode line turns off
  EXPECT_EQ(wakeup_hook_p(), 0);
  int error = 0;
  win_close(p, &error);
}

TEST(ModeLine, SplashSizesAreChecked) {
  descriptor_table table;
  EXPECT_EQ(sy_set_splash("bm", -1, "t", 1), -1);
  EXPECT_EQ(sy_set_splash("bm", 2, "t", -5), -1);
  EXPECT_EQ(sy_set_splash("bm", 2, "title", 5), 0);
  EXPECT_EQ(sy_set_splash("BMP", 3, "x", 1), 0) << "replaces the copies";
  EXPECT_EQ(sy_set_splash(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(redir->splash_bitmap_size, 0u);
  free(redir->splash_bitmap);
  free(redir->splash_title);
}

}  // namespace
