// Jettisoned code vectors in the allocation test world, with GNU-assembler
// code copied into heap code vectors: the jettison (a temporary code file,
// image saving refused meanwhile), page-ins through the first entry with 0-6
// arguments and through the second, a code vector running on the stack
// kept, racing page-ins from 8 threads with the scavenger and the global
// collector moving the paged-in vectors between rounds, error bits and their report, a named
// file rewritten under a later stamp, the dump file, and corrupt records
// refused with internal error 51 and their code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/fasl/code_file.h"
#include "kernel/gc/global/mark_pass.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "heap_code_support.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "tools/pll/pll_writer.h"
#include "type_table.h"

using namespace lisp;
using namespace alloc_test;

extern "C" {
extern const uint8_t tw_jc_entries[], tw_jc_entries_end[], tw_jc_call_entry2[], tw_jc_call_entry2_end[];
extern const uint8_t tw_jc_self[], tw_jc_self_end[];
void functionfault(void);
int read_code_record(uint64_t offset, std::vector<uint8_t>* image);
extern uint64_t page_in_fcn;
int32_t dodump(void* vmap_out, const char* file, void* prefix_file, int);
void jettisoncode(const char* path, int jettison, int noisy);
void smp_request_gc_op(uint64_t thread_block);
extern uint32_t jc_errors;
}

