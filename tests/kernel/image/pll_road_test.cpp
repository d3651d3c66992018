// The pure library on the image road, through the real launcher in child
// processes: a cold build records its strings (-st), our zylpll makes a pll
// of them, a build with -c maps it and saves an image that refers to it; the
// image restores mapped, read, moved and beside a host holding its range,
// with the pll found and checked again; a corrupt or missing pll is refused.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_run.h"
#include "tools/pll/pll_writer.h"
#include "tools/world/sample_world.h"

namespace {

using child_run::bin;
using child_run::run_result;
using child_run::sh;
using child_run::slurp;

class PllRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pll_road_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sample_world::options o;
    o.conses = 20000;
    o.image = dir_ + "/sample.hpi";
    ASSERT_TRUE(sample_world::write_bundle(dir_, o));
  }
  void TearDown() override { sh("rm -rf " + dir_); }
  run_result lisp(const std::string& words, const std::string& env = "") {
    return sh("cd " + dir_ + " && " + env + " " + bin() + "/lisp -! " + words);
  }
  std::string dir_;
};

TEST_F(PllRoad, StringsRecordedMadeIntoAPllAndAnImageThatRefersToIt) {
  run_result b = lisp("-build -B " + dir_ + "/files.bu -st strings.str");
  ASSERT_EQ(b.status, 40) << b.output;
  std::vector<std::u16string> strings;
  std::string error;
  ASSERT_TRUE(pllw::read_str_file(slurp(dir_ + "/strings.str"), &strings, &error)) << error;
  EXPECT_FALSE(strings.empty());
  run_result t = sh(bin() + "/zylpll -o " + dir_ + "/world.pll -s " + dir_ + "/strings.str");
  ASSERT_EQ(t.status, 0) << t.output;
  b = lisp("-build -B " + dir_ + "/files.bu -c world.pll");
  ASSERT_EQ(b.status, 40) << b.output;
  for (const char* how : {"-I", "-Im"}) {
    run_result r = lisp(std::string(how) + " sample.hpi");
    EXPECT_EQ(r.status, 41) << how << r.output;
  }
  run_result moved = lisp("-I sample.hpi", "ZYLHEAPRELOCDEBUG=1 ZYL_STARTUP_DEBUG=1");
  EXPECT_EQ(moved.status, 41) << moved.output;
  // A host holding the range the pll lay in (just below the heap): the pll
  // is mapped elsewhere and every reference into it moves.
  std::vector<uint8_t> image = slurp(dir_ + "/sample.hpi");
  uint64_t heap_start;
  std::memcpy(&heap_start, &image[32], 8);
  uint64_t pll_size = slurp(dir_ + "/world.pll").size();
  uint64_t pll_at = (heap_start - pll_size) / 0x10000 * 0x10000;
  char words[64];
  std::snprintf(words, sizeof words, "%llx %llx", static_cast<unsigned long long>(pll_at),
                static_cast<unsigned long long>(heap_start - pll_at));
  run_result held = sh("cd " + dir_ + " && ZYL_STARTUP_DEBUG=1 " + bin() + "/range_holding_host " + words +
                       " -! -I sample.hpi");
  EXPECT_EQ(held.status, 41) << held.output;
  EXPECT_NE(held.output.find("must relocate"), std::string::npos) << held.output;
  // The pll is required and checked: gone, then corrupt.
  ASSERT_EQ(::rename((dir_ + "/world.pll").c_str(), (dir_ + "/gone.pll").c_str()), 0);
  run_result missing = lisp("-I sample.hpi");
  EXPECT_EQ(missing.status, 255) << missing.output;
  EXPECT_NE(missing.output.find("The required pll file, world.pll,\ncould not be found."), std::string::npos)
      << missing.output;
  std::vector<uint8_t> bytes = slurp(dir_ + "/gone.pll");
  bytes.resize(bytes.size() - 16);
  std::ofstream(dir_ + "/world.pll", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  run_result corrupt = lisp("-I sample.hpi");
  EXPECT_EQ(corrupt.status, 255) << corrupt.output;
  EXPECT_NE(corrupt.output.find("Can't map the pll file into memory"), std::string::npos) << corrupt.output;
}

TEST_F(PllRoad, ZylpllRefusesCorruptInputAndLeavesNoOutput) {
  std::ofstream(dir_ + "/bad.str", std::ios::binary) << std::string(40, '\x01');
  run_result r = sh(bin() + "/zylpll -o " + dir_ + "/out.pll -s " + dir_ + "/bad.str");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("bad.str"), std::string::npos) << r.output;
  struct stat st;
  EXPECT_NE(::stat((dir_ + "/out.pll").c_str(), &st), 0);
}

}  // namespace
