// Codes that tell Lisp where and who it is, and the module codes, each
// through its real service: the answers must match what the host itself
// says (getcwd, the password database, the dynamic linker, stat).
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/os/kernel_messages.h"
#include "kernel/startup/kernel_entry.h"
#include "syscall_fixture.h"

namespace syscall_test {
namespace {

// Calls each code from Lisp and compares its values with what the same process learns by asking
// the host directly. Text comes back in byte vectors that the tests supply, while handles and
// addresses travel as fixnums and are unpacked by value(). The library test is one sequence: the
// handle from code 41 feeds the lookups and is freed by code 43 after them. The last two tests
// replace kernel globals with data of their own and put the saved values back at the end.
class SyscallIdentityRows : public SyscallTest {
 protected:
  // A long vector's data starts 16 bytes into the object and the tagged pointer is 18 bytes in,
  // hence the 2.
  static const char* text(lisp_obj buffer) { return reinterpret_cast<const char*>(buffer - 2); }
  static uint64_t value(const lisp_call_result& r) { return uint64_t(fixnum_value(r.values[0])); }
  // The length test must come first: with a shorter s the unsigned subtraction would wrap and
  // compare would throw.
  static bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  std::string library() const { return bin() + "/zyli10196s.so"; }
};

TEST_F(SyscallIdentityRows, WorkingDirectoryIsTheProcesssOwn) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  lisp_obj buffer = bytes_vector(260);
  for (int drive : {0, 3}) {
    EXPECT_EQ(all_values(sys(4, {buffer, make_fixnum(drive)})), (std::vector<lisp_obj>{buffer})) << drive;
    EXPECT_STREQ(text(buffer), here) << drive;
  }
  // A buffer too short for the path: nil, and nothing beyond the buffer.
  lisp_obj shortish = bytes_vector(2);
  // The path / and its zero would just fit in two bytes, so this case counts on a longer working
  // directory.
  EXPECT_EQ(all_values(sys(4, {shortish, make_fixnum(0)})), (std::vector<lisp_obj>{nil_}));
  // Not a vector: refused before any native call.
  w_->reset_internal_errors(make_fixnum(-9));
  sys(4, {make_fixnum(5), make_fixnum(0)});
  EXPECT_EQ(ie_calls(), 1u);
}

TEST_F(SyscallIdentityRows, HostAndUserNamesAreTheHostsOwn) {
  char direct[256] = {};
  win_syshost(direct, sizeof direct);
  lisp_obj buffer = bytes_vector(256);
  EXPECT_EQ(all_values(sys(7, {buffer})), (std::vector<lisp_obj>{buffer}));
  EXPECT_STREQ(text(buffer), direct);

  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  // Copied at once, because getpwuid returns static storage that a later lookup may overwrite.
  std::string name = me->pw_name;
  lisp_obj user = bytes_vector(64);
  // The count includes the terminating zero, so a user named root gives 5.
  EXPECT_EQ(all_values(sys(84, {user, make_fixnum(64)})),
            (std::vector<lisp_obj>{make_fixnum(int64_t(name.size() + 1))}));
  EXPECT_EQ(std::string(text(user)), name);
  // Too little room: the size needed comes back and nothing is written.
  lisp_obj tiny = bytes_vector(1);
  EXPECT_EQ(all_values(sys(84, {tiny, make_fixnum(1)})),
            (std::vector<lisp_obj>{make_fixnum(int64_t(name.size() + 1))}));
  EXPECT_EQ(text(tiny)[0], 0);
  // A size beyond the buffer is refused rather than trusted.
  w_->reset_internal_errors(make_fixnum(-9));
  sys(84, {tiny, make_fixnum(64)});
  EXPECT_EQ(ie_calls(), 1u);

  EXPECT_EQ(all_values(sys(8)), (std::vector<lisp_obj>{make_fixnum(0)}));
}

TEST_F(SyscallIdentityRows, FileAttributesTellDirectoriesFilesAndMissingPaths) {
  std::string dir = ::testing::TempDir() + "zyl_attr_" + std::to_string(getpid());
  std::string file = dir + "/plain";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The whole value list is compared: success is a single value, failure is nil followed by an
  // error number. The number differs between a missing last component (2) and a parent that is a
  // plain file (3).
  struct Case {
    std::string path;
    std::vector<lisp_obj> expected;
  } cases[] = {
      {dir, {make_fixnum(0x10)}},
      {file, {make_fixnum(0x80)}},
      {dir + "/missing", {nil_, make_fixnum(2)}},
      {file + "/under-a-file", {nil_, make_fixnum(3)}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(all_values(sys(85, {address(c.path.c_str())})), c.expected) << c.path;
  // The file goes first, since rmdir refuses a directory that is not empty.
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

TEST_F(SyscallIdentityRows, KernelLibraryLoadedSearchedNamedAndFreed) {
  std::string lib = library();
  // A failed load would give two values, so the count is checked before the first one is unpacked
  // as a handle.
  lisp_call_result loaded = sys(41, {address(lib.c_str())});
  ASSERT_EQ(all_values(loaded).size(), 1u);
  uint64_t handle = value(loaded);
  ASSERT_NE(handle, 0u);

  // A known export lies in our own library; a name that is not exported gives 0.
  const char* export_name = "sy_findsym";
  uint64_t found = value(sys(42, {make_fixnum(int64_t(handle)), address(export_name)}));
  ASSERT_NE(found, 0u);
  Dl_info info{};
  // dladdr reports the file that holds an address and the nearest symbol at or below it, so this
  // checks both the library and the symbol found.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(found), &info), 0);
  EXPECT_TRUE(ends_with(info.dli_fname, "zyli10196s.so")) << info.dli_fname;
  EXPECT_STREQ(info.dli_sname, export_name);
  const char* absent = "no_such_export_anywhere";
  EXPECT_EQ(all_values(sys(42, {make_fixnum(int64_t(handle)), address(absent)})),
            (std::vector<lisp_obj>{make_fixnum(0)}));

  lisp_obj buffer = bytes_vector(4096);
  EXPECT_EQ(all_values(sys(70, {buffer, make_fixnum(int64_t(handle))})), (std::vector<lisp_obj>{buffer}));
  EXPECT_TRUE(ends_with(text(buffer), "zyli10196s.so")) << text(buffer);
  // A buffer shorter than the name holds its start, terminated.
  lisp_obj shortish = bytes_vector(5);
  // Five bytes leave room for four characters and the zero.
  sys(70, {shortish, make_fixnum(int64_t(handle))});
  EXPECT_EQ(std::strlen(text(shortish)), 4u);

  EXPECT_NE(value(sys(44, {make_fixnum(0)})), 0u) << "the main program's handle";
  // Asked by bare name while the handle from code 41 is still open; the free comes afterwards.
  EXPECT_NE(value(sys(44, {address("zyli10196s.so")})), 0u) << "our library, by its name";
  EXPECT_EQ(all_values(sys(43, {make_fixnum(int64_t(handle))})), (std::vector<lisp_obj>{make_fixnum(1)}));

  // A library that is not there: nil and the host's error code.
  const char* missing = "/nonexistent-zyl/libnothing.so";
  std::vector<lisp_obj> failed = all_values(sys(41, {address(missing)}));
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], nil_);
  // Only checked to be nonzero, as the exact number is left to the host.
  EXPECT_NE(failed[1], make_fixnum(0));
}

TEST_F(SyscallIdentityRows, SystemLibraryListWalkedAndAsked) {
  // The list ends at the null pointer, and the number in an entry is what code 96 answers for its
  // name.
  static const system_dll_entry kernel{"kernel32.dll", 1}, user{"user32.dll", 0};
  static const system_dll_entry* const list[] = {&kernel, &user, nullptr};
  system_dll_list saved = lisp_linked_shared_libraries;
  lisp_linked_shared_libraries = list;
  // Compares addresses, not text: the walk must hand out the entry's own string. Code 94 starts at
  // the first entry and code 95 steps on, answering 0 at the end however often it is asked.
  EXPECT_EQ(all_values(sys(94)), (std::vector<lisp_obj>{address(kernel.name)}));
  EXPECT_EQ(all_values(sys(95)), (std::vector<lisp_obj>{address(user.name)}));
  for (int again = 0; again < 2; ++again) EXPECT_EQ(all_values(sys(95)), (std::vector<lisp_obj>{make_fixnum(0)}));
  EXPECT_EQ(all_values(sys(94)), (std::vector<lisp_obj>{address(kernel.name)})) << "a new walk starts over";
  struct Case {
    const char* name;
    lisp_obj expected;
  } cases[] = {{"kernel32.dll", make_fixnum(1)}, {"user32.dll", make_fixnum(0)}, {"kernel32", make_fixnum(0)}};
  // A 0 means either an entry whose number is 0 or a name not in the list; kernel32 without its
  // suffix shows that the whole name must match.
  for (const Case& c : cases) EXPECT_EQ(all_values(sys(96, {address(c.name)})), (std::vector<lisp_obj>{c.expected})) << c.name;
  // With no list at all, both the walk and the question must answer 0.
  lisp_linked_shared_libraries = nullptr;
  EXPECT_EQ(all_values(sys(94)), (std::vector<lisp_obj>{make_fixnum(0)}));
  EXPECT_EQ(all_values(sys(96, {address("kernel32.dll")})), (std::vector<lisp_obj>{make_fixnum(0)}));
  lisp_linked_shared_libraries = saved;
}

TEST_F(SyscallIdentityRows, SharedLibraryNameAsTwoValues) {
  char* saved = lisp_shared_library_name;
  static char name[] = "/opt/zyl/zyli10196s.so";
  lisp_shared_library_name = name;
  EXPECT_EQ(all_values(sys(91)), (std::vector<lisp_obj>{address(name), make_fixnum(0)}));
  lisp_shared_library_name = nullptr;
  std::vector<lisp_obj> unknown = all_values(sys(91));
  ASSERT_EQ(unknown.size(), 2u);
  // The fallback text belongs to the service, so its content is compared and not its address.
  EXPECT_STREQ(reinterpret_cast<const char*>(fixnum_value(unknown[0])), "unknown");
  lisp_shared_library_name = saved;
}

}  // namespace
}  // namespace syscall_test
