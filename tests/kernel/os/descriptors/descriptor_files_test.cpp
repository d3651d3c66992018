// Files through the file layer's descriptor calls and the kernel's
// descriptor entries: real files in a temp folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "descriptor_table.h"
#include "kernel/os/file_layer.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/os/pseudofd_table.h"
#include "platform/win32_crt.h"

namespace {

using lisp::make_fixnum;
constexpr lisp_obj kNil = 0x9, kT = 0x1b;  // only the tag of nil matters here

// Open and create return their pseudofd as a fixnum, so it is unwrapped here. Results of read,
// write, seek and close are compared as they come.
int64_t pfd(int64_t fixnum_result) { return lisp::fixnum_value(lisp_obj(fixnum_result)); }

TEST(DescriptorFiles, OpenWriteSeekReadClose) {
  descriptor_table table;
  temp_folder dir;
  std::string path = dir.file("a.bin");
  int64_t w = pfd(cl_create_x(path.c_str(), 0));
  ASSERT_EQ(w, 4) << "the first allocation in a fresh table is 4";
  EXPECT_EQ(table[4].kind, pseudofd_crt);
  lisp_bytes out(100);
  for (int i = 0; i < 100; ++i) out.data()[i] = char(i);
  // Skips the first ten bytes of the vector, so byte k of the file holds the value 10 + k and the
  // file is 90 bytes long.
  EXPECT_EQ(cl_write(int(w), out.ref(), 10, 90), 90);
  EXPECT_EQ(cl_close(int(w)), 0);
  EXPECT_EQ(*_errno(), 0);
  EXPECT_EQ(table[4].kind, pseudofd_free);

  int64_t r = pfd(cl_open(path.c_str(), kT, kNil, make_fixnum(0)));
  ASSERT_GE(r, 4);
  EXPECT_EQ(cl_seek(int(r), 50, 0), 50);
  lisp_bytes in(64);
  // From position 50 only 90 - 50 = 40 bytes are left of the 60 asked for. They land from index 4
  // on, and the first is file byte 50, whose value is 60.
  EXPECT_EQ(cl_read(int(r), in.ref(), 4, 60), 40);
  EXPECT_EQ(in.data()[4], char(60));
  EXPECT_EQ(cl_read(int(r), in.ref(), 0, 64), 0) << "end of file";
  // Moving by 0 from the current position changes nothing and reports where the descriptor stands,
  // here at the end.
  EXPECT_EQ(cl_seek(int(r), 0, 1), 90);
  // Descriptor form, not inheritable: close-on-exec.
  int fd = int(pseudofd_to_fd(int(r), pseudofd_crt));
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(cl_close(int(r)), 0);

  // With 0x20 in the flags the descriptor is inheritable, so it must lack the close-on-exec mark
  // that the plain open above sets.
  int64_t inherit = pfd(cl_open(path.c_str(), kT, kNil, make_fixnum(0x20)));
  EXPECT_FALSE(fcntl(int(pseudofd_to_fd(int(inherit), pseudofd_crt)), F_GETFD) & FD_CLOEXEC);
  cl_close(int(inherit));
}

TEST(DescriptorFiles, OpenErrorsAreValues) {
  descriptor_table table;
  temp_folder dir;
  EXPECT_LT(cl_open(dir.file("missing").c_str(), kT, kNil, make_fixnum(0)), 0);
  EXPECT_EQ(*_errno(), CRT_ENOENT);
  // With both flag arguments nil the open is refused as invalid, and the result is a fixnum -1
  // with the reason in errno.
  EXPECT_EQ(pfd(cl_open(dir.file("x").c_str(), kNil, kNil, make_fixnum(0))), -1);
  EXPECT_EQ(*_errno(), CRT_EINVAL);
  // Seeking something that is not a runtime descriptor: the null device 3.
  EXPECT_EQ(cl_seek(3, 0, 0), -1);
  EXPECT_EQ(*_errno(), CRT_EBADF);
}

// Ranges outside the Lisp vector are error 22 and move nothing (a -1 count
// once read a whole file into any buffer).
TEST(DescriptorFiles, BufferRangesAreChecked) {
  descriptor_table table;
  temp_folder dir;
  std::string path = dir.file("b");
  int64_t w = pfd(cl_create_x(path.c_str(), 0));
  lisp_bytes buf(16);
  // The vector holds 16 bytes, so {8, 9} ends at 17, just one too far. With INT64_MAX a plain
  // start + count would overflow, so a range check must not depend on that sum.
  struct {
    int64_t start, count;
  } cases[] = {{0, -1}, {-1, 4}, {0, 17}, {16, 1}, {8, 9}, {0, INT64_MAX}, {INT64_MAX, 1}};
  for (auto c : cases) {
    EXPECT_EQ(cl_write(int(w), buf.ref(), c.start, c.count), -32) << c.start << " " << c.count;
    EXPECT_EQ(*_errno(), CRT_EINVAL);
    EXPECT_EQ(cl_read(int(w), buf.ref(), c.start, c.count), -32);
  }
  EXPECT_EQ(cl_write(int(w), make_fixnum(3), 0, 1), -32) << "not a vector";
  // Starting right at the end is allowed as long as nothing is moved.
  EXPECT_EQ(cl_write(int(w), buf.ref(), 16, 0), 0);
  cl_close(int(w));
  int error = -1;
  char raw[4];
  // A raw buffer carries no length to check against, but a negative count is still refused, even
  // on the null device, which otherwise answers every read with 0. The error comes back through
  // the pointer here, not through errno.
  EXPECT_EQ(win_read(3, raw, -1, &error), -1);
  EXPECT_EQ(error, kErrInvalid);
}

TEST(DescriptorFiles, NullDeviceAndBadIndexes) {
  descriptor_table table;
  int error = -1;
  char b[8];
  // The null device reads as end of file, takes all bytes written to it and is ready at once.
  EXPECT_EQ(win_read(3, b, 8, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(win_write(3, b, 8, &error), 8);
  EXPECT_EQ(win_no_hang(3, &error, 0), 1);
  // An index far past the sink, a negative one, the sink itself and an ordinary free entry all
  // give the same answers.
  for (int bad : {5000, -1, 4095, 100}) {
    EXPECT_EQ(win_read(bad, b, 8, &error), -1) << bad;
    EXPECT_EQ(error, kErrBadDescriptor);
    EXPECT_EQ(win_write(bad, b, 8, &error), -1);
    EXPECT_EQ(win_close(bad, &error), 0) << "closing a free entry does nothing";
  }
  EXPECT_EQ(pseudofd_to_fd(5000, 0), -1);
  EXPECT_EQ(pseudofd_kind(-1), -1);
  EXPECT_EQ(table[PSEUDOFD_SINK].kind, pseudofd_free);
}

// A full table: the next allocation is -1, 4095 stays free, and an open
// closes the descriptor it made instead of leaking it.
TEST(DescriptorFiles, FullTableClosesWhatItOpened) {
  descriptor_table table;
  temp_folder dir;
  // Fills entries 4 to 4094. The object 77 is only a marker: the null kind keeps it from being
  // used as a host descriptor.
  for (int i = 4; i < PSEUDOFD_SINK; ++i) ASSERT_EQ(allocate_pseudofd(77, pseudofd_null), i);
  EXPECT_EQ(allocate_pseudofd(77, pseudofd_null), -1);
  EXPECT_EQ(table[PSEUDOFD_SINK].kind, pseudofd_free);
  // Every filled entry matches 77, and the search returns the lowest of them.
  EXPECT_EQ(fd_to_pseudofd(77, pseudofd_null), 4);
  // dup returns the lowest free descriptor number, so closing it again tells which number comes
  // next. If the create below kept its descriptor open, that number would be taken and the second
  // dup would return a different one.
  int probe = dup(0);
  close(probe);
  EXPECT_EQ(pfd(cl_create_x(dir.file("c").c_str(), 0)), -1);
  // A full table is reported by the -1 alone; errno stays 0 because the file itself was created.
  EXPECT_EQ(*_errno(), 0);
  int after = dup(0);
  EXPECT_EQ(after, probe) << "the descriptor made for the full table was closed";
  close(after);
}

// Two threads close one entry: both return after the close is done, the
// entry ends free, one recovery counted.
TEST(DescriptorFiles, TwoClosersOfOneEntry) {
  descriptor_table table;
  temp_folder dir;
  for (int round = 0; round < 200; ++round) {
    int64_t p = pfd(cl_create_x(dir.file("d").c_str(), 0));
    ASSERT_GE(p, 4);
    // The host descriptor must be read before the closers start, since the entry no longer gives
    // it afterwards.
    int fd = int(pseudofd_to_fd(int(p), pseudofd_crt));
    // Each closer gets its own error word and result, so the only thing the two threads compete
    // for is the table entry. The 200 rounds give different interleavings a chance to occur.
    int e1 = 0, e2 = 0;
    int64_t r1 = 0, r2 = 0;
    std::thread a([&] { r1 = win_close(int(p), &e1); });
    std::thread b([&] { r2 = win_close(int(p), &e2); });
    a.join();
    b.join();
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(table[p].kind, pseudofd_free);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed once both return";
  }
}

TEST(DescriptorFiles, HandleForm) {
  descriptor_table table;
  temp_folder dir;
  std::string path = dir.file("h");
  // Flag 8 makes the entry hold a file handle instead of a runtime descriptor, which is the form
  // that mapping needs.
  int64_t h = pfd(cl_create_x(path.c_str(), 8));
  ASSERT_GE(h, 4);
  EXPECT_EQ(table[h].kind, pseudofd_handle);
  int error = 0;
  char b[4] = {};
  EXPECT_EQ(win_read(int(h), b, 4, &error), -1) << "handles are for mapping only";
  EXPECT_EQ(error, kErrBadDescriptor);
  EXPECT_EQ(cl_close(int(h)), 0);
  EXPECT_EQ(pfd(cl_open(dir.file("none").c_str(), kT, kNil, make_fixnum(8))), -1);
  EXPECT_EQ(*_errno(), 2) << "the host error of the failed open";
}

// Kernel messages go through the record's write entry to pseudofd 1.
TEST(DescriptorFiles, KernelMessagesUseDescriptorOne) {
  descriptor_table table;
  temp_folder dir;
  std::string path = dir.file("messages");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Only the table entry is redirected, so the test program's real standard output is left alone.
  table[1].object = uint64_t(fd);
  EXPECT_EQ(zylprintf("to %s\n", "the session"), 15);
  char back[32] = {};
  // Reads at offset 0 explicitly, because the write has moved the descriptor's position to 15.
  EXPECT_EQ(pread(fd, back, sizeof back, 0), 15);
  EXPECT_STREQ(back, "to the session\n");
  table[1].kind = pseudofd_free;  // a closed descriptor 1: the message fails
  EXPECT_EQ(zylprintf("lost\n"), -1);
  // The table's destructor frees its entries without closing what they hold, so the test closes
  // its own descriptor.
  close(fd);
}

TEST(DescriptorFiles, ErrnoTranslation) {
  struct {
    // The two numberings overlap: Linux 36 is ENAMETOOLONG, while 36 on the runtime's side is the
    // deadlock error. An untranslated value could thus be taken for a different error.
    int linux_errno, crt;
  } rows[] = {{0, 0}, {ENOENT, 2}, {EPIPE, 32}, {ENOTEMPTY, 41}, {ENAMETOOLONG, 38}, {ENOSYS, 40},
              {EDEADLK, 36}, {ELOOP, 2}, {EHOSTDOWN, 22}};
  for (auto r : rows) EXPECT_EQ(platform_crt_errno_from_errno(r.linux_errno), r.crt) << r.linux_errno;
  int* mine = _errno();
  int* other = nullptr;
  std::thread([&] { other = _errno(); }).join();
  // Only the addresses are compared; the other word must not be read once its thread has ended.
  EXPECT_NE(mine, other) << "one word per thread";
}

}  // namespace
