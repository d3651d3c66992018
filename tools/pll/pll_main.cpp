// zylpll: builds a pure library from string files and dump files.
//
//   zylpll -o OUT.pll [-V version] [-T timestamp] [-s FILE.str]... [-d FILE.dump]...
//
// Every input is read whole and checked before anything is written; a bad
// input ends the tool with its message and status 1, leaving OUT untouched.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/pll/pll_writer.h"

int main(int argc, char** argv) {
  std::string out;
  uint16_t version = 1;
  uint64_t timestamp = uint64_t(std::time(nullptr));
  pllw::pll_writer w;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "zylpll: %s wants an argument\n", a.c_str());
      return 1;
    }
    std::string v = argv[++i];
    std::string error;
    if (a == "-o") {
      out = v;
    } else if (a == "-V") {
      version = uint16_t(std::strtoul(v.c_str(), nullptr, 0));
    } else if (a == "-T") {
      timestamp = std::strtoull(v.c_str(), nullptr, 0);
    } else if (a == "-s" || a == "-d") {
      std::vector<uint8_t> bytes;
      if (!pllw::read_whole_file(v, &bytes, &error)) {
        std::fprintf(stderr, "zylpll: %s\n", error.c_str());
        return 1;
      }
      if (a == "-s") {
        std::vector<std::u16string> strings;
        if (!pllw::read_str_file(bytes, &strings, &error)) {
          std::fprintf(stderr, "zylpll: %s: %s\n", v.c_str(), error.c_str());
          return 1;
        }
        for (const auto& s : strings) w.add_string(s);
      } else {
        std::vector<std::vector<uint8_t>> images;
        if (!pllw::read_dump_file(bytes, &images, &error)) {
          std::fprintf(stderr, "zylpll: %s: %s\n", v.c_str(), error.c_str());
          return 1;
        }
        for (const auto& image : images) w.add_code_image(image);
      }
    } else {
      std::fprintf(stderr, "zylpll: unknown option %s\n", a.c_str());
      return 1;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: zylpll -o OUT.pll [-V version] [-T timestamp] [-s FILE.str]... [-d FILE.dump]...\n");
    return 1;
  }
  std::string error;
  if (!w.write_file(out, version, timestamp, &error)) {
    std::fprintf(stderr, "zylpll: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
