// The bundle fuzz entry (see bundle_fuzz_entry.h): the bytes live in an
// anonymous memory file named through /proc/self/fd, so no scratch files
// are left behind.
#include "bundle_fuzz_entry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/fasl/fasl_bundle.h"
#include "kernel/fasl/fasl_scan.h"
#include "kernel/os/file_layer.h"
#include "kernel/startup/kernel_entry.h"
#include "tests/kernel/os/descriptors/descriptor_table.h"

void bundle_fuzz_one(const uint8_t* data, size_t size) {
  static descriptor_table table;
  int mfd = memfd_create("bundle", MFD_CLOEXEC);
  if (mfd < 0) return;
  if (size && write(mfd, data, size) != ssize_t(size)) {
    close(mfd);
    return;
  }
  char* saved = bundlename;
  std::string path = "/proc/self/fd/" + std::to_string(mfd);
  bundlename = path.data();
  (void)fasl_validation(path.c_str());
  for (const char* name : {"sys/startup.fasl", "SYS\\startup.fasl", ""}) {
    int64_t fd = bundlefind_fd_int(name, path.c_str());
    if (fd >= 0) {
      {
        fasl_file_source in{int(fd)};
        fasl_visitor v;
        (void)fasl_read(in, {}, v);
      }
      cl_close(int(fd));
    }
    (void)search_bundle_name(name);
  }
  bundlename = saved;
  close(mfd);
}
