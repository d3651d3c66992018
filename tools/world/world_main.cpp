// zylworld OUT: writes the test world's bundle (sys/startup.fasl) to OUT.
#include <cstdio>

#include "tools/world/world_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s bundle\n", argv[0]);
    return 2;
  }
  if (!world::write_startup_bundle(argv[1])) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
