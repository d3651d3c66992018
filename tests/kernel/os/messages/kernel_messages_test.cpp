// Kernel message output goes to descriptor 1 in one bounded piece; host
// error codes map to C error numbers; the host name never overruns.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kernel/os/kernel_messages.h"
#include "platform/win32.h"

namespace {

// Captures what reaches descriptors 1 and 2 while it lives.
class Capture {
 public:
  // Puts a temporary file in the place of descriptors 1 and 2. The dup taken first is the way back
  // to the real output, so it must come before dup2.
  Capture() {
    for (int fd : {1, 2}) {
      saved_[fd] = dup(fd);
      files_[fd] = std::tmpfile();
      dup2(fileno(files_[fd]), fd);
    }
  }
  ~Capture() { restore(); }
  // Ends the capture for both descriptors before reading, so nothing written afterwards is
  // included. The rewind lets a test ask for 1 and then 2, or for the same one again.
  std::string text(int fd) {
    restore();
    std::string s;
    std::rewind(files_[fd]);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, files_[fd])) > 0) s.append(buffer, n);
    return s;
  }

 private:
  // Runs once; later calls, such as the destructor's after text(), return at the flag. Otherwise
  // they would dup2 from descriptors already closed. The flushes come first so that bytes still in
  // the stdio buffers land in the temporary files and not in the real output.
  void restore() {
    if (restored_) return;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
      dup2(saved_[fd], fd);
      close(saved_[fd]);
    }
    restored_ = true;
  }
  // Indexed by descriptor number, so slot 0 stays unused.
  int saved_[3] = {-1, -1, -1};
  FILE* files_[3] = {nullptr, nullptr, nullptr};
  bool restored_ = false;
};

TEST(KernelMessages, FormatsAndWritesToDescriptorOne) {
  Capture capture;
  EXPECT_EQ(zylprintf("x=%d %s\n", 5, "five"), 9);
  // Even with stderr as the stream the text is expected on descriptor 1; the empty capture of
  // descriptor 2 at the end confirms it.
  EXPECT_EQ(zylfprintf(stderr, "to the console, not 2\n"), 22);
  EXPECT_EQ(zylfprintf(stdout, "%c", 'k'), 1);
  EXPECT_EQ(dozylprint0("[0]"), 3);
  EXPECT_EQ(dozylprint1("[%ld]", 42), 4);
  // The arguments travel as integers, so the string pointer is cast. "[ab ff]" makes the 7.
  EXPECT_EQ(dozylprint2("[%s %lx]", reinterpret_cast<uintptr_t>("ab"), 0xff), 7);
  EXPECT_EQ(dozylprint3("[%ld%ld%ld]", 1, 2, 3), 5);
  EXPECT_EQ(capture.text(1), "x=5 five\nto the console, not 2\nk[0][42][ab ff][123]");
  EXPECT_EQ(capture.text(2), "");
}

TEST(KernelMessages, LongMessagesAreCutToTheBufferNotOverrun) {
  std::string huge(100000, 'L');
  Capture capture;
  int n = zylprintf("<%s>", huge.c_str());
  std::string out = capture.text(1);
  // The result counts the bytes written, not the 100002 the full text would have needed.
  EXPECT_EQ(n, static_cast<int>(kKernelMessageBufferSize - 1));
  ASSERT_EQ(out.size(), kKernelMessageBufferSize - 1);
  // One byte goes to '<' and one to the terminator, which leaves size - 2 for the L's; the closing
  // '>' is cut off.
  EXPECT_EQ(out, "<" + huge.substr(0, kKernelMessageBufferSize - 2));
  // Exactly filling the buffer is not cut.
  std::string fits(kKernelMessageBufferSize - 1, 'f');
  // A second capture may start here because text() has already put the descriptors back.
  Capture again;
  EXPECT_EQ(zylprintf("%s", fits.c_str()), static_cast<int>(fits.size()));
  EXPECT_EQ(again.text(1), fits);
}

TEST(KernelMessages, OtherStreamsAndBadArguments) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zylfprintf(f, "file %d", 7), 6);
  std::rewind(f);
  char buffer[16] = {0};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer - 1, f), 6u);
  EXPECT_STREQ(buffer, "file 7");
  std::fclose(f);
  EXPECT_EQ(zylfprintf(nullptr, "x"), -1);
  EXPECT_EQ(dozylprint0(nullptr), -1);
  // A closed descriptor 1 loses the message and says so.
  int saved = dup(1);
  close(1);
  EXPECT_EQ(zylprintf("lost\n"), -1);
  // Put back before the test ends, or later output of the process would be lost as well.
  dup2(saved, 1);
  close(saved);
}

TEST(KernelMessages, HostErrorsMapToErrorNumbers) {
  struct Row {
    DWORD code;
    int err;
  } table[] = {
      {2, 2},    {6, 9},    {20, 13},  {190, 8},  {50, 22},  {1816, 12}, {1, 22},   {17, 18},
      {19, 13},  {36, 13},  {37, 22},  {33, 13},  {188, 8},  {202, 8},   {203, 22}, {206, 2},
      {183, 17}, {109, 32}, {112, 28}, {0, 22},   {0xFFFFFFFF, 22},
  };
  // Codes 0 and 0xFFFFFFFF both expect 22, the same answer as codes 1, 37, 50 and 203 get.
  for (const Row& r : table) EXPECT_EQ(win_err_to_errno(r.code), r.err) << r.code;
}

TEST(KernelMessages, HostNameAndPageSize) {
  char name[256];
  win_syshost(name, sizeof name);
  char expect[256];
  DWORD size = sizeof expect;
  ASSERT_TRUE(GetComputerNameExA(ComputerNamePhysicalDnsFullyQualified, expect, &size));
  EXPECT_STREQ(name, expect);
  // Too small for the name: the fallback, cut to the buffer.
  size_t k = std::strlen(expect);  // one byte short of the name and its NUL
  char small[256];
  std::memset(small, 'X', sizeof small);
  win_syshost(small, static_cast<int>(k));
  // With a 5-character host name, k is 5 and the result is "-unk" plus its NUL. From k = 10 on,
  // the whole fallback fits.
  EXPECT_EQ(std::string(small), std::string("-unknown-").substr(0, k - 1));
  // The first byte past the size handed over must keep its fill.
  EXPECT_EQ(small[k], 'X');
  char guard[8];
  std::memset(guard, 'G', sizeof guard);
  // With size 0 not even a terminator may be written.
  win_syshost(guard, 0);
  EXPECT_EQ(guard[0], 'G');
  EXPECT_EQ(zylgetpagesize(), 0x10000);
}

}  // namespace
