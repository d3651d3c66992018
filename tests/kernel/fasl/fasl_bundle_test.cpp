// Bundle lookup, loose-file timestamps and numbered copies over files made
// by our bundle writer in a scratch directory; corrupt directories and
// offsets are "not found".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "bundle_fuzz_entry.h"
#include "fasl_test_support.h"
#include "kernel/fasl/fasl_bundle.h"
#include "kernel/os/file_layer.h"
#include "kernel/startup/kernel_entry.h"
#include "tests/kernel/os/descriptors/descriptor_table.h"
#include "tools/fasl/bundle_writer.h"

using faslw::bundle_entry;
using faslw::fasl_writer;
using namespace fasl_test;
using bytes = std::vector<uint8_t>;

namespace {

// Writes small bundles and loose fasls into a scratch directory and looks names up in them,
// telling entries apart by the one string each holds. The fixture points the global bundlename at
// its own files.bu, a test puts that file in place, and lookup opens an entry, reads it from the
// returned descriptor and hands back its string, so a wrong offset or version shows up as wrong
// text. The last test drops the fixture and only asks that damaged bundles are survived.
bytes fasl_with_string(const std::string& s, uint32_t stamp = 1) {
  return fasl_writer().header(stamp).string(s).done().take();
}

class Bundles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fasl_bundle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    bundle_ = dir_ + "/files.bu";
    // The global keeps a pointer into bundle_'s own buffer, so bundle_ must not be reassigned or
    // resized while a test runs; TearDown clears the pointer before the string is destroyed.
    bundlename = bundle_.data();
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bundlename = nullptr;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const bytes& b) {
    ASSERT_TRUE(faslw::write_file(path(name), b));
  }
  // The string item of the fasl at the descriptor, or "" when not found.
  std::string lookup(const char* name, const char* loose = nullptr) {
    int64_t fd = bundlefind_fd_int(name, loose);
    if (fd < 0) return "";
    recorder r;
    int result;
    {
      // The inner block ends the source's lifetime before cl_close gives its descriptor back.
      fasl_file_source in{int(fd)};
      result = fasl_read(in, {}, r);
    }
    cl_close(int(fd));
    // An entry that was found but does not read as exactly one item gives "bad", which keeps it
    // apart from "" for not found.
    if (result != fasl_ok || r.items.size() != 1) return "bad";
    return std::string(r.items[0].bytes.begin(), r.items[0].bytes.end());
  }
  descriptor_table table_;
  std::string dir_, bundle_;
};

TEST_F(Bundles, LookupByNameAndVersion) {
  std::string long_name(88, 'n');
  put("files.bu", faslw::write_bundle({
                      {"sys/startup.fasl", 5, 0, fasl_with_string("old")},
                      {"sys/startup.fasl", 9, 0x77, fasl_with_string("new")},
                      {"x/top.fasl", 0x80000001u, 0, fasl_with_string("top")},
                      {long_name, 1, 0, fasl_with_string("long")},
                  }));
  // With no loose file the first entry of that name wins, so version 5 is returned although
  // version 9 follows it.
  EXPECT_EQ(lookup("sys/startup.fasl"), "old");
  EXPECT_EQ(lookup("SYS\\Startup.FASL"), "old");
  EXPECT_EQ(lookup("sys/other.fasl"), "");
  // A loose copy: the first entry whose version is not below its timestamp.
  // The lookup reads a loose header word little-endian, while the writer
  // writes it in the fasl's order (most significant byte first).
  auto loose = [](uint32_t stamp) {
    // The swap cancels the difference in byte order: stamp 6 becomes 0x06000000, is written as 06
    // 00 00 00, and is read little-endian as 6 again.
    return fasl_writer().comment_line("c").header(__builtin_bswap32(stamp)).done().take();
  };
  put("loose6.fasl", loose(6));
  put("loose9.fasl", loose(9));
  put("loose10.fasl", loose(10));
  // Stamp 6 skips version 5 and takes 9; stamp 9 still takes 9, since equal is enough; stamp 10
  // leaves no entry.
  EXPECT_EQ(lookup("sys/startup.fasl", path("loose6.fasl").c_str()), "new");
  EXPECT_EQ(lookup("sys/startup.fasl", path("loose9.fasl").c_str()), "new");
  EXPECT_EQ(lookup("sys/startup.fasl", path("loose10.fasl").c_str()), "");
  // Timestamps with bit 31 compare as unsigned numbers.
  put("loose_high.fasl", loose(0x80000000u));
  EXPECT_EQ(lookup("x/top.fasl", path("loose_high.fasl").c_str()), "top");
  // A name with no NUL in its 88 bytes is compared within them.
  EXPECT_EQ(lookup(long_name.c_str()), "long");
  // One character more or one fewer than the 88 stored must not match, so neither name may pass as
  // a prefix of the other.
  EXPECT_EQ(lookup((long_name + "n").c_str()), "");
  EXPECT_EQ(lookup(long_name.substr(0, 87).c_str()), "");
  // The stdio lookup compares the canonical name exactly.
  EXPECT_EQ(search_bundle_name("SYS\\STARTUP.fasl"), 5);
  // The version comes back in 64 bits, so one with bit 31 set stays positive and cannot be
  // mistaken for the -1 of a missing name.
  EXPECT_EQ(search_bundle_name("x/top.fasl"), int64_t(0x80000001u));
  EXPECT_EQ(search_bundle_name("nothing"), -1);
}

