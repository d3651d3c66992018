// Private file mappings: copy-on-write views at preferred addresses, access
// checks, exclusive owner-only names, and named page-file mappings whose
// bytes other processes reach through the name.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "address_space.h"
#include "platform/win32.h"

namespace {

class FileMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "mapping-" + std::to_string(getpid());
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string data(100000, 'a');
    data[70000] = 'Z';
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    file_ = platform_file_handle(fd);
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    CloseHandle(file_);
    unlink(path_.c_str());
  }
  std::string path_;
  HANDLE file_ = nullptr;
};

TEST_F(FileMappingTest, ViewsArePrivateCopyOnWriteAtThePreferredAddress) {
  HANDLE mapping = CreateFileMappingA(file_, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  uintptr_t want = free_range(kMiB);
  char* view = static_cast<char*>(
      MapViewOfFileEx(mapping, FILE_MAP_COPY, 0, 65536, 0, reinterpret_cast<void*>(want)));
  ASSERT_EQ(view, reinterpret_cast<char*>(want));
  EXPECT_EQ(view[70000 - 65536], 'Z');
  EXPECT_EQ(query(view).Type, MEM_MAPPED);
  view[0] = 'Q';  // a private copy: the file keeps its byte
  char* second = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second[65536], 'a');
  // The same address again is taken.
  SetLastError(0);
  EXPECT_EQ(MapViewOfFileEx(mapping, FILE_MAP_READ, 0, 0, 0, view), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  ASSERT_TRUE(CloseHandle(mapping));  // views outlive the handle
  EXPECT_EQ(second[70000], 'Z');
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(UnmapViewOfFile(second));
  EXPECT_FALSE(UnmapViewOfFile(second));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(query(view).State, MEM_FREE);
  char byte = 0;
  int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, &byte, 1, 65536), 1);
  close(fd);
  EXPECT_EQ(byte, 'a');
}

// Write views are shared with the file: their writes reach it and every
// other shared view (they were once private and lost every write).
TEST_F(FileMappingTest, WriteViewsAreSharedWithTheFile) {
  HANDLE mapping = CreateFileMappingA(file_, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  char* a = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  char* b = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 65536, 0));
  char* copy = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(copy, nullptr);
  copy[65537] = 'C';  // private: seen by nobody else
  a[65536] = 'W';
  EXPECT_EQ(b[0], 'W');
  EXPECT_EQ(b[1], 'a');
  EXPECT_TRUE(UnmapViewOfFile(a));
  EXPECT_TRUE(UnmapViewOfFile(b));
  EXPECT_TRUE(UnmapViewOfFile(copy));
  CloseHandle(mapping);
  char bytes[2] = {};
  int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, bytes, 2, 65536), 2);
  close(fd);
  EXPECT_EQ(bytes[0], 'W');
  EXPECT_EQ(bytes[1], 'a');
}

