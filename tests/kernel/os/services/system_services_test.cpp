// The sy_* services checked against the host's own answers (uname,
// getpwuid, statvfs, sched_getaffinity) and against files of our own (a
// resolver configuration), with the refusals that keep buffers whole.
#include "kernel/os/system_services.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "../descriptors/descriptor_table.h"
#include "kernel/startup/kernel_entry.h"
#include "lisp_object.h"
#include "platform/win32_crt.h"

namespace {

using lisp::make_fixnum;

TEST(Services, CommandLine) {
  char a0[] = "lisp", a1[] = "-q";
  char* argv[] = {a0, a1, nullptr};
  // The argument globals belong to the whole process, so they are kept and put back for the tests
  // that follow.
  int saved_argc = sv_argc;
  char** saved_argv = sv_argv;
  sv_argc = 2, sv_argv = argv;
  EXPECT_EQ(sy_argc(), make_fixnum(2));
  struct row {
    int64_t index;
    // Index 2 equals the count and is the first one refused. The negative and the huge index must
    // give null too, without reading outside argv.
    const char* expect;
  } rows[] = {{0, "lisp"}, {1, "-q"}, {2, nullptr}, {-1, nullptr}, {1 << 30, nullptr}};
  for (const row& r : rows) {
    const char* got = sy_argv(r.index);
    if (r.expect) EXPECT_STREQ(got, r.expect) << r.index;
    else EXPECT_EQ(got, nullptr) << r.index;
  }
  sv_argc = saved_argc, sv_argv = saved_argv;
}

TEST(Services, BundleNameIsRefusedNotCut) {
  // The size includes the terminator, so size - 1 characters is the longest name accepted and size
  // characters the shortest one refused.
  std::string fits(kBundleNameSize - 1, 'b');
  char* buffer = sy_set_bname(fits.c_str());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::string(buffer), fits);
  EXPECT_EQ(bundlename, buffer);
  std::string too_long(kBundleNameSize, 'x');
  EXPECT_EQ(sy_set_bname(too_long.c_str()), nullptr);
  // A null name changes nothing and hands back the current buffer, which lets the test see that
  // the refused name left no partial copy.
  EXPECT_EQ(std::string(sy_set_bname(nullptr)), fits) << "the earlier name stays whole";
}

