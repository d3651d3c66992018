// A sample file's listing as the independent reader prints it, and the
// listing split into each thread's samples.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tools/profile/sample_file_reader.h"

namespace diag_test {

inline std::string sample_listing(const std::vector<uint8_t>& file, sample_file::failure* why, bool* ok) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  *ok = sample_file::dump(file, out, why);
  std::fclose(out);
  std::string listing(buffer, size);
  std::free(buffer);
  return listing;
}

inline std::map<int, std::vector<std::string>> samples_by_thread(const std::string& listing) {
  std::map<int, std::vector<std::string>> out;
  size_t at = 0;
  while (at < listing.size()) {
    size_t next = listing.find("thread ", at + 1);
    if (next == std::string::npos) next = listing.size();
    std::string one = listing.substr(at, next - at);
    out[std::atoi(one.c_str() + 7)].push_back(one);
    at = next;
  }
  return out;
}

}  // namespace diag_test
