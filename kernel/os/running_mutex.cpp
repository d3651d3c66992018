// The running mutex: one lock per installation that tells other sessions
// this one runs. It is an flock()ed file named after the installation's
// mutex name, in a folder of the user's own.
//
// Invariants:
// - The folder is $XDG_RUNTIME_DIR when that is a real folder of ours with
//   mode 0700, else /tmp/zyl-<uid>, made 0700 and checked to be ours, not a
//   link and not open to others; otherwise nothing is locked.
// - The file is opened 0600 with O_NOFOLLOW, so no link planted in the folder
//   redirects it; the lock lasts until the process ends (the descriptor is
//   never closed) and dies with it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/startup/host_entries.h"

namespace {

bool own_private_folder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string lock_folder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && own_private_folder(runtime)) return runtime;
  std::string mine = "/tmp/zyl-" + std::to_string(geteuid());
  mkdir(mine.c_str(), 0700);
  return own_private_folder(mine) ? mine : std::string();
}

}  // namespace

// The descriptor holding the lock; -1 when another process holds it or no
// private folder can be had.
extern "C" int64_t sy_set_running_mutex(void) {
  std::string folder = lock_folder();
  if (folder.empty()) return -1;
  char name[260];
  sy_zyl_mutex_name(name);
  std::string file = folder + "/";
  for (const char* p = name; *p; ++p) file += (*p == '\\' || *p == '/') ? '-' : *p;
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
