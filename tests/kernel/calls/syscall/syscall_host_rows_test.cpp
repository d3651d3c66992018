// Codes served by the diagnostics, the string file, the pure library, the
// console and the host glue, each through its real service: what Lisp gets
// back must be what the service itself answers, with the error-number rule
// applied where the code's level asks for it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/diagnostics/profiler.h"
#include "platform/win32_crt.h"
#include "platform/win32_messages.h"
#include "syscall_fixture.h"

extern "C" {
char* sy_winapi_error_to_string(uint32_t code);
}

namespace syscall_test {
namespace {

class SyscallHostRows : public SyscallTest {};

TEST_F(SyscallHostRows, ErrorTextIsTheServicesOwn) {
  for (int code : {2, 5}) {
    lisp_call_result r = sys(115, {make_fixnum(code)});
    ASSERT_EQ(r.carry, 0u);
    char* through = reinterpret_cast<char*>(uint64_t(fixnum_value(r.values[0])));
    char* direct = sy_winapi_error_to_string(uint32_t(code));
    ASSERT_TRUE(through && direct) << code;
    EXPECT_STREQ(through, direct) << code;
    std::free(through);
    std::free(direct);
  }
  // No text: a null address is the failure this code reports.
  std::vector<lisp_obj> none = all_values(sys(115, {make_fixnum(0xFFFFFF)}));
  ASSERT_FALSE(none.empty());
  EXPECT_TRUE(none[0] == nil_ || none[0] == make_fixnum(0));
}

TEST_F(SyscallHostRows, VersionOfOurOwnLibraryAsFiveValues) {
  std::string lib = bin() + "/zyli10196s.so";
  EXPECT_EQ(all_values(sys(64, {address(lib.c_str())})),
            (std::vector<lisp_obj>{make_fixnum(0), make_fixnum(10), make_fixnum(1), make_fixnum(0),
                                   make_fixnum(0x1361)}));
  // A file without a version: 8 as the first word, nil for the parts.
  const char* none = "/nonexistent-zyl-version";
  EXPECT_EQ(all_values(sys(64, {address(none)})),
            (std::vector<lisp_obj>{lisp_obj(8), nil_, nil_, nil_, nil_}));
}

TEST_F(SyscallHostRows, SampleCountIsTheProfilersGlobal) {
  int64_t saved = profiler_samples_collected;
  for (int64_t n : {int64_t(0), int64_t(4711)}) {
    profiler_samples_collected = n;
    EXPECT_EQ(all_values(sys(31)), (std::vector<lisp_obj>{make_fixnum(n)}));
  }
  profiler_samples_collected = saved;
  // No profile open: stopping and sampling answer without touching a file.
  EXPECT_EQ(sys(28).carry, 0u);
}

TEST_F(SyscallHostRows, ConsoleCodesWithoutAConsoleWindowAnswerNil) {
  const char* title = "Retitled";
  EXPECT_EQ(all_values(sys(126, {address(title)})), (std::vector<lisp_obj>{nil_}));
  EXPECT_EQ(all_values(sys(116, {t()})), (std::vector<lisp_obj>{nil_}));
  EXPECT_EQ(all_values(sys(120, {make_fixnum(1), make_fixnum(0)})), (std::vector<lisp_obj>{nil_}));
  EXPECT_EQ(all_values(sys(118)), (std::vector<lisp_obj>{nil_}));
}

TEST_F(SyscallHostRows, StringFileOpenedAndClosedThroughTheSwitch) {
  std::string path = ::testing::TempDir() + "syscall_str_" + std::to_string(getpid());
  EXPECT_EQ(all_values(sys(25, {address(path.c_str())})), (std::vector<lisp_obj>{make_fixnum(0)}));
  EXPECT_EQ(all_values(sys(26)), (std::vector<lisp_obj>{make_fixnum(0)}));
  // Closed: the header words (no strings, no bytes) were written.
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint64_t header[2] = {7, 7};
  EXPECT_EQ(std::fread(header, 8, 2, f), 2u);
  std::fclose(f);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 0u);
  std::remove(path.c_str());
  // A null path is refused under the error-number rule; closing twice is harmless.
  EXPECT_EQ(all_values(sys(25, {make_fixnum(0)})), (std::vector<lisp_obj>{nil_, make_fixnum(CRT_EFAULT)}));
  EXPECT_EQ(all_values(sys(26)), (std::vector<lisp_obj>{make_fixnum(0)}));
  // Not a code vector with a pure copy: nil.
  EXPECT_EQ(all_values(sys(32, {make_fixnum(3)})), (std::vector<lisp_obj>{nil_}));
}

TEST_F(SyscallHostRows, MixedConvertFlagIsExchanged) {
  lisp_obj& cell = global_cell(nil_, GC_CASE_CONVERSION);
  lisp_obj saved = cell;
  EXPECT_EQ(all_values(sys(83, {make_fixnum(0)})), (std::vector<lisp_obj>{saved}));
  EXPECT_EQ(cell, make_fixnum(0));
  EXPECT_EQ(all_values(sys(83, {saved})), (std::vector<lisp_obj>{make_fixnum(0)}));
  EXPECT_EQ(cell, saved);
}

TEST_F(SyscallHostRows, PendingEventsArePeekedNotRemoved) {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  EXPECT_EQ(all_values(sys(77, {t()})), (std::vector<lisp_obj>{nil_}));
  ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 7, 0, 0));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(all_values(sys(77, {t()})), (std::vector<lisp_obj>{t()})) << i;
  // Flag nil only runs the host's peek hook, and answers nil.
  EXPECT_EQ(all_values(sys(77, {nil_})), (std::vector<lisp_obj>{nil_}));
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 7);
  EXPECT_EQ(all_values(sys(77, {t()})), (std::vector<lisp_obj>{nil_}));
}

// The last-resort report: its text by the argument's kind, then exit 10.
TEST_F(SyscallHostRows, ErrorBeforeTheConditionSystemReportsAndEnds) {
  lisp_obj text = long_vector(0x75, 3, 6);
  auto* units = reinterpret_cast<uint16_t*>(text + LONG_VECTOR_DATA_DISPLACEMENT);
  units[0] = 'b', units[1] = 'a', units[2] = 'd';
  uint64_t* cell = outside(16);
  lisp_obj list = uint64_t(cell) - word_displacement(TAG_CONS, 0);
  cell[0] = text;
  cell[1] = nil_;
  struct kase {
    lisp_obj what;
    const char* expect;
  };
  for (const kase& k : {kase{text, "Error message:\n bad\n"}, kase{list, "Partial error message:\n bad\n"},
                        kase{make_fixnum(5), "Error format arglist: 0x28\n"}}) {
    EXPECT_EXIT(
        {
          dup2(2, 1);
          sys(33, {k.what});
        },
        ::testing::ExitedWithCode(10), k.expect);
  }
}

}  // namespace
}  // namespace syscall_test
