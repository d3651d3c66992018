// The cold build's start: sys/startup.fasl found as a loose file, in a
// bundle, as the newest numbered copy, or not at all (the process ends
// with status 1), with the loader's messages; the start-up fasl's code
// vector runs through funcallit and leaves its mark in the thread record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kernel/fasl/cold_build_start.h"
#include "kernel/fasl/fasl_bundle.h"
#include "kernel/os/file_layer.h"
#include "kernel/startup/kernel_entry.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "tests/kernel/os/descriptors/descriptor_table.h"
#include "threadctl.h"
#include "tools/fasl/bundle_writer.h"
#include "tools/fasl/fasl_writer.h"
#include "tools/world/world_writer.h"

extern "C" const uint8_t tw_fasl_note[], tw_fasl_note_end[];

using namespace lisp;
using namespace alloc_test;
using faslw::fasl_writer;
namespace op = faslw::op;
using bytes = std::vector<uint8_t>;

namespace {

// A start-up fasl whose function stores the fixnum `mark` in slot 7.
bytes startup_fasl(int64_t mark) {
  std::span<const uint8_t> code(tw_fasl_note, size_t(tw_fasl_note_end - tw_fasl_note));
  return fasl_writer()
      .header(1)
      .this_machine()
      .fixnum(mark)
      .function(op::new_wfunction, 1)
      .code_vector(code, 0)
      .opcode(op::setcode)
      .opcode(op::funcallit)
      .done()
      .take();
}

// A death test's forked child has none of the collector's pool threads an
// earlier global collection started (a global collection there would wait
// for them for ever): its collections are scavenges.
class ColdBuildStart : public AllocTest {
 protected:
  void SetUp() override {
    AllocTest::SetUp();
    char tmpl[] = "/tmp/fasl_start_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/sys").c_str(), 0700), 0);
    saved_home_ = home_location;
    home_location = dir_.c_str();
    bundle_ = dir_ + "/files.bu";
    bundlename = bundle_.data();
    record()->slot7 = nil_;
  }
  void TearDown() override {
    home_location = saved_home_;
    bundlename = nullptr;
    record()->slot7 = nil_;
    ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
    AllocTest::TearDown();
  }
  threadctl* record() { return threadctl_from_block(tb_); }
  void put(const std::string& name, const bytes& b) {
    ASSERT_TRUE(faslw::write_file(dir_ + "/" + name, b));
  }
  // The result and what the loader printed.
  std::pair<int64_t, std::string> build() {
    testing::internal::CaptureStdout();
    int64_t r = load_fasl_for_build_native("sys", "startup", 0, 0, 1);
    return {r, testing::internal::GetCapturedStdout()};
  }
  descriptor_table table_;
  std::string dir_, bundle_;
  const char* saved_home_ = nullptr;
};

TEST_F(ColdBuildStart, LooseFile) {
  put("sys/startup.fasl", startup_fasl(41));
  auto [r, out] = build();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "; fasl " + dir_ + "/sys/startup.fasl\n");
  EXPECT_EQ(record()->slot7, make_fixnum(41));
}

TEST_F(ColdBuildStart, BundleEntry) {
  put("files.bu", faslw::write_bundle({{"sys/startup.fasl", 2, 0, startup_fasl(40)}}));
  auto [r, out] = build();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "; fasl from bundle: sys/startup.fasl\n");
  EXPECT_EQ(record()->slot7, make_fixnum(40));
  // While start_fasl runs, the bundle message is the short one.
  record()->slot7 = nil_;
  uint64_t& start_cell = aw_->world().cell(0x9e1);
  uint64_t saved_start = start_cell;
  start_cell = aw_->world().symbol();  // as if the fasl had installed it
  testing::internal::CaptureStdout();
  EXPECT_EQ(start_fasl(), 0);
  start_cell = saved_start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ";");
  EXPECT_EQ(ucl_fasl, 0u);
  EXPECT_EQ(record()->slot7, make_fixnum(40));
}

