// The running mutex across processes: while this process holds it, another
// process's flock on the same file fails; once released it succeeds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" int64_t sy_set_running_mutex(void);

namespace {

int other_process_locks(const std::string& file) {
  std::string cmd = "flock -n '" + file + "' true";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunningMutex, HeldAgainstOtherProcesses) {
  int64_t fd = sy_set_running_mutex();
  ASSERT_GE(fd, 0);
  char path[4096] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_GT(readlink(link.c_str(), path, sizeof path - 1), 0);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string folder(path, std::string(path).rfind('/'));
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the folder is the user's own";
  EXPECT_EQ(other_process_locks(path), 1) << "held";
  EXPECT_EQ(sy_set_running_mutex(), -1) << "a second claim (its own open file) is refused too";
  close(int(fd));
  EXPECT_EQ(other_process_locks(path), 0) << "released with the descriptor";
}

}  // namespace
