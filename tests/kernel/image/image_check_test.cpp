// The image checks on their own: a real saved image (made by a cold build
// of the sample world in a child process) passes; prefixes are found by
// their digit and must keep the areas' file positions aligned; seeded
// mutations of the header, the area table and the kernel data, and
// truncations at every piece's edge, are answered without a fault (the
// fuzz target's replay); a prefix file must begin with the digit of its
// length.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/image/image_save.h"
#include "tests/kernel/image/image_check_fuzz_entry.h"
#include "tools/world/sample_world.h"

namespace {

std::vector<uint8_t> saved_image() {
  static std::vector<uint8_t> image;
  if (!image.empty()) return image;
  char tmpl[] = "/tmp/image_check_XXXXXX";
  if (!mkdtemp(tmpl)) return image;
  std::string dir = tmpl;
  sample_world::options o;
  o.conses = 5000;
  o.image = dir + "/seed.hpi";
  if (!sample_world::write_bundle(dir, o)) return image;
  const char* bin = std::getenv("ZYL_TEST_BIN");
  std::string cmd = "cd " + dir + " && " + (bin ? bin : ".") + "/lisp -build -B " + dir +
                    "/files.bu >/dev/null 2>&1";
  int w = std::system(cmd.c_str());
  if (WIFEXITED(w) && WEXITSTATUS(w) == 40) {
    std::ifstream in(o.image, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::system(("rm -rf " + dir).c_str());
  return image;
}

// check_image's messages are not this test's output.
int quiet_check(const std::vector<uint8_t>& bytes) {
  fflush(stderr);
  int saved = dup(2), null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  int r = image_check_fuzz_one(bytes.data(), bytes.size());
  dup2(saved, 2);
  close(saved);
  close(null);
  return r;
}

TEST(ImageCheck, ASavedImagePassesAndItsPrefixMustKeepAlignment) {
  std::vector<uint8_t> image = saved_image();
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(quiet_check(image), 1);
  for (int n = 1; n <= 9; ++n) {
    std::vector<uint8_t> prefixed(size_t(n) * 8192, 0);
    prefixed[0] = uint8_t('0' + n);
    prefixed.insert(prefixed.end(), image.begin(), image.end());
    // Only a prefix of a whole number of chunks keeps every area's file
    // position a multiple of 64 KB, as the saver writes them.
    EXPECT_EQ(quiet_check(prefixed), n == 8 ? 1 : 0) << n;
  }
}

TEST(ImageCheck, MutationsAndTruncationsAreAnsweredWithoutAFault) {
  std::vector<uint8_t> image = saved_image();
  ASSERT_FALSE(image.empty());
  const char* seed_text = std::getenv("ZYL_GC_SEED");
  std::mt19937_64 rng(seed_text ? std::strtoull(seed_text, nullptr, 0) : 19);
  constexpr size_t kEnd = 98488 + 3018;
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> m = image;
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = (rng() % 2) ? rng() % 160 : 160 + rng() % (kEnd - 160);
      m[at] = uint8_t(rng());
    }
    refused += quiet_check(m) == 0;
  }
  EXPECT_GT(refused, 0);
  for (size_t cut : {size_t(0), size_t(1), size_t(159), size_t(160), size_t(98471), size_t(98472),
                     size_t(kEnd - 1), size_t(kEnd), image.size() - 1}) {
    std::vector<uint8_t> t(image.begin(), image.begin() + cut);
    EXPECT_EQ(quiet_check(t), 0) << cut;
  }
}

TEST(ImageCheck, APrefixFileBeginsWithTheDigitOfItsLength) {
  struct {
    char digit;
    size_t length;
    int64_t copied;
  } cases[] = {
      {'1', 8192, 8192}, {'9', 9 * 8192, 9 * 8192}, {'2', 8192, 0},
      {'1', 8191, 0},    {'0', 8192, 0},             {'x', 8192, 0}, {'1', 0, 0},
  };
  for (const auto& c : cases) {
    char in_name[] = "/tmp/prefix_in_XXXXXX", out_name[] = "/tmp/prefix_out_XXXXXX";
    int in = mkstemp(in_name), out = mkstemp(out_name);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    std::vector<uint8_t> bytes(c.length, 'p');
    if (!bytes.empty()) bytes[0] = uint8_t(c.digit);
    ASSERT_EQ(write(in, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    lseek(in, 0, SEEK_SET);
    EXPECT_EQ(copy_hpiheader(out, in), c.copied) << c.digit << " " << c.length;
    close(in);
    close(out);
    unlink(in_name);
    unlink(out_name);
  }
}

}  // namespace