TEST_F(ColdBuildStart, NewestNumberedCopyWinsOverTheBundle) {
  put("files.bu", faslw::write_bundle({{"sys/startup.fasl", 2, 0, startup_fasl(40)}}));
  put("sys/startup.001", startup_fasl(1));
  put("sys/startup.002", startup_fasl(2));
  auto [r, out] = build();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out, "; fasl " + dir_ + "/sys/startup.002\n");
  EXPECT_EQ(record()->slot7, make_fixnum(2));
}

TEST_F(ColdBuildStart, NoStartupFasl) {
  auto [r, out] = build();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(out, "; fasl " + dir_ + "/sys/startup.fasl\n"
                 "; 1 fasl-bundle skipping file sys/startup.fasl...\n");
  // The message goes to descriptor 1: sent to the death test's stderr.
  EXPECT_EXIT(
      {
        tw::scavenges_only forked;  // see ColdBuildStart
        dup2(2, 1);
        start_fasl();
      },
      testing::ExitedWithCode(1), "; 1 fasl-bundle skipping file sys/startup.fasl...\nCould not start lisp build!\n");
}

// The test world's bundle: start_fasl installs the symbol `start` in the
// thread start cell, and its function ends the process with the status of
// the road it was called on (0 cold, fixnum 1 image).
TEST_F(ColdBuildStart, WorldBundleInstallsTheStartFunction) {
  put("files.bu", world::startup_bundle());
  for (auto [flag, status] : {std::pair{make_fixnum(0), world::kColdStatus},
                              std::pair{make_fixnum(1), world::kImageStatus}}) {
    EXPECT_EXIT(
        {
          tw::scavenges_only forked;  // see ColdBuildStart
          lisp_obj oblist = tw::call1(aw_->world().entry_relay(40),
                                      {make_fixnum(101), make_fixnum(0), make_fixnum(0x70), aw_->world().t(), nil_});
          aw_->world().cell(0x991) = oblist;
          aw_->world().cell(0xaf9) = 1;  // boot mode
          start_fasl();
          lisp_obj start = aw_->world().cell(0x9e1);
          if ((start & 0xf) != 0xb) std::exit(3);
          tw::call(start, {nil_, flag});
          std::exit(4);
        },
        testing::ExitedWithCode(status), "");
  }
}

// Lisp code loads from an open descriptor through the load_fasl entry.
TEST_F(ColdBuildStart, LoadFaslEntryReadsADescriptor) {
  put("sys/x.fasl", startup_fasl(12));
  int64_t fd = cl_open((dir_ + "/sys/x.fasl").c_str(), make_fixnum(1), nil_, make_fixnum(0));
  ASSERT_GE(fd, 0);
  lisp_obj r = slot1(159, {lisp_obj(fd), nil_, nil_, nil_, nil_, make_fixnum(0), nil_});  // fd: a fixnum
  cl_close(int(fixnum_value(fd)));
  EXPECT_EQ(r, make_fixnum(0));
  EXPECT_EQ(record()->slot7, make_fixnum(12));
}

// The lister's entries: scan_fasl over a descriptor answers the table of
// contents as five values; scan_fasl_name lists a file by its path.
TEST_F(ColdBuildStart, ListerEntries) {
  const uint32_t sections[] = {4, 5, 6};
  bytes f = fasl_writer().header(1).this_machine().contents(3, sections).nil().end_fasl().take();
  put("sys/l.fasl", f);
  std::string path = dir_ + "/sys/l.fasl";
  int64_t fd = cl_open(path.c_str(), make_fixnum(1), nil_, make_fixnum(0));
  ASSERT_GE(fd, 0);
  lisp_call_result r = slot_call(117, {lisp_obj(fd), nil_, aw_->world().t()});  // fd: a fixnum
  cl_close(int(fixnum_value(fd)));
  ASSERT_EQ(r.carry, 1u);
  EXPECT_EQ(r.rax, 5u * 8);
  EXPECT_EQ(r.values[0], make_fixnum(int64_t(f.size())));
  EXPECT_EQ(r.values[1], make_fixnum(3));
  EXPECT_EQ(r.values[2], make_fixnum(4));
  testing::internal::CaptureStdout();
  lisp_obj listed = slot1(77, {make_fixnum(int64_t(reinterpret_cast<uintptr_t>(path.c_str()))), aw_->world().t(), nil_});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(listed, make_fixnum(0));
  EXPECT_NE(out.find("table of contents size: 5 ints"), std::string::npos);
  std::string missing = dir_ + "/none.fasl";
  EXPECT_EQ(slot1(77, {make_fixnum(int64_t(reinterpret_cast<uintptr_t>(missing.c_str()))), nil_, nil_}),
            make_fixnum(-1));
}

