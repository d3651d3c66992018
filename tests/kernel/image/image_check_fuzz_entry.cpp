// The image checks' fuzz entry (image_check_fuzz_entry.h).
#include "tests/kernel/image/image_check_fuzz_entry.h"

#include <sys/mman.h>
#include <unistd.h>

#include "kernel/image/image_check.h"

// Runs check_image over the bytes from an in-memory file; -1 means that file could not be created.
int image_check_fuzz_one(const uint8_t* data, size_t size) {
  int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    // A failed write ends the copy, and the shorter file is still checked.
    if (w <= 0) break;
    done += size_t(w);
  }
  // Shared by successive calls, so calls must not overlap.
  static checked_image c;
  int r = check_image(fd, "fuzz.hpi", &c);
  close(fd);
  return r;
}
