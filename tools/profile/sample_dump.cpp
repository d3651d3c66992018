// sample_dump FILE: prints every sample of a profiler sample file with its
// whole stack; a corrupt file ends with "sample file corrupt at byte <n>:
// <reason>" on standard error and status 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/profile/sample_file_reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sample_dump FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::perror(argv[1]);
    return 2;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sample_file::failure why;
  bool ok = sample_file::dump(bytes, stdout, &why);
  std::fflush(stdout);
  if (!ok) {
    std::fprintf(stderr, "sample file corrupt at byte %llu: %s\n", static_cast<unsigned long long>(why.byte),
                 why.reason.c_str());
    return 1;
  }
  return 0;
}
