// The window glue on the platform's window layer: the timed message window
// (closed by its timer), relays to callbacks (a faulting one
// contained), names converted without touching the caller's structure, the
// entries that are not offered, and the foreign-call test entries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

#include "platform/win32_messages.h"
#include "platform/win32_version.h"
#include "platform/win32_windows.h"

extern "C" {
// The relays find their callbacks in these process-wide variables, so a test sets one before
// calling the wrapper and clears it afterwards.
extern WNDPROC WProcHandle1, WProcHandle3;
extern LRESULT WProcResult1;
extern char msgbuf[4096], msgbuf2[4096];
LRESULT WProcWrapper1(HWND, UINT, WPARAM, LPARAM);
LRESULT WProcWrapper3(HWND, UINT, WPARAM, LPARAM);
ATOM str_RegisterClass(WNDCLASSA*, const char16_t*, const char16_t*);
ATOM str_RegisterClassEx(WNDCLASSEXA*, const char16_t*, const char16_t*);
char* sy_winapi_error_to_string(DWORD code);
int64_t sy_get_version(const char* file);
int64_t sy_mbwto(const char*, const char*, const char*, int64_t);
intptr_t zyl_dialogbox_emu(HINSTANCE, LPCSTR, HWND, void*);
void* zyl_CreateAcceleratorTable(const void*, int);
int64_t zyl_dummy_entry(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
}

namespace {

TEST(Win32Glue, TimedMessageWindowClosesByItsTimer) {
  std::string long_text(10000, 't');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sy_mbwto("zyl-note", long_text.c_str(), "bottom", 1), 0);
  // Checks a lower limit only: a busy machine may close the window later than the one second asked
  // for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(strlen(msgbuf), sizeof msgbuf - 1) << "a long text is cut to the buffer";
  EXPECT_STREQ(msgbuf2, "bottom");
}

LRESULT faulting(HWND, UINT, WPARAM, LPARAM) {
  // volatile keeps the compiler from dropping the read through null, which has to fault at run
  // time.
  volatile int* p = nullptr;
  return *p;
}
LRESULT answering(HWND, UINT message, WPARAM, LPARAM) {
  // The answer goes through the global, since relay 1 reports WProcResult1 and not the callback's
  // return value: message 21 gives 42 although 0 is returned.
  WProcResult1 = LRESULT(message) * 2;
  return 0;
}

TEST(Win32Glue, RelaysAndAFaultContained) {
  WProcHandle1 = answering;
  EXPECT_EQ(WProcWrapper1(nullptr, 21, 0, 0), 42);
  WProcHandle3 = faulting;
  EXPECT_EQ(WProcWrapper3(nullptr, 1, 2, 3), 0) << "the fault ends the call, not the process";
  WProcHandle3 = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return LRESULT(0x1ffffffffll); };
  // Unlike relay 1, this one uses the callback's own return value. The low 32 bits of 0x1ffffffff
  // are all ones, which read as a signed number is -1.
  EXPECT_EQ(WProcWrapper3(nullptr, 1, 2, 3), -1) << "a 32-bit result, sign-extended";
  WProcHandle1 = WProcHandle3 = nullptr;
}

// A class stays registered for the whole process (the window layer offers
// no unregistering): each run of a case (--gtest_repeat) registers its own
// name, the UTF-16 one and its UTF-8 conversion.
struct class_name {
  std::u16string wide;
  std::string narrow;
};
// Builds both spellings in step: the two UTF-8 bytes of the accented letter become one unit, and
// the other bytes are widened one by one. That holds only for ASCII stems; other characters would
// make the two names differ.
class_name fresh_class(const char* stem) {
  static int runs = 0;
  std::string n = std::string(stem) + "-\xc3\xa9-" + std::to_string(++runs);
  class_name c{u"", n};
  for (size_t i = 0; i < n.size(); ++i)
    if (n.compare(i, 2, "\xc3\xa9") == 0) {
      c.wide += u'\u00e9';
      // Skips the second byte of the pair, which would otherwise be widened as a character of its
      // own.
      ++i;
    } else {
      c.wide += char16_t(n[i]);
    }
  return c;
}

TEST(Win32Glue, RegisterClassLeavesTheCallersStructure) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  const char* before_class = "untouched";
  wc.lpszClassName = before_class;
  class_name name = fresh_class("zyl-wide");
  EXPECT_NE(str_RegisterClass(&wc, name.wide.c_str(), nullptr), 0);
  // Compares the pointers, not the texts: the structure must still hold the caller's own address.
  EXPECT_EQ(wc.lpszClassName, before_class);
  // Finding the class by its UTF-8 name shows that the UTF-16 name was converted and used in place
  // of "untouched".
  HWND w = CreateWindowExA(0, name.narrow.c_str(), "t", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(w, nullptr) << "registered under the converted name";
  if (w) DestroyWindow(w);
}

TEST(Win32Glue, RegisterClassExLeavesTheCallersStructure) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  const char* before_class = "untouched";
  const char* before_menu = "menu";
  wc.lpszClassName = before_class;
  wc.lpszMenuName = before_menu;
  class_name name = fresh_class("zyl-wide-ex");
  EXPECT_NE(str_RegisterClassEx(&wc, name.wide.c_str(), u"m"), 0);
  EXPECT_EQ(wc.lpszClassName, before_class);
  EXPECT_EQ(wc.lpszMenuName, before_menu);
  HWND w = CreateWindowExA(0, name.narrow.c_str(), "t", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(w, nullptr) << "registered under the converted name";
  if (w) DestroyWindow(w);
  // The second attempt under the same name must fail, which also shows that the first one really
  // registered it.
  EXPECT_EQ(str_RegisterClassEx(&wc, name.wide.c_str(), nullptr), 0) << "registered once";
  wc.cbSize = 0;
  EXPECT_EQ(str_RegisterClassEx(&wc, u"zyl-other-ex", nullptr), 0) << "a record of the wrong size";
}

