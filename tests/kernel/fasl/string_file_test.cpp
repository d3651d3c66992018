// The string file against golden bytes: record sizes for 0, 7 and 8
// characters, the header after n records, upper-casing, records of
// concurrent writers never interleaved, the forced write error; and our pll
// tool's reader of the file, which refuses what does not add up.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/fasl/pure_library.h"
#include "kernel/startup/kernel_entry.h"
#include "tools/pll/pll_writer.h"

extern "C" {
extern uint64_t str_file;
extern int64_t str_file_count;
extern uint64_t str_file_size;
}

namespace {

// A file that cannot be opened yields an empty vector, not an error, so a missing file shows up in
// the caller's size check or in the reader's refusal.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process id in the name keeps test processes running at the same time from sharing a file.
std::string temp_path(const char* name) {
  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name + std::to_string(::getpid());
}

// The size counts 16-bit units and leaves out the terminator, so the NUL found in the records
// comes from the writer.
void write(const std::u16string& s, int upcase = 0) {
  write_str_file_units(reinterpret_cast<const uint16_t*>(s.data()), s.size(), upcase);
}

// Copies instead of casting, since the bytes carry no alignment promise for a 64-bit load. There
// is no bounds check: the caller needs at + 8 <= b.size().
uint64_t u64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

TEST(StringFile, GoldenRecordsAndHeaderAfterClose) {
  std::string path = temp_path("golden.str");
  open_str_file(path.c_str(), 0);
  ASSERT_NE(str_file, 0u);
  write(u"");
  write(u"abcdefg");
  write(u"abcdefgh");
  write(u"Mixed", 1);
  close_str_file();
  EXPECT_EQ(str_file, 0u);
  std::vector<uint8_t> b = slurp(path);
  // Sizes 32, 32, 48, 32 after the 16-byte header.
  ASSERT_EQ(b.size(), 16u + 32 + 32 + 48 + 32);
  // The header holds the record count negated: four writes give -4.
  EXPECT_EQ(int64_t(u64(b, 0)), -4);
  // The byte total leaves out the header itself: 32 + 32 + 48 + 32 = 144.
  EXPECT_EQ(u64(b, 8), 144u);
  // Record 0: type byte, zeros, length 0, a 16-bit 0.
  EXPECT_EQ(u64(b, 16), 0x75u);
  EXPECT_EQ(u64(b, 24), 0u);
  EXPECT_EQ(b[32] | b[33] << 8, 0);
  // Record 1: 7 characters, length fixnum 56, then the NUL unit.
  EXPECT_EQ(u64(b, 48), 0x75u);
  EXPECT_EQ(u64(b, 56), 7u * 8);
  // Record 1 starts at 16 + 32 = 48 and its characters follow a 16-byte head, at 64. Seven units
  // and the NUL take 16 bytes, so the record ends exactly at 80.
  EXPECT_EQ(std::memcmp(b.data() + 64, u"abcdefg", 14), 0);
  EXPECT_EQ(b[78] | b[79] << 8, 0);
  // Record 2: 8 characters need 48 bytes.
  EXPECT_EQ(u64(b, 88), 8u * 8);
  // Record 2 starts at 80. Its head, 16 bytes of text and the NUL make 34 bytes, which round up to
  // 48, so record 3 starts at 128 and its text at 144.
  EXPECT_EQ(std::memcmp(b.data() + 96, u"abcdefgh", 16), 0);
  // Record 3: upper-cased in the file.
  EXPECT_EQ(std::memcmp(b.data() + 144, u"MIXED", 10), 0);
  std::vector<std::u16string> strings;
  std::string error;
  ASSERT_TRUE(pllw::read_str_file(b, &strings, &error)) << error;
  EXPECT_EQ(strings, (std::vector<std::u16string>{u"", u"abcdefg", u"abcdefgh", u"MIXED"}));
  ::unlink(path.c_str());
}

TEST(StringFile, ConcurrentWritersNeverInterleaveRecords) {
  std::string path = temp_path("threads.str");
  open_str_file(path.c_str(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Letter and length both follow from t: 3 a's, 8 b's, 13 c's, 18 d's. A record mixed from
      // two writers would break that pairing.
      std::u16string s(size_t(3 + 5 * t), char16_t(u'a' + t));
      for (int i = 0; i < 200; ++i) write(s);
    });
  // Joined before the close, so that all 4 * 200 records are in the file when the header is
  // completed.
  for (auto& th : threads) th.join();
  close_str_file();
  std::vector<std::u16string> strings;
  std::string error;
  ASSERT_TRUE(pllw::read_str_file(slurp(path), &strings, &error)) << error;
  ASSERT_EQ(strings.size(), 800u);
  for (const auto& s : strings) {
    ASSERT_FALSE(s.empty());
    // The first letter gives back the writer's t, and with it the expected length. The order of
    // records between threads is left open.
    int t = s[0] - u'a';
    EXPECT_EQ(s, std::u16string(size_t(3 + 5 * t), s[0]));
  }
  ::unlink(path.c_str());
}

TEST(StringFile, ReaderRefusesFilesThatDoNotAddUp) {
  std::string path = temp_path("bad.str");
  open_str_file(path.c_str(), 0);
  write(u"one");
  write(u"three");
  close_str_file();
  std::vector<uint8_t> good = slurp(path);
  ::unlink(path.c_str());
  // Each case damages one thing in an 80-byte file: the header and two 32-byte records. The
  // count's low byte goes from 0xfe (-2) to 0xfd (-3), the total from 64 to 80, and the first
  // length from 24 to 0x7f18, which is 4067 characters.
  struct mutation {
    const char* what;
    void (*apply)(std::vector<uint8_t>&);
  } cases[] = {
      {"unclosed", [](std::vector<uint8_t>& b) { std::memset(b.data(), 0, 16); }},
      {"count too large", [](std::vector<uint8_t>& b) { b[0] = 0xfd; }},
      {"total too large", [](std::vector<uint8_t>& b) { b[8] += 16; }},
      {"bad type", [](std::vector<uint8_t>& b) { b[16] = 0x77; }},
      {"length past the end", [](std::vector<uint8_t>& b) { b[25] = 0x7f; }},
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 16); }},
      {"short header", [](std::vector<uint8_t>& b) { b.resize(8); }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = good;
    c.apply(b);
    std::vector<std::u16string> strings;
    std::string error;
    EXPECT_FALSE(pllw::read_str_file(b, &strings, &error)) << c.what;
    EXPECT_FALSE(error.empty());
  }
}

// Descriptor 0 means "no string file": with standard input closed, the
// file is opened on another descriptor.
TEST(StringFileDeath, NeverOnDescriptorZero) {
  std::string path = temp_path("zero.str");
  // The statement runs in a child process, so the parent keeps its standard input. An open takes
  // the lowest free descriptor, which would be 0 here.
  EXPECT_EXIT(({
                ::close(0);
                open_str_file(path.c_str(), 0);
                write(u"kept");
                close_str_file();
                std::vector<std::u16string> strings;
                std::string error;
                _exit(str_file == 0 && pllw::read_str_file(slurp(path), &strings, &error) && strings.size() == 1
                          ? 0 : 1);
              }),
              ::testing::ExitedWithCode(0), "");
  ::unlink(path.c_str());
}

TEST(StringFileDeath, ForcedWriteErrorEndsTheProcessWithStatus1) {
  std::string path = temp_path("forced.str");
  // The flag is set after the open, so the write is what fails, and only in the child, so later
  // tests need no reset.
  EXPECT_EXIT(({
                open_str_file(path.c_str(), 0);
                zyl_force_write_error = 1;
                write(u"x");
              }),
              ::testing::ExitedWithCode(1), "");
  ::unlink(path.c_str());
}

}  // namespace
