// The fuzz entries replayed on seeds made by our writers (a pll, a string
// file, a dump file, a code file) and on seeded mutations and truncations
// of each: every input ends without a crash (and, under AddressSanitizer,
// without a read out of bounds). With ZYL_FUZZ_SEED_DIR set, the seeds are
// also written there (<dir>/<target>/seed) as the libFuzzer targets' first
// corpus (tools/fuzz.sh).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "pll_fuzz_entry.h"
#include "tools/pll/pll_writer.h"

namespace {

// Holds two of the names pll_fuzz_one looks up, and code both longer than one 4096-byte chunk and
// as short as 16 bytes.
std::vector<uint8_t> pll_seed() {
  pllw::pll_writer w;
  for (const char16_t* s : {u"car", u"cdr", u"a-longer-name-than-eight"}) w.add_string(s);
  std::vector<uint8_t> code(5000);
  for (size_t i = 0; i < code.size(); ++i) code[i] = uint8_t(i * 13);
  w.add_code(code);
  w.add_code(std::span<const uint8_t>(code.data(), 16));
  return w.build(1, 2);
}

// Builds the string file by hand: a 16-byte header with count and total, then one string object
// after another. The lengths 0, 7 and 8 sit on both sides of a change in padded size.
std::vector<uint8_t> str_seed() {
  std::vector<uint8_t> b(16, 0);
  int64_t n = 0;
  for (const char16_t* s : {u"", u"abcdefg", u"abcdefgh"}) {
    size_t c = std::char_traits<char16_t>::length(s);
    // Sixteen header bytes, the characters and at least two zero bytes, rounded up to 16: 7
    // characters give 32 bytes, 8 give 48.
    size_t size = (2 * c + 33) & ~size_t{15};
    std::vector<uint8_t> r(size, 0);
    r[0] = 0x75;
    // The length word is a fixnum, the count shifted left by 3: 7 is stored as 56.
    uint64_t len = c << 3;
    std::memcpy(&r[8], &len, 8);
    std::memcpy(&r[16], s, 2 * c);
    b.insert(b.end(), r.begin(), r.end());
    // The count is kept negative: three strings leave -3.
    --n;
  }
  // The total leaves out the 16-byte header: 32 + 32 + 48 = 112.
  uint64_t total = b.size() - 16;
  std::memcpy(&b[0], &n, 8);
  std::memcpy(&b[8], &total, 8);
  return b;
}

std::vector<uint8_t> dump_seed() {
  std::vector<uint8_t> b(8, 0);
  std::vector<uint8_t> code(40, 0x90);
  std::vector<uint8_t> image = pllw::code_image(code);
  uint64_t address = 0x600000010000, size = image.size();
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&address), reinterpret_cast<uint8_t*>(&address) + 8);
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&size), reinterpret_cast<uint8_t*>(&size) + 8);
  b.insert(b.end(), image.begin(), image.end());
  // Known only once everything is appended, and it counts the eight bytes that hold it.
  uint64_t length = b.size();
  std::memcpy(&b[0], &length, 8);
  return b;
}

std::vector<uint8_t> code_seed() {
  std::vector<uint8_t> b(8, 0);
  uint64_t stamp = 12345;
  std::memcpy(&b[0], &stamp, 8);
  std::vector<uint8_t> image = pllw::code_image(std::vector<uint8_t>(40, 0x90));
  uint64_t size = image.size(), offset = 8;
  // The image's last word is replaced by the file offset of its record, 8, where the size word
  // stands after the stamp. codefile_fuzz_one asks for that same offset.
  std::memcpy(&image[image.size() - 8], &offset, 8);
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&size), reinterpret_cast<uint8_t*>(&size) + 8);
  b.insert(b.end(), image.begin(), image.end());
  return b;
}

TEST(PllFuzzSeeds, SeedsAndMutationsReplayWithoutCrash) {
  struct target {
    std::vector<uint8_t> seed;
    void (*entry)(const uint8_t*, size_t);
    int rounds;
    const char* name;
  } targets[] = {{pll_seed(), pll_fuzz_one, 300, "pll"},
                 {str_seed(), strfile_fuzz_one, 300, "strfile"},
                 {dump_seed(), dumpfile_fuzz_one, 300, "dumpfile"},
                 {code_seed(), codefile_fuzz_one, 100, "codefile"}};
  // The seeds are written before any replay, so they are on disk even if a replay crashes.
  if (const char* dir = std::getenv("ZYL_FUZZ_SEED_DIR")) {
    for (auto& t : targets) {
      std::filesystem::path d = std::filesystem::path(dir) / t.name;
      std::filesystem::create_directories(d);
      std::ofstream(d / "seed", std::ios::binary)
          .write(reinterpret_cast<const char*>(t.seed.data()), std::streamsize(t.seed.size()));
    }
  }
  // A fixed seed gives the same mutations on every run, so a failure can be repeated.
  std::mt19937_64 rng(2525);
  for (auto& t : targets) {
    t.entry(t.seed.data(), t.seed.size());
    for (int i = 0; i < t.rounds; ++i) {
      std::vector<uint8_t> b = t.seed;
      int edits = 1 + int(rng() % 4);
      // The XOR value lies in 1 to 255, never 0, so each edit changes the byte it hits.
      for (int e = 0; e < edits; ++e) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
      // About one input in four is cut, to any length from 0 to one less than the full size.
      if (rng() % 4 == 0) b.resize(rng() % b.size());
      t.entry(b.data(), b.size());
    }
  }
}

}  // namespace