TEST(Services, NameServersFromTheResolverFile) {
  temp_folder dir;
  std::string file = dir.file("resolv.conf");
  const char* saved = zyl_resolver_file;
  // The global borrows the string's storage, so file must stay alive and unchanged until the saved
  // pointer is put back.
  zyl_resolver_file = file.c_str();
  struct row {
    const char* text;
    const char* servers;
    // The first name on a search line serves as the domain; in the second row the domain line that
    // follows it wins. With neither, the domain is an empty string that still takes its NUL.
    const char* domain;
  } rows[] = {
      {"# comment\nnameserver 10.0.0.1\nnameserver 10.0.0.2\nsearch a.example b.example\n", "10.0.0.1 10.0.0.2", "a.example"},
      {"search s.example\ndomain d.example\nnameserver ::1\n", "::1", "d.example"},
      {"nameserver 192.168.1.1\n", "192.168.1.1", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the service reads it.
    std::ofstream(file) << r.text;
    uint8_t buf[256];
    int n = sy_compute_dns_info(buf, sizeof buf);
    size_t ls = strlen(r.servers) + 1, ld = strlen(r.domain) + 1;
    // The record is a byte 1, then the servers and the domain, each as a two-byte length, high
    // byte first, and a NUL-terminated text. The lengths count the NUL. For the last row that is 1
    // + 2 + 12 + 2 + 1 = 18 bytes.
    ASSERT_EQ(n, int(1 + 2 + ls + 2 + ld));
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(size_t(buf[1] << 8 | buf[2]), ls);
    EXPECT_STREQ(reinterpret_cast<char*>(buf + 3), r.servers);
    EXPECT_EQ(size_t(buf[3 + ls] << 8 | buf[4 + ls]), ld);
    EXPECT_STREQ(reinterpret_cast<char*>(buf + 5 + ls), r.domain);
    // The shortest whole record of these rows has 18 bytes, so 8 cannot hold one; the answer must
    // be 0 and not a partial length.
    EXPECT_EQ(sy_compute_dns_info(buf, 8), 0) << "a buffer too small for the first server";
  }
  std::ofstream(file) << "domain only.example\n";
  uint8_t buf[64];
  EXPECT_EQ(sy_compute_dns_info(buf, sizeof buf), 0) << "no name server";
  zyl_resolver_file = saved;
}

TEST(Services, HostUserAndDisk) {
  determine_host_os();
  utsname u;
  uname(&u);
  int major = 0, minor = 0;
  // A release such as "6.8.0-45" gives 6 and 8; the scan ends after the second number.
  std::sscanf(u.release, "%d.%d", &major, &minor);
  EXPECT_EQ(sy_win_major_version(), uint64_t(major));
  EXPECT_EQ(sy_win_minor_version(), uint64_t(minor));
  EXPECT_EQ(sy_win95p(), 1);
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(sysuname(0), nullptr);
  EXPECT_STREQ(sysuname(0), pw->pw_name);
  char tiny[2];
  // Goes in as the buffer's size and comes back as the size needed, NUL included: a user name of 4
  // characters gives 5.
  uint32_t size = sizeof tiny;
  EXPECT_EQ(get_user_name2(tiny, &size), 0) << "a buffer too small";
  EXPECT_EQ(size, strlen(pw->pw_name) + 1) << "the size it needs";
  temp_folder dir;
  // Each result is a 64-bit number in two halves, the low one first.
  uint32_t total[2], mine[2], all[2];
  ASSERT_EQ(sy_statfs(dir.path().c_str(), total, mine, all), 0);
  struct statvfs s;
  statvfs(dir.path().c_str(), &s);
  // statvfs counts blocks in units of f_frsize, so the product is the size in bytes.
  EXPECT_EQ(uint64_t(total[1]) << 32 | total[0], uint64_t(s.f_blocks) * s.f_frsize);
  EXPECT_EQ(sy_statfs((dir.path() + "/missing").c_str(), total, mine, all), -8);
  EXPECT_EQ(*_errno(), 2);
}

TEST(Services, FoldersAndErrorNumbers) {
  temp_folder dir;
  std::string made = dir.file("made/");
  std::vector<char> path(made.begin(), made.end());
  // The copied characters have no terminator; the added zeros supply it. The path is a writable
  // buffer because sy_mkdir takes a non-const pointer and drops the trailing separator.
  path.resize(path.size() + 8, 0);
  EXPECT_EQ(sy_mkdir(path.data()), 0) << "a trailing separator is dropped";
  EXPECT_EQ(*_errno(), 0);
  // A fresh copy with its separator, so the second call sees the same input as the first and fails
  // because the folder exists.
  std::vector<char> again(made.begin(), made.end());
  again.resize(again.size() + 8, 0);
  EXPECT_EQ(sy_mkdir(again.data()), -8);
  EXPECT_EQ(*_errno(), 17);
  EXPECT_EQ(sy_rmdir(again.data()), 0);
  // The result is unsigned, so the failure value -8 is compared after the same conversion.
  EXPECT_EQ(sy_chdir((dir.path() + "/gone").c_str()), uint64_t(-8));
  EXPECT_EQ(*_errno(), 2);
}

TEST(Services, LocaleRandomAndNeverActing) {
  EXPECT_EQ(sy_setlocale(6, "C"), nullptr);
  EXPECT_EQ(sy_setlocale(-1, "C"), nullptr);
  ASSERT_NE(sy_setlocale(4, "C"), nullptr);
  // A null locale asks for the current setting without changing it.
  EXPECT_STREQ(sy_setlocale(4, nullptr), "C");
  uint32_t a = sy_random(), b = sy_random(), c = sy_random();
  // Two equal draws can happen by chance, so only three in a row count as a stuck generator.
  EXPECT_FALSE(a == b && b == c) << "three equal draws";
  EXPECT_EQ(sy_reboot(1), 0);
  EXPECT_EQ(zyl_exitwindows_emu(0), 0);
  EXPECT_EQ(sy_shell("ls"), -8);
  EXPECT_EQ(sy_8bitinput(), 8u);
  EXPECT_EQ(lisp_lstat(), -1);
}

// A process mask reaches every thread, not only the caller.
TEST(Services, AffinityOnEveryThread) {
  uint64_t before = sy_get_pam();
  ASSERT_NE(before, 0u);
  // sy_get_pam answers with a tagged fixnum while sy_set_pam takes the plain mask, so the tag is
  // removed here and put back for the comparison below.
  uint64_t mask = uint64_t(lisp::fixnum_value(before));
  // Keeps the lowest set bit: for 1100 the complement plus one ends in 0100, and the AND leaves
  // 0100.
  uint64_t one = mask & (~mask + 1);  // the lowest allowed processor
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    // The kernel's thread id is what sched_getaffinity takes. Publishing it also tells the main
    // thread that this one is running, so the new mask must reach an existing thread and cannot
    // just be inherited.
    tid = pid_t(syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_EQ(sy_set_pam(one), 0);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(tid, sizeof set, &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_EQ(sy_get_pam(), make_fixnum(int64_t(one)));
  // The full mask goes back before the test ends; otherwise the rest of the process would stay on
  // one processor.
  EXPECT_EQ(sy_set_pam(mask), 0);
  stop = true;
  other.join();
  EXPECT_EQ(sy_get_pam(), before);
}

}  // namespace