TEST_F(FileMappingTest, AccessBeyondTheMappingsProtectionOrBoundsIsRefused) {
  HANDLE mapping = CreateFileMappingA(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  SetLastError(0);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 1000, 0), nullptr);  // not on a granule
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 200000), nullptr);
  CloseHandle(mapping);
  // A read-only mapping larger than its file cannot grow it.
  EXPECT_EQ(CreateFileMappingA(file_, nullptr, PAGE_READONLY, 0, 200000, nullptr), nullptr);
  // Handles that are not mappings or files.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_EQ(MapViewOfFile(event, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateFileMappingA(event, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
  EXPECT_EQ(MapViewOfFile(reinterpret_cast<HANDLE>(0x1234567), FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileMappingTest, NamedMappingsAreExclusiveAndOwnerOnly) {
  std::string name = "Global\\zyl-test-" + std::to_string(getpid());
  HANDLE first = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, name.c_str());
  ASSERT_NE(first, nullptr);
  std::string shm = "/dev/shm/zyl-map-Global_5czyl-test-" + std::to_string(getpid());
  struct stat st;
  ASSERT_EQ(stat(shm.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SetLastError(0);
  EXPECT_EQ(CreateFileMappingA(file_, nullptr, PAGE_READONLY, 0, 0, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  char* view = static_cast<char*>(MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  view[65535] = 1;
  UnmapViewOfFile(view);
  ASSERT_TRUE(CloseHandle(first));
  EXPECT_NE(stat(shm.c_str(), &st), 0);
  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  EXPECT_NE(again, nullptr);
  CloseHandle(again);

  // A claim left behind by a process that died is taken over; a name file
  // that others may read is refused.
  int stale = open(shm.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(stale, 0);
  close(stale);
  HANDLE taken = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  EXPECT_NE(taken, nullptr);
  CloseHandle(taken);
  int open_to_all = open(shm.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(open_to_all, 0);
  fchmod(open_to_all, 0644);
  close(open_to_all);
  SetLastError(0);
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  unlink(shm.c_str());
}

TEST_F(FileMappingTest, NamedPageFileMappingsShareTheirBytesWithOtherProcesses) {
  std::string name = "ZYLMAP.test." + std::to_string(getpid());
  HANDLE owner = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 65536, name.c_str());
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(platform_mapping_size(owner), 3u * 65536);
  char* view = static_cast<char*>(MapViewOfFile(owner, FILE_MAP_WRITE, 0, 65536, 2 * 65536));
  ASSERT_NE(view, nullptr);
  std::memcpy(view + 100, "parent", 7);

  // A child opens the name, reads what the parent wrote and answers
  // through a write view of its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE reader = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, TRUE, name.c_str());
    if (reader == nullptr || platform_mapping_size(reader) != 3 * 65536) _exit(2);
    char* v = static_cast<char*>(MapViewOfFile(reader, FILE_MAP_WRITE, 0, 65536, 65536));
    if (v == nullptr || std::strcmp(v + 100, "parent") != 0) _exit(3);
    std::memcpy(v + 200, "child", 6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_STREQ(view + 200, "child");

  // A read-only opening gives no write view; views outlive the owner's
  // handle, the name does not.
  HANDLE ro = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(CloseHandle(owner));
  char* later = static_cast<char*>(MapViewOfFile(ro, FILE_MAP_READ, 0, 65536, 65536));
  ASSERT_NE(later, nullptr);
  EXPECT_STREQ(later + 100, "parent");
  UnmapViewOfFile(later);
  CloseHandle(ro);
  UnmapViewOfFile(view);
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// An owner that dies without closing its store takes the bytes with it
// (only the name's small record stays, taken over by the next claim),
// while a process that opened the store before keeps reading them.
TEST_F(FileMappingTest, AStoresBytesGoWithAnOwnerThatDiesWithoutClosing) {
  std::string name = "ZYLMAP.dies." + std::to_string(getpid());
  std::string shm = "/dev/shm/zyl-map-ZYLMAP_2edies_2e" + std::to_string(getpid());
  constexpr DWORD kBytes = 8 << 20;
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBytes, name.c_str());
    char* v = m ? static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    if (v == nullptr) _exit(2);
    std::memset(v, 'z', kBytes);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    if (read(done[0], &c, 1) != 1) _exit(4);
    _exit(0);  // neither the view nor the handle is closed
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  struct stat st {};
  ASSERT_EQ(stat(shm.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 4096) << "the name holds a record, not the bytes";
  HANDLE early = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(platform_mapping_size(early), kBytes);
  ASSERT_EQ(write(done[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const char* v = static_cast<const char*>(MapViewOfFile(early, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[kBytes - 1], 'z');
  UnmapViewOfFile(v);
  CloseHandle(early);
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(stat(shm.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 4096);
  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, name.c_str());
  EXPECT_NE(again, nullptr) << "the name left behind is taken over";
  CloseHandle(again);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A placeholder holds its range until views and reservations replace its
// pieces; no piece is ever free in between, so nothing else can take it.
TEST_F(FileMappingTest, ViewsAndReservationsReplacePiecesOfAHeldPlaceholder) {
  constexpr SIZE_T k = 65536;
  char* base = static_cast<char*>(
      VirtualAlloc2(nullptr, nullptr, 4 * k, MEM_RESERVE | MEM_RESERVE_PLACEHOLDER, PAGE_NOACCESS, nullptr, 0));
  ASSERT_NE(base, nullptr);
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  // Nothing maps over a held piece, and a view may not replace a piece
  // that is not exactly one placeholder.
  EXPECT_EQ(VirtualAlloc(base + k, k, MEM_RESERVE, PAGE_READWRITE), nullptr);
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE, 0, 2 * k, nullptr);
  ASSERT_NE(m, nullptr);
  char* shared = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, k, k));
  ASSERT_NE(shared, nullptr);
  shared[100] = 'Z';
  EXPECT_EQ(MapViewOfFile3(m, nullptr, base + k, k, k, MEM_REPLACE_PLACEHOLDER, PAGE_EXECUTE_WRITECOPY, nullptr, 0),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(VirtualAlloc(base, k, MEM_COMMIT, PAGE_READWRITE), nullptr) << "a placeholder is never committed";

  // Split into [0,1) [1,2) [2,4): a view, committed memory, a reservation.
  ASSERT_TRUE(VirtualFree(base + k, k, MEM_RELEASE | MEM_PRESERVE_PLACEHOLDER));
  char* view = static_cast<char*>(
      MapViewOfFile3(m, nullptr, base + k, k, k, MEM_REPLACE_PLACEHOLDER, PAGE_EXECUTE_WRITECOPY, nullptr, 0));
  ASSERT_EQ(view, base + k);
  EXPECT_EQ(view[100], 'Z');
  view[0] = 'q';  // copy-on-write: the mapping keeps its byte
  EXPECT_EQ(shared[0], 0);
  UnmapViewOfFile(shared);
  ASSERT_EQ(VirtualAlloc2(nullptr, base, k, MEM_RESERVE | MEM_COMMIT | MEM_REPLACE_PLACEHOLDER, PAGE_READWRITE,
                          nullptr, 0),
            base);
  base[5] = 7;
  ASSERT_EQ(VirtualAlloc2(nullptr, base + 2 * k, 2 * k, MEM_RESERVE | MEM_REPLACE_PLACEHOLDER, PAGE_READWRITE,
                          nullptr, 0),
            base + 2 * k);
  ASSERT_NE(VirtualAlloc(base + 3 * k, 100, MEM_COMMIT, PAGE_READWRITE), nullptr);
  base[3 * k] = 1;
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(VirtualQuery(view, &info, sizeof info), 0u);
  EXPECT_EQ(info.Type, MEM_MAPPED);
  ASSERT_NE(VirtualQuery(base + 2 * k, &info, sizeof info), 0u);
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(base + 2 * k, 0, MEM_RELEASE));
  CloseHandle(m);
  (void)b;

  // A placeholder released whole leaves the range free.
  void* p = VirtualAlloc2(nullptr, base, 2 * k, MEM_RESERVE | MEM_RESERVE_PLACEHOLDER, PAGE_NOACCESS, nullptr, 0);
  ASSERT_EQ(p, base);
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_EQ(VirtualAlloc(base, 2 * k, MEM_RESERVE, PAGE_READWRITE), base);
  VirtualFree(base, 0, MEM_RELEASE);
}

TEST_F(FileMappingTest, OpeningANameNeedsALiveOwnerOnlyMapping) {
  std::string name = "ZYLMAP.open." + std::to_string(getpid());
  std::string shm = "/dev/shm/zyl-map-ZYLMAP_2eopen_2e" + std::to_string(getpid());
  struct Case {
    const char* what;
    mode_t mode;
    DWORD error;
  };
  // A name left by a process that died holds no lock; one others may read
  // is not ours to trust.
  for (const Case& c : {Case{"stale", 0600, ERROR_FILE_NOT_FOUND}, Case{"open to all", 0644, ERROR_ACCESS_DENIED}}) {
    SCOPED_TRACE(c.what);
    int fd = open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
    ASSERT_GE(fd, 0);
    fchmod(fd, c.mode);
    ASSERT_EQ(ftruncate(fd, 65536), 0);
    close(fd);
    SetLastError(0);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    unlink(shm.c_str());
  }
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "ZYLMAP.never"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
