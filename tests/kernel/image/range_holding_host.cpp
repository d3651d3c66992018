// A host program of the launcher's start-up code that first holds a range
// of the address space: range_holding_host START BYTES lisp-words...
// (START and BYTES in hexadecimal), so that an image restored by it finds
// its saved heap range, and the range above, taken.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "launcher/startup.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s START BYTES lisp-words...\n", argv[0]);
    return 2;
  }
  uint64_t start = std::strtoull(argv[1], nullptr, 16), bytes = std::strtoull(argv[2], nullptr, 16);
  void* held = mmap(reinterpret_cast<void*>(start), bytes, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (held != reinterpret_cast<void*>(start)) {
    std::fprintf(stderr, "%s: cannot hold the range\n", argv[0]);
    return 2;
  }
  argv[2] = argv[0];
  start_lisp_from_words(word_list(argv + 2, argv + argc), 0, 0);
}
