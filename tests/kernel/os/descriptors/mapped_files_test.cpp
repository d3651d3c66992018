// Files mapped for Lisp through a file handle's pseudofd: write views reach
// the file (the mended private mapping lost them), read views read it, and
// bad types and descriptors are refused with the error in errno.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "descriptor_table.h"
#include "global_table.h"
#include "kernel/os/pseudofd_table.h"
#include "platform/win32_crt.h"
#include "platform/win32_memory.h"

extern "C" {
// Type 0 gives a read view, and 1 and 2 give views whose writes reach the file. The caller gets
// two things to release, the view and the mapping handle stored through mapping_out.
void* lisp_map_file(int pseudofd, uint64_t length, int type, HANDLE* mapping_out, uint32_t offset_high,
                    uint32_t offset_low);
void lisp_sync_mem(void* address);
uint64_t lisp_unmap_file(void* address, uint64_t, uint64_t mapping);
int release_file_mapping(HANDLE handle);
}

namespace {

class MappedFiles : public ::testing::Test {
 protected:
  // Wraps the descriptor in a handle and returns its pseudofd, so the tests release it with
  // win_close and never close fd themselves. O_TRUNC lets a loop reuse one path with new contents.
  int open_handle(const std::string& path, const std::string& contents) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
    return allocate_pseudofd(reinterpret_cast<uint64_t>(platform_file_handle(fd)), pseudofd_handle);
  }
  // Reads through a separate descriptor, so the result shows what is in the file and not just in
  // the view. Contents beyond the 200000 byte buffer would be cut off.
  static std::string file_contents(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    static char buf[200000];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, size_t(n > 0 ? n : 0));
  }
  descriptor_table table_;
  temp_folder dir_;
};

TEST_F(MappedFiles, WriteViewsReachTheFile) {
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    std::string path = dir_.file("data");
    int p = open_handle(path, std::string(8192, '.'));
    HANDLE mapping = nullptr;
    // Length 0 maps the whole file, which is why the write at offset 4096 below is within the
    // view.
    char* view = static_cast<char*>(lisp_map_file(p, 0, type, &mapping, 0, 0));
    ASSERT_NE(view, nullptr) << *_errno();
    EXPECT_EQ(*_errno(), 0);
    ASSERT_NE(mapping, nullptr);
    std::memcpy(view + 4096, "stored", 6);
    // The view is flushed before the file is read back by other means.
    lisp_sync_mem(view);
    EXPECT_EQ(file_contents(path).substr(4096, 6), "stored");
    // Passing the mapping makes this one call release both the view and its handle.
    EXPECT_EQ(lisp_unmap_file(view, 0, reinterpret_cast<uint64_t>(mapping)), 1u);
    EXPECT_EQ(win_close(p, nullptr), 0);
  }
}

TEST_F(MappedFiles, ReadViewsAndOffsets) {
  std::string path = dir_.file("ro");
  std::string contents(131072, 'a');
  contents.replace(65536, 5, "tail!");
  int p = open_handle(path, contents);
  HANDLE mapping = nullptr;
  // The offset is split into a high and a low half, with the high half 0 here. Windows wants it to
  // be a multiple of 65536, so the marker text was placed exactly there.
  char* view = static_cast<char*>(lisp_map_file(p, 4096, 0, &mapping, 0, 65536));
  ASSERT_NE(view, nullptr) << *_errno();
  EXPECT_EQ(std::string(view, 5), "tail!");
  EXPECT_EQ(release_file_mapping(mapping), 1);
  EXPECT_EQ(view[1], 'a') << "the view outlives its mapping handle";
  // The handle was already released above, so nil is passed in its place to keep it from being
  // closed twice.
  EXPECT_EQ(lisp_unmap_file(view, 0, nilval), nilval) << "no mapping to close";
  EXPECT_EQ(win_close(p, nullptr), 0);
}

TEST_F(MappedFiles, Refusals) {
  std::string path = dir_.file("r");
  int p = open_handle(path, "x");
  struct row {
    // A good file with a type outside 0 to 2 gives error 5. A usable type with the null device,
    // the free sink or a negative index gives 6.
    int pseudofd, type, error;
  } rows[] = {{p, 3, 5}, {p, -1, 5}, {3, 0, 6}, {4095, 1, 6}, {-7, 1, 6}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.pseudofd);
    HANDLE mapping = nullptr;
    EXPECT_EQ(lisp_map_file(r.pseudofd, 0, r.type, &mapping, 0, 0), nullptr);
    EXPECT_EQ(*_errno(), r.error);
    // A refused call must leave the caller no handle to release.
    EXPECT_EQ(mapping, nullptr);
  }
  win_close(p, nullptr);
}

}  // namespace