// A start-up fasl that loads but installs no start symbol.
TEST_F(ColdBuildStart, StartupFaslWithoutAStartSymbol) {
  put("sys/startup.fasl", startup_fasl(41));
  EXPECT_EXIT(
      {
        tw::scavenges_only forked;  // see ColdBuildStart
        aw_->world().cell(0x9e1) = nil_;
        dup2(2, 1);
        start_fasl();
      },
      testing::ExitedWithCode(1), "Could not start lisp build!\n");
}

extern "C" lisp_obj startfasl_prep(void);

TEST_F(ColdBuildStart, StartfaslPrepLoadsTheWorldAndCallsItsStartFunction) {
  put("files.bu", world::startup_bundle());
  EXPECT_EXIT(
      {
        tw::scavenges_only forked;  // see ColdBuildStart
        lisp_obj oblist = tw::call1(aw_->world().entry_relay(40),
                                    {make_fixnum(101), make_fixnum(0), make_fixnum(0x70), aw_->world().t(), nil_});
        aw_->world().cell(0x991) = oblist;
        aw_->world().cell(0xaf9) = 1;
        startfasl_prep();
        std::exit(4);
      },
      testing::ExitedWithCode(world::kColdStatus), "");
}

// The entries Lisp calls with its own strings.
TEST_F(ColdBuildStart, LispEntriesTakeTheirNamesFromLispStrings) {
  constexpr unsigned kBundleLookup = 183, kBundleFindFd = 191, kLoadForBuild = 161;
  auto string = [&](const std::string& text) {
    lisp_obj s = tw::call1(aw_->world().entry_relay(40), {make_fixnum(int64_t(text.size())), make_fixnum(0),
                                                           make_fixnum(0x75), nil_, nil_});
    auto* chars = reinterpret_cast<char16_t*>(s - 2);
    for (size_t i = 0; i < text.size(); ++i) chars[i] = char16_t(text[i]);
    return s;
  };
  faslw::bundle_entry a{"sys/a.fasl", 2, 0x10000000u, startup_fasl(7)};
  put("files.bu", faslw::write_bundle({a}));
  // The version word as an unsigned integer: here above the fixnum range.
  lisp_obj v = slot1(kBundleLookup, {string("SYS\\A.FASL")});
  ASSERT_TRUE(otherp(v));
  EXPECT_EQ(object_words(v)[1], 0x1000000000000002u);
  EXPECT_EQ(slot1(kBundleLookup, {string("sys/b.fasl")}), nil_);
  lisp_obj fd = slot1(kBundleFindFd, {string("sys/a.fasl"), make_fixnum(0)});
  ASSERT_TRUE(fixnump(fd) && fixnum_value(fd) >= 0);
  cl_close(int(fixnum_value(fd)));
  // A loose file newer than the entry: not found in the bundle.
  put("sys/a.fasl", fasl_writer().header(5).done().take());
  EXPECT_EQ(slot1(kBundleFindFd, {string("sys/a.fasl"), string(dir_ + "/sys/a.fasl")}), make_fixnum(-1));
  // load_fasl_for_build from Lisp: the loose file (none in the bundle), quietly.
  put("sys/startup.fasl", startup_fasl(9));
  testing::internal::CaptureStdout();
  lisp_obj r = slot1(kLoadForBuild, {string("sys"), string("startup"), make_fixnum(0), make_fixnum(1), nil_});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, make_fixnum(0));
  EXPECT_EQ(record()->slot7, make_fixnum(9));
  EXPECT_EQ(slot1(kLoadForBuild, {make_fixnum(1), string("x")}), make_fixnum(1));  // no string: not found
}

TEST_F(ColdBuildStart, PathsThatDoNotFitAreNotFound) {
  std::string long_name(1100, 'a');
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_fasl_for_build_native("sys", long_name.c_str(), 0, 1, 0), 1);
  testing::internal::GetCapturedStdout();
}

}  // namespace
