// make_sample_world DIR [CONSES [FLAGS [IMAGE]]]: writes DIR/files.bu, the
// sample world's bundle; the image defaults to DIR/sample.hpi.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tools/world/sample_world.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [CONSES [FLAGS [IMAGE]]]\n", argv[0]);
    return 2;
  }
  std::string dir = std::filesystem::absolute(argv[1]).string();
  sample_world::options o;
  if (argc > 2) o.conses = std::strtoll(argv[2], nullptr, 0);
  if (argc > 3) o.flags = std::strtoll(argv[3], nullptr, 0);
  o.image = argc > 4 ? std::filesystem::absolute(argv[4]).string() : dir + "/sample.hpi";
  if (!sample_world::write_bundle(dir, o)) {
    std::fprintf(stderr, "%s: cannot write %s/files.bu\n", argv[0], dir.c_str());
    return 1;
  }
  return 0;
}