namespace {

constexpr unsigned kNewCodeVector = 81, kDumpCodevectors = 172, kResidentFunction = 173;

class CodeFile : public AllocTest {
 protected:
  void SetUp() override {
    AllocTest::SetUp();
    char tmpl[] = "/tmp/zyljcXXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_EQ(::getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    aw_->world().reset_internal_errors(nil_);
    // Each test starts without a code file.
    if (jc_file >= 0) ::close(jc_file);
    jc_file = -1;
    jc_state = 0;
    jc_tempswap = 0;
    jc_swapfile[0] = 0;
  }
  void TearDown() override {
    heap_code::release(aw_, roots_);
    if (jc_file >= 0) ::close(jc_file);
    jc_file = -1;
    jc_state = 0;
    jc_tempswap = 0;
    ASSERT_EQ(::chdir(old_cwd_), 0);
    std::string rm = "rm -rf " + dir_;
    ASSERT_EQ(std::system(rm.c_str()), 0);
    AllocTest::TearDown();
  }
  lisp_obj* heap_function(tw::code_range r, std::initializer_list<lisp_obj> k = {}) {
    return heap_code::function(aw_, roots_, r, k);
  }
  bool jettisoned(lisp_obj fn) {
    uint64_t* f = object_words(fn);
    return fixnump(f[4]) && f[1] == uint64_t(&functionfault);
  }
  lisp_obj jettison(lisp_obj path = 0) {
    return slot1(kDumpCodevectors, {path ? path : nil_, aw_->world().t(), nil_});
  }
  lisp_obj sum_of(const std::vector<lisp_obj>& args) {
    int64_t s = 0;
    for (size_t i = 0; i < args.size(); ++i) s += int64_t(i + 1) * fixnum_value(args[i]);
    return make_fixnum(s);
  }
  std::string dir_;
  char old_cwd_[4096];
  std::vector<lisp_obj*> roots_;
};

TEST_F(CodeFile, JettisonedFunctionsPageInThroughBothEntriesWithTheirArguments) {
  lisp_obj* sum = heap_function(TW_RANGE(tw_sum));
  lisp_obj* two = heap_function(TW_RANGE(tw_jc_entries));
  lisp_obj* caller_root = heap_code::keep(aw_, roots_, aw_->world().function(TW_RANGE(tw_jc_call_entry2), {*two}));
  jettison();
  EXPECT_TRUE(jettisoned(*sum));
  EXPECT_TRUE(jettisoned(*two));
  EXPECT_EQ(jc_state, 1);
  EXPECT_EQ(jc_dumpcheck(), 0);  // no image while a temporary code file is open
  EXPECT_EQ(dodump(nullptr, "never.hpi", nullptr, 0), 13);
  // The temporary file is gone from the directory but stays readable.
  struct stat st;
  std::string temp_name = "JC" + std::to_string(::getpid() & 0xffff);
  EXPECT_NE(::stat(temp_name.c_str(), &st), 0);
  for (size_t n = 0; n <= 6; ++n) {
    std::vector<lisp_obj> args;
    for (size_t i = 0; i < n; ++i) args.push_back(make_fixnum(int64_t(3 * i + 1)));
    EXPECT_EQ(tw::call(*sum, args).values[0], sum_of(args)) << n;
    EXPECT_FALSE(jettisoned(*sum));
    if (n == 2) {  // a second jettison appends to the same file
      lisp_obj* extra = heap_function(TW_RANGE(tw_sum));
      int fd = jc_file;
      off_t before = ::lseek(fd, 0, SEEK_END);
      jettison();
      EXPECT_TRUE(jettisoned(*extra));
      EXPECT_EQ(jc_file, fd);
      off_t after = ::lseek(fd, 0, SEEK_END);
      EXPECT_GT(after, before);
      EXPECT_GE(fixnum_value(object_words(*extra)[4]), int64_t(before));  // appended
      EXPECT_LT(fixnum_value(object_words(*extra)[4]), int64_t(after));
      EXPECT_EQ(tw::call(*extra, {make_fixnum(2)}).values[0], make_fixnum(2));
    }
  }
  // Entry 2 of a jettisoned function restores it and enters 16 bytes in.
  EXPECT_EQ(tw::call(*caller_root, {make_fixnum(1), make_fixnum(2)}).values[0], make_fixnum(200 + 2));
  EXPECT_FALSE(jettisoned(*two));
  EXPECT_EQ(tw::call(*two, {}).values[0], make_fixnum(100));
  // residentfunction of a resident function returns it untouched.
  EXPECT_EQ(slot1(kResidentFunction, {*two}), *two);
}

TEST_F(CodeFile, ACodeVectorRunningOnTheStackIsKept) {
  lisp_obj* self = heap_function(TW_RANGE(tw_jc_self));
  lisp_obj* other = heap_function(TW_RANGE(tw_sum));
  EXPECT_EQ(tw::call(*self, {}).values[0], make_fixnum(7));
  EXPECT_FALSE(jettisoned(*self));
  EXPECT_TRUE(jettisoned(*other));
  EXPECT_EQ(slot1(kResidentFunction, {*other}), *other);
  EXPECT_FALSE(jettisoned(*other));
}

// The test world cannot stop its threads, so no collection runs while they
// race: the page-ins allocate little (the isolated mode's parents are not
// used) from a budget refilled by a collection before each round; the
// collections (the scavenger, then the global collector) move the paged-in
// code vectors between the rounds, and the next jettison writes them from
// where they moved.
TEST_F(CodeFile, RacingPageInsInstallOneCopyAndSurviveBothCollectors) {
  constexpr int kThreads = 8, kFunctions = 6;
  uint64_t isolated = global_cell(nil_, GC_ISOLATED_CODE_VECTOR_MODE);
  global_cell(nil_, GC_ISOLATED_CODE_VECTOR_MODE) = 0;
  std::vector<lisp_obj*> fns;
  for (int i = 0; i < kFunctions; ++i) fns.push_back(heap_function(TW_RANGE(tw_sum)));
  for (int round = 0; round < 3; ++round) {
    jettison();
    for (lisp_obj* f : fns) ASSERT_TRUE(jettisoned(*f));
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    aw_->collect_now();
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        uint64_t b = aw_->attach_thread();
        for (int i = 0; i < 20; ++i) {
          lisp_obj f = *fns[size_t(i + t) % kFunctions];
          std::vector<lisp_obj> args;
          for (int a = 0; a <= (i + t) % 7; ++a) args.push_back(make_fixnum(a + t));
          if (tw::call(f, args).values[0] != sum_of(args)) ++bad;
        }
        aw_->detach_thread(b);
      });
    for (auto& th : ts) th.join();
    if (round == 1) {  // the global collector moves them too
      ggc_mark_rounds = 0;
      tbw(THREAD_BLOCK_GC_REQUEST_CODE_OFFSET) = 3;
      smp_request_gc_op(tb_);
      EXPECT_GT(ggc_mark_rounds, 0u);
    } else {
      aw_->collect_now();
    }
    EXPECT_EQ(bad.load(), 0);
    for (lisp_obj* f : fns) {
      EXPECT_FALSE(jettisoned(*f));
      uint64_t* w = object_words(*f);
      EXPECT_EQ(w[1], object_start(w[4]) + 16);
    }
  }
  global_cell(nil_, GC_ISOLATED_CODE_VECTOR_MODE) = isolated;
}

TEST_F(CodeFile, NamedFileIsRewrittenUnderALaterStampAndSavingIsAllowed) {
  lisp_obj* fn = heap_function(TW_RANGE(tw_sum));
  std::string path = dir_ + "/named.jc";
  {
    std::ofstream old(path, std::ios::binary);
    uint64_t far_future = uint64_t(time(nullptr)) + 1000;
    old.write(reinterpret_cast<const char*>(&far_future), 8);
  }
  jettison(make_fixnum(int64_t(uintptr_t(path.c_str()))));
  ASSERT_TRUE(jettisoned(*fn));
  EXPECT_EQ(jc_dumpcheck(), 1);
  EXPECT_STREQ(jc_swapfile, path.c_str());
  EXPECT_GT(jc_tstamp, uint64_t(time(nullptr)) + 1000);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A restarted world reads it and never extends it.
  ::close(jc_file);
  jc_file = -1;
  jc_start();
  EXPECT_EQ(jc_state, 2);
  EXPECT_EQ(tw::call(*fn, {make_fixnum(5)}).values[0], make_fixnum(5));
  lisp_obj* more = heap_function(TW_RANGE(tw_sum));
  jettison();
  EXPECT_FALSE(jettisoned(*more));
}