TEST(Win32Glue, EscapeClosesTheTimedMessageWindow) {
  // Starts at a value the call is not expected to return, so a result that was never stored cannot
  // pass for success.
  std::atomic<int64_t> result{-2};
  // An hour's timer: only the Escape key can end it within the test.
  std::thread shown([&] { result = sy_mbwto("zyl-escape-note", "text", "bottom", 3600); });
  HWND w = nullptr;
  // The window appears on the other thread at a time of its own, so it is polled for up to 4000
  // steps of 5 ms, about 20 seconds.
  for (int i = 0; i < 4000 && w == nullptr; ++i) {
    w = FindWindowA("zyl-escape-note", nullptr);
    if (w == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(w, nullptr);
  // Posted messages go to the queue of the thread that owns the window and are taken in order, so
  // 'A' is handled before Escape.
  PostMessageA(w, WM_KEYDOWN, 'A', 0);  // other keys leave it open
  PostMessageA(w, WM_KEYDOWN, 27, 0);
  // Once joined, sy_mbwto has returned, so the result is stored and the window should be gone.
  shown.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(IsWindow(w));
}

TEST(Win32Glue, ErrorNumbersHaveTexts) {
  struct {
    DWORD code;
    bool has_text;
  } table[] = {{2, true}, {5, true}, {2102, false}, {0xFFFFFF, false}};
  for (const auto& row : table) {
    char* text = sy_winapi_error_to_string(row.code);
    EXPECT_EQ(text != nullptr, row.has_text) << row.code;
    if (text) EXPECT_GT(std::strlen(text), 3u) << row.code;
    // The text belongs to the caller. For codes without one this frees null, which does nothing.
    std::free(text);
  }
  char* file = sy_winapi_error_to_string(2);
  char* access = sy_winapi_error_to_string(5);
  ASSERT_TRUE(file && access);
  EXPECT_STRNE(file, access);
  std::free(file);
  std::free(access);
}

TEST(Win32Glue, FileVersionsComeFromOurBinariesVersionResources) {
  // Without the variable the binaries are looked for in the current directory.
  std::string bin = std::getenv("ZYL_TEST_BIN") ? std::getenv("ZYL_TEST_BIN") : ".";
  struct {
    std::string file;
    // Each number packs two 16-bit parts of the version: 0x000A0001 is 10.1 and 0x00001361 is
    // 0.4961, together 10.1.0.4961.
    DWORD ms, ls;
  } ours[] = {{bin + "/zyli10196s.so", 0x000A0001, 0x00001361},
              {bin + "/lisp", 0x000A0001, 0x0000133A}};
  for (const auto& row : ours) {
    // A nonzero start value shows that the call really sets the handle to 0.
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeA(row.file.c_str(), &handle);
    ASSERT_EQ(size, sizeof(VS_FIXEDFILEINFO)) << row.file;
    EXPECT_EQ(handle, 0u);
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(row.file.c_str(), 0, size, block.data()));
    // One byte less than the size reported must be refused, not filled in part.
    EXPECT_FALSE(GetFileVersionInfoA(row.file.c_str(), 0, size - 1, block.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    // The pointer leads into block, so it is good only while block lives.
    auto* info = static_cast<VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(info->dwFileVersionMS, row.ms) << row.file;
    EXPECT_EQ(info->dwFileVersionLS, row.ls) << row.file;
    // The block is just the fixed record, so a query for string tables finds nothing.
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo", &value, &length));
    EXPECT_EQ(sy_get_version(row.file.c_str()), 0) << row.file;
  }
  // No resource, not ELF, a truncated ELF, no file: refused with 8.
  std::string text = "/tmp/zyl-version-text";
  FILE* f = std::fopen(text.c_str(), "w");
  std::fputs("not a binary", f);
  std::fclose(f);
  std::string cut = "/tmp/zyl-version-cut";
  // The copy still begins as an ELF file, so recognizing the first bytes is not enough to accept
  // it.
  std::string copy = "head -c 3000 " + bin + "/zyli10196s.so > " + cut;
  ASSERT_EQ(std::system(copy.c_str()), 0);
  for (const std::string& file : {std::string("/bin/true"), text, cut, std::string("/nonexistent")}) {
    DWORD handle;
    EXPECT_EQ(GetFileVersionInfoSizeA(file.c_str(), &handle), 0u) << file;
    EXPECT_EQ(sy_get_version(file.c_str()), 8) << file;
  }
  std::remove(text.c_str());
  std::remove(cut.c_str());
}

TEST(Win32Glue, NotOfferedAndTestEntries) {
  EXPECT_EQ(zyl_dialogbox_emu(nullptr, "d", nullptr, nullptr), -1);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(zyl_CreateAcceleratorTable(nullptr, 0), nullptr);
  // The seven arguments add up to 17 (2 + 0 + 1 + 2 + 3 + 4 + 5), so losing any but the zero would
  // show.
  EXPECT_EQ(zyl_dummy_entry(2, 0, 1, 2, 3, 4, 5), 17);
}

}  // namespace