TEST_F(Bundles, CorruptBundlesAreNotFound) {
  bytes good = faslw::write_bundle({{"a.fasl", 1, 0, fasl_with_string("a")}});
  // The directory ends the file and holds a single entry of 104 bytes; the cases below patch that
  // entry's data offset at dir + 96 and the header's directory offset at byte 56.
  size_t dir = good.size() - 104;
  // Returns a changed copy with v stored least significant byte first, so 0x12C at byte 56 becomes
  // 2C 01 00 00; good itself stays intact for the next case.
  auto patched = [&](size_t at, uint32_t v) {
    bytes b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    return b;
  };
  struct {
    const char* what;
    bytes file;
  } cases[] = {
      {"wrong magic", [&] { bytes b = good; b[0] = 0xF3; return b; }()},
      {"header cut short", bytes(good.begin(), good.begin() + 60)},
      {"directory past the end", patched(56, uint32_t(good.size()))},
      {"directory at a negative offset", patched(56, 0xFFFFFF00u)},
      {"directory cut short", bytes(good.begin(), good.end() - 1)},
      {"data past the end", patched(dir + 96, uint32_t(good.size() + 1))},
      {"data at a negative offset", patched(dir + 96, 0x80000000u)},
      {"entry count beyond the directory", [&] { bytes b = good; b[2] = 200; return b; }()},
  };
  EXPECT_EQ(lookup("a.fasl"), "");  // no bundle file at all
  put("files.bu", good);
  // The undamaged bundle must be found first, otherwise the "not found" results below would prove
  // nothing.
  EXPECT_EQ(lookup("a.fasl"), "a");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    put("files.bu", k.file);
    EXPECT_EQ(lookup("a.fasl"), "");
    EXPECT_EQ(search_bundle_name("a.fasl"), -1);
  }
}

TEST_F(Bundles, LooseTimestampsAndNumberedCopies) {
  put("stamp.fasl", fasl_writer().comment_line("a\\").byte('\n').header(0x01020304).take());
  // The writer stores the stamp as 01 02 03 04 and the reader takes it little-endian, hence the
  // reversed value.
  EXPECT_EQ(fasl_validation(path("stamp.fasl").c_str()), 0x04030201u);
  put("cut.fasl", bytes{0xF3, 1, 2});  // get32bit at the end gives 0
  EXPECT_EQ(fasl_validation(path("cut.fasl").c_str()), 0u);
  put("nofasl.fasl", bytes{'x'});
  EXPECT_EQ(fasl_validation(path("nofasl.fasl").c_str()), 0u);
  EXPECT_EQ(fasl_validation(path("missing.fasl").c_str()), 0u);

  // The buffer is writable and roomy because find_most_recent_version puts the name it chose back
  // into it.
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", path("name.fasl").c_str());
  // Without numbered copies the result is 0 and the name is left as it was.
  EXPECT_EQ(find_most_recent_version(buf), 0);
  EXPECT_EQ(std::string(buf), path("name.fasl"));
  for (const char* n : {"name.001", "name.002", "name.004"}) put(n, bytes{0});
  // The search stops at the first gap: 003 is missing, so 002 is chosen and 004 is not reached.
  EXPECT_EQ(find_most_recent_version(buf), 1);
  EXPECT_EQ(std::string(buf), path("name.002"));
}

TEST(BundleFuzz, CraftedInputsReplay) {
  bytes good = faslw::write_bundle({{"sys/startup.fasl", 3, 0, fasl_with_string("a")},
                                    {"b.fasl", 4, 0, fasl_with_string("b")}});
  // Every prefix is tried, from the empty input up to the whole bundle.
  for (size_t n = 0; n <= good.size(); ++n) bundle_fuzz_one(good.data(), n);
  for (size_t i = 0; i < 120; ++i)
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      bytes b = good;
      // Each input has two damaged bytes, i and the one 56 further on, so header fields and later
      // bytes break together; the modulo keeps both indexes inside the file.
      b[i % b.size()] ^= flip;
      b[(56 + i) % b.size()] ^= flip;
      bundle_fuzz_one(b.data(), b.size());
    }
}

}  // namespace