TEST_F(CodeFile, ErrorBitsAreReportedAndLeaveFunctionsResident) {
  lisp_obj* fn = heap_function(TW_RANGE(tw_sum));
  std::string path = dir_ + "/no/such/dir/code.jc";
  testing::internal::CaptureStdout();
  jettisoncode(path.c_str(), 1, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(jc_errors, 0x08u);
  EXPECT_NE(out.find("jetcode errors: open failed for swap output;\n"), std::string::npos) << out;
  EXPECT_FALSE(jettisoned(*fn));
  EXPECT_EQ(jc_state, 0);
  // A temporary file that exists already is not taken over.
  std::string temp_name = "JC" + std::to_string(::getpid() & 0xffff);
  FILE* squatter = std::fopen(temp_name.c_str(), "w");
  std::fclose(squatter);
  testing::internal::CaptureStdout();
  jettisoncode(nullptr, 1, 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(jc_errors, 0x08u);
  EXPECT_FALSE(jettisoned(*fn));
  // In state 2 a jettison changes nothing.
  jc_state = 2;
  testing::internal::CaptureStdout();
  jettisoncode(nullptr, 1, 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("jetcode: cannot extend codefile"), std::string::npos) << out;
  EXPECT_FALSE(jettisoned(*fn));
}

TEST_F(CodeFile, DumpLeavesFunctionsResidentAndStartsWithItsLength) {
  lisp_obj* fn = heap_function(TW_RANGE(tw_jc_entries));
  std::string path = dir_ + "/all.dump";
  slot1(kDumpCodevectors, {make_fixnum(int64_t(uintptr_t(path.c_str()))), nil_, nil_});
  EXPECT_FALSE(jettisoned(*fn));
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::vector<uint8_t>> images;
  std::string error;
  ASSERT_TRUE(pllw::read_dump_file(bytes, &images, &error)) << error;
  size_t n = size_t(tw_jc_entries_end - tw_jc_entries);
  bool found = false;
  for (const auto& image : images)
    found |= image.size() >= 16 + n && std::memcmp(image.data() + 16, tw_jc_entries, n) == 0;
  EXPECT_TRUE(found);
}

TEST_F(CodeFile, CorruptRecordsAreRefusedWithTheirCode) {
  lisp_obj* fn = heap_function(TW_RANGE(tw_sum));
  jettison();
  ASSERT_TRUE(jettisoned(*fn));
  uint64_t offset = uint64_t(fixnum_value(object_words(*fn)[4]));
  std::vector<uint8_t> image;
  ASSERT_EQ(read_code_record(offset, &image), 0);
  uint64_t size = image.size();
  struct corruption {
    const char* what;
    uint64_t at;  // file offset of the byte changed, from the record
    uint8_t value;
    int code;
  } cases[] = {
      {"size below 32", 0, 16, 40},        {"size unaligned", 0, uint8_t(size + 8), 40},
      {"size past the file", 5, 1, 40},    {"type not a code vector", 8, 0x75, 40},
      {"length word", 16, 0x7f, 40},       {"last word", 8 + size - 8, 0x55, 40},
  };
  for (const auto& c : cases) {
    uint8_t saved;
    ASSERT_EQ(::pread(jc_file, &saved, 1, off_t(offset + c.at)), 1);
    ASSERT_EQ(::pwrite(jc_file, &c.value, 1, off_t(offset + c.at)), 1);
    EXPECT_EQ(read_code_record(offset, &image), c.code) << c.what;
    ASSERT_EQ(::pwrite(jc_file, &saved, 1, off_t(offset + c.at)), 1);
  }
  EXPECT_EQ(read_code_record(offset + 8, &image), 40);       // unaligned record: its size is garbage
  EXPECT_EQ(read_code_record(uint64_t(1) << 40, &image), 16);  // past the file
  // Through residentfunction: internal error 51 with the code 5, the
  // function stays jettisoned.
  uint8_t bad = 0x75;
  ASSERT_EQ(::pwrite(jc_file, &bad, 1, off_t(offset + 8)), 1);
  aw_->world().reset_internal_errors(nil_);
  uint64_t calls = aw_->world().internal_error_calls();
  EXPECT_EQ(slot1(kResidentFunction, {*fn}), *fn);
  EXPECT_EQ(aw_->world().internal_error_calls(), calls + 1);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(51));
  EXPECT_EQ(tw_ie_log[4], make_fixnum(5));
  EXPECT_TRUE(jettisoned(*fn));
}

}  // namespace
