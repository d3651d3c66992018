// The rest of the switch's rows, each through its real service with an
// effect seen outside the switch: answers compared with what the host says
// (uname, getpwuid, statvfs, sched_getaffinity, getcwd, the environment,
// /proc, a resolver file), files and folders made or entered, texts on the
// standard streams, heap queries over objects of the world, a profile file
// written, signal handlers installed, the mode line on a pipe, a pure library
// linked and a code vector's copy found in it, the console window changed, a
// timed window that keeps the caller a second, a lock another process sees.
// Services that end the process run in a child.
//
// Each group is a table: one row per code, its arguments, the values the
// switch must give (none listed: not compared) and a check of the effect.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "kernel/diagnostics/profiler.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/os/system_services.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/zylmalloc.h"
#include "platform/win32.h"
#include "platform/win32_crt.h"
#include "platform/win32_windows.h"
#include "platform/window_test_hooks.h"
#include "syscall_fixture.h"
#include "tests/kernel/os/descriptors/descriptor_table.h"
#include "tools/pll/pll_writer.h"

extern "C" {
// Declared by hand, so the type and size have to agree with the kernel's definition; the timed
// window case reads msgbuf2 to see which bottom line the service stored.
extern char msgbuf[4096], msgbuf2[4096];
// Leaves a command for Lisp to fetch. KernelTablesHooksAndBlocks calls it with count 0, expects 1
// back, and then collects the text through code 76.
int remote_command(int count, void* data);
}

namespace syscall_test {
namespace {

using values = std::vector<lisp_obj>;

// One code of a table: arguments, the values expected (empty: not
// compared) and the effect to check afterwards.
struct service_row {
  // Plain number; run() boxes it as a fixnum and puts it in front of args, so args hold just what
  // follows the code.
  int code;
  values args;
  // Compared as a whole list, so the number of values counts too: {nil_, make_fixnum(CRT_ENOENT)}
  // fails if the service gives nil alone.
  values expect;
  // Called with the values straight after its own row and before the next one, so it may check
  // state that a later row changes again. nullptr means there is no effect to check.
  std::function<void(const values&)> effect;
};

// A number from the runtime entry table, not a syscall code: row 81 of KernelTablesHooksAndBlocks
// is a different service that happens to share it.
constexpr unsigned kNewCodeVector = 81;  // runtime entry new_code_vector

// Gives a path without creating anything. The process id at the end keeps test processes running
// side by side apart, for example "syscall_samples_4711" for process 4711.
std::string temp_path(const std::string& name) {
  std::string dir = ::testing::TempDir();
  if (dir.back() != '/') dir += '/';
  return dir + name + "_" + std::to_string(getpid());
}

// Fixture that drives tables of rows through one rooted Lisp function around tw_syscall. Helpers
// that return references hand out unrooted ones, so an object in the moving heap needs a root_cell
// before the next allocation.
class SyscallServiceRows : public SyscallTest {
 protected:
  // The base goes first because fn() builds the caller in the world that the base sets up.
  void SetUp() override {
    SyscallTest::SetUp();
    caller_ = std::make_unique<tw::root_cell>(fn(TW_RANGE(tw_syscall)));
  }
  // Reverse order of SetUp: the root is given up before the base takes down what it refers to.
  void TearDown() override {
    caller_.reset();
    SyscallTest::TearDown();
  }
  // The rows through one caller made beforehand: running them allocates
  // nothing but what a service itself makes.
  void run(const std::vector<service_row>& rows) {
    // Rows run in table order and share the process's state, so a row may rely on an earlier one.
    // A failed expectation does not stop the loop, and an ASSERT inside an effect leaves that
    // lambda alone, so later rows still run and can restore things.
    for (const service_row& r : rows) {
      SCOPED_TRACE("code " + std::to_string(r.code));
      // The row is const, so the code is inserted into a copy of its arguments.
      values args = r.args;
      args.insert(args.begin(), make_fixnum(r.code));
      values got = all_values(call(caller_->get(), args));
      if (!r.expect.empty()) {
        EXPECT_EQ(got, r.expect);
      }
      if (r.effect) r.effect(got);
    }
  }
  // What a service returned as an address, boxed as an integer.
  static const char* text_at(lisp_obj v) { return reinterpret_cast<const char*>(fixnum_value(v)); }
  // The tag adds 0x12 (18) to the object's address and a long vector's data start 16 bytes in,
  // after header and length, so the data lie at v - 18 + 16 = v - 2.
  static const char* data_of(lisp_obj v) { return reinterpret_cast<const char*>(v - 2); }
  // A byte vector outside the heap holding s and its NUL.
  lisp_obj text_vector(const std::string& s) {
    // One byte more than the text, so the NUL that c_str() supplies is copied too: "abc" takes 4
    // bytes.
    lisp_obj v = bytes_vector(s.size() + 1);
    std::memcpy(reinterpret_cast<char*>(v - 2), s.c_str(), s.size() + 1);
    return v;
  }
  // A long general vector of n elements (nil) in the world's heap; the heap
  // queries look there. Returns its reference.
  lisp_obj heap_vector(uint64_t n) {
    // Two words for header and length, then one word per element: n = 4 asks for 16 + 32 = 48
    // bytes. All elements are set to nil before anything else is allocated, so a collection does
    // not meet unset words.
    uint64_t* v = w_->allocate(16 + 8 * n);
    v[0] = TYPE_LONG_GENERAL_VECTOR;
    v[1] = make_fixnum(int64_t(n));
    for (uint64_t i = 0; i < n; ++i) v[2 + i] = nil_;
    return tagged_reference(uint64_t(v), TAG_OTHER);
  }
  // Skips the header and length words. The result points into the object itself, so it must not be
  // kept across an allocation that could move the vector.
  static lisp_obj& elt(lisp_obj v, uint64_t i) { return object_words(v)[2 + i]; }
  // An empty string stands for failure, which no comparison with a real folder can match.
  static std::string cwd() {
    char here[4096];
    return getcwd(here, sizeof here) ? here : "";
  }
  // Held by pointer because the root can be made only after the base's SetUp, not when the fixture
  // is constructed.
  std::unique_ptr<tw::root_cell> caller_;
};

TEST_F(SyscallServiceRows, HostAnswersMatchTheHosts) {
  determine_host_os();  // as start-up does
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // The scan stops after the second number, so a release such as "6.8.0-45-generic" gives 6 and 8,
  // the values codes 60 and 61 must answer.
  int major = 0, minor = 0;
  std::sscanf(u.release, "%d.%d", &major, &minor);
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  // Copied at once: getpwuid returns static storage, which a later lookup may overwrite before the
  // row compares the name.
  std::string user = me->pw_name;
  // readlink writes no NUL. Zeroing the buffer and offering one byte less than its size keeps the
  // path terminated.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  char a0[] = "lisp", a1[] = "-q", a2[] = "image.dxl";
  char* argv[] = {a0, a1, a2, nullptr};
  // The real arguments are kept aside because the replacement array lives on this function's stack
  // and must not stay reachable after it returns.
  int saved_argc = sv_argc;
  char** saved_argv = sv_argv;
  sv_argc = 3, sv_argv = argv;
  // With three arguments installed, code 105 counts 3, code 11 gives the address of "-q" for index
  // 1, and index 3, one past the last argument, gives 0 instead of an address.
  run({
      {6, {nil_}, {}, [&](const values& v) { EXPECT_EQ(text_at(v.at(0)), user); }},
      {105, {}, {make_fixnum(3)}, nullptr},
      {11, {make_fixnum(1)}, {address(a1)}, nullptr},
      {11, {make_fixnum(3)}, {make_fixnum(0)}, nullptr},
      {60, {}, {make_fixnum(major)}, nullptr},
      {61, {}, {make_fixnum(minor)}, nullptr},
      {66, {}, {}, [&](const values& v) { EXPECT_STREQ(text_at(v.at(0)), exe); }},
      // This platform keeps no home drive, serial or terminal characters and
      // runs no shell through code 0: each answers as it always does.
      {5, {nil_}, {make_fixnum(0)}, nullptr},
      {0, {address("ls")}, {make_fixnum(-1)}, nullptr},
      {15, {make_fixnum(0)}, {lisp_obj(8)}, nullptr},
      {34, {nil_, make_fixnum(0), make_fixnum(0), make_fixnum(0)}, {make_fixnum(0)}, nullptr},
      {36, {make_fixnum(0), make_fixnum(0), make_fixnum(0), make_fixnum(0), make_fixnum(0)}, {make_fixnum(-1)}, nullptr},
      {37, {make_fixnum(0)}, {make_fixnum(0)}, nullptr},
      {71, {make_fixnum(0), address("http")}, {}, [](const values& v) { EXPECT_STREQ(text_at(v.at(0)), "unsupported"); }},
  });
  sv_argc = saved_argc, sv_argv = saved_argv;
}

TEST_F(SyscallServiceRows, AffinityLocaleTimeZoneAndRandomNumbers) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  uint64_t mask = 0;
  // CPUs 0 to 59 go into the mask, which keeps it a positive int64_t when it is boxed for codes
  // 103 and 104.
  for (int i = 0; i < 60; ++i)
    if (CPU_ISSET(i, &set)) mask |= uint64_t(1) << i;
  ASSERT_NE(mask, 0u);
  // Isolates the lowest set bit by and-ing the mask with its two's complement: 0b1100 gives
  // 0b0100. The result is one CPU the process is already allowed to use, so setting it can
  // succeed.
  uint64_t lowest = mask & (~mask + 1);
  // Asks the host afresh. CPU_COUNT covers the whole set, so a CPU above 59 that was left switched
  // on is noticed even though the loop does not look at it.
  auto host_mask_is = [](uint64_t want) {
    cpu_set_t s;
    ASSERT_EQ(sched_getaffinity(0, sizeof s, &s), 0);
    EXPECT_EQ(CPU_COUNT(&s), __builtin_popcountll(want));
    for (int i = 0; i < 60; ++i) EXPECT_EQ(bool(CPU_ISSET(i, &s)), bool(want >> i & 1)) << i;
  };
  // Kept as a string because a later setlocale call may overwrite the text that this pointer
  // refers to.
  std::string saved_locale = std::setlocale(LC_NUMERIC, nullptr);
  // After setenv the old pointer may no longer be readable. The text is therefore copied to
  // tz_before, and saved_tz serves later just to tell "was unset" from "was empty".
  const char* saved_tz = std::getenv("TZ");
  std::string tz_before = saved_tz ? saved_tz : "";
  // A rule written out in full needs no zone database: standard time 5 hours west of UTC, summer
  // time from the second Sunday of March to the first of November. So code 124 answers 5 * 60 =
  // 300, and code 125 answers 1 for July and 0 for January.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  const int64_t july = 1593604800, january = 1577880000;  // 2020-07-01, 2020-01-01 12:00 UTC
  uint32_t draws[3] = {};
  // The order matters: 104 reads the full mask, 103 narrows it to one CPU, 104 sees the change,
  // and the second 103 restores it for the rest of the process.
  run({
      {104, {}, {make_fixnum(int64_t(mask))}, nullptr},
      {103, {make_fixnum(int64_t(lowest))}, {make_fixnum(0)}, [&](const values&) { host_mask_is(lowest); }},
      {104, {}, {make_fixnum(int64_t(lowest))}, nullptr},
      {103, {make_fixnum(int64_t(mask))}, {make_fixnum(0)}, [&](const values&) { host_mask_is(mask); }},
      {106, {make_fixnum(4), address("C")}, {}, [](const values& v) {
         EXPECT_STREQ(text_at(v.at(0)), "C");
         EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
       }},
      {106, {make_fixnum(9), address("C")}, {make_fixnum(0)}, nullptr},  // no such category
      {124, {}, {make_fixnum(300)}, nullptr},
      {125, {make_fixnum(july)}, {make_fixnum(1)}, nullptr},
      {125, {make_fixnum(january)}, {make_fixnum(0)}, nullptr},
      {125, {make_fixnum(0)}, {make_fixnum(-1)}, nullptr},
      {128, {}, {}, [&](const values& v) { draws[0] = uint32_t(fixnum_value(v.at(0))); }},
      {128, {}, {}, [&](const values& v) { draws[1] = uint32_t(fixnum_value(v.at(0))); }},
      {128, {}, {}, [&](const values& v) {
         draws[2] = uint32_t(fixnum_value(v.at(0)));
         // A draw uses all 32 bits as an unsigned number, so one with the top bit set must come
         // back as a large positive fixnum, not a negative one.
         EXPECT_GE(fixnum_value(v.at(0)), 0);
         EXPECT_LE(fixnum_value(v.at(0)), int64_t(UINT32_MAX));
       }},
  });
  // Two equal draws can happen by chance and are accepted; three in a row point to a generator
  // that does not advance.
  EXPECT_FALSE(draws[0] == draws[1] && draws[1] == draws[2]) << "three equal draws";
  if (saved_tz) setenv("TZ", tz_before.c_str(), 1);
  else unsetenv("TZ");
  // The C library keeps its own reading of TZ, so it has to take in the restored value before
  // later tests convert times.
  tzset();
  std::setlocale(LC_NUMERIC, saved_locale.c_str());
}

TEST_F(SyscallServiceRows, EnvironmentFoldersAndTheBundleName) {
  std::string before = cwd();
  std::string dir = temp_path("syscall_rows_dir");
  // A folder left by an earlier process with the same id would make mkdir fail; the result is
  // ignored because usually there is none.
  rmdir(dir.c_str());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  char resolved[4096];
  // getcwd reports the path with symbolic links resolved, so the rows that enter the folder
  // compare with this form and not with dir.
  ASSERT_NE(realpath(dir.c_str(), resolved), nullptr);
  std::string missing = dir + "/missing";
  std::string assignment = "ZYL_SERVICE_ROW=" + std::to_string(getpid());
  struct statvfs host {};
  ASSERT_EQ(statvfs(dir.c_str(), &host), 0);
  // Room for three 64-bit numbers that code 102 writes. They are byte vectors, so u64 copies the
  // raw bytes out instead of unboxing them.
  lisp_obj total = bytes_vector(8), mine = bytes_vector(8), all = bytes_vector(8);
  auto u64 = [](lisp_obj v) {
    uint64_t x;
    std::memcpy(&x, data_of(v), 8);
    return x;
  };
  std::string bname = "zyl-bundle-" + std::to_string(getpid());
  // The name servers from a resolver file of ours.
  std::string resolver = dir + "/resolv.conf";
  FILE* rf = std::fopen(resolver.c_str(), "w");
  ASSERT_NE(rf, nullptr);
  std::fputs("nameserver 10.0.0.9\nsearch x.example\n", rf);
  std::fclose(rf);
  // The global will point into the local string resolver, so it must be put back before this
  // function returns.
  const char* saved_resolver = zyl_resolver_file;
  zyl_resolver_file = resolver.c_str();
  lisp_obj dns = bytes_vector(64);
  char* saved_bundlename = bundlename;
  // A null argument asks for the current name. It is copied into a string because the row with
  // code 39 replaces the name.
  std::string saved_bname = sy_set_bname(nullptr);
  run({
      {55, {address(assignment.c_str())}, {nil_}, [&](const values&) {
         EXPECT_STREQ(std::getenv("ZYL_SERVICE_ROW"), std::to_string(getpid()).c_str());
       }},
      {10, {address("ZYL_SERVICE_ROW")}, {}, [&](const values& v) {
         EXPECT_STREQ(text_at(v.at(0)), std::to_string(getpid()).c_str());
       }},
      {55, {address("no-equals-sign")}, {nil_}, nullptr},
      {14, {address(dir.c_str())}, {nil_}, [&](const values&) { EXPECT_EQ(cwd(), resolved); }},
      {14, {address(missing.c_str())}, {nil_, make_fixnum(CRT_ENOENT)}, [&](const values&) {
         EXPECT_EQ(cwd(), resolved);
       }},
      {78, {address(before.c_str())}, {make_fixnum(1)}, [&](const values&) { EXPECT_EQ(cwd(), before); }},
      {78, {address(missing.c_str())}, {make_fixnum(0)}, [&](const values&) { EXPECT_EQ(cwd(), before); }},
      {102, {address(dir.c_str()), total, mine, all}, {make_fixnum(0)}, [&](const values&) {
         // The total size is steady enough to compare exactly, while free space can change at any
         // moment through other processes, so it need only be above zero.
         EXPECT_EQ(u64(total), uint64_t(host.f_blocks) * host.f_frsize);
         EXPECT_GT(u64(all), 0u);
       }},
      {102, {address(missing.c_str()), total, mine, all}, {nil_, make_fixnum(CRT_ENOENT)}, nullptr},
      {111, {dns, make_fixnum(64)}, {make_fixnum(int64_t(1 + 2 + 9 + 2 + 10))}, [&](const values&) {
         // The answer is packed: byte 0 is the count of servers, the first text starts at 3 and
         // takes 9 bytes with its NUL, then 2 bytes lead to the search domain at 3 + 9 + 2 = 14,
         // which takes 10. That makes the 24 bytes the service reports.
         const char* d = data_of(dns);
         EXPECT_EQ(d[0], 1);
         EXPECT_STREQ(d + 3, "10.0.0.9");
         EXPECT_STREQ(d + 14, "x.example");
       }},
      {39, {address(bname.c_str())}, {}, [&](const values& v) {
         EXPECT_EQ(std::string(text_at(v.at(0))), bname);
         EXPECT_EQ(std::string(bundlename), bname);
       }},
      {39, {nil_}, {}, [&](const values& v) { EXPECT_EQ(std::string(text_at(v.at(0))), bname); }},
  });
  unsetenv("ZYL_SERVICE_ROW");
  // The name is set back before the pointer, because setting a name also changes bundlename and
  // would undo the restored pointer.
  sy_set_bname(saved_bname.c_str());
  bundlename = saved_bundlename;
  zyl_resolver_file = saved_resolver;
  // The file goes first, since rmdir removes an empty folder only. The rows have already led the
  // process back out of it through code 78.
  std::remove(resolver.c_str());
  rmdir(dir.c_str());
}

TEST_F(SyscallServiceRows, MessagesOnTheStandardStreams) {
  // The format is passed as a Lisp vector reference, unlike the texts in the other rows, which go
  // in as addresses. %lx prints the unboxed arguments, so 0xab appears as "ab".
  lisp_obj format = text_vector("row %lx and %lx");
  struct stream_row {
    int code;
    values args;
    bool on_stderr;
    std::string text;
  } rows[] = {
      {58, {address("-zz")}, false, ";;; Warning: unknown command line argument: -zz\n"},
      {69, {address("compiler"), make_fixnum(3)}, false, ";;; Installing compiler patch, version 3\n"},
      // The kernel's messages share one stream, whichever the caller names.
      {67, {format, make_fixnum(0xab), make_fixnum(0x12)}, false, "row ab and 12\n"},
  };
  for (const stream_row& r : rows) {
    SCOPED_TRACE(r.code);
    // Text still buffered from earlier output would otherwise be written into the capture and
    // spoil the comparison.
    fflush(stdout);
    fflush(stderr);
    if (r.on_stderr) ::testing::internal::CaptureStderr();
    else ::testing::internal::CaptureStdout();
    values got = all_values(sys(r.code, r.args));
    // The service's text may still sit in the C library's buffer; it has to reach the redirected
    // stream before the capture is read.
    fflush(stdout);
    fflush(stderr);
    std::string out = r.on_stderr ? ::testing::internal::GetCapturedStderr() : ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, values{nil_});
    EXPECT_EQ(out, r.text);
  }
  // A patch that cannot be loaded ends the process with status 1.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        sys(68, {address("bad patch")});
      },
      ::testing::ExitedWithCode(1), "problem loading patch:\n bad patch");
}

TEST_F(SyscallServiceRows, HeapQueriesSeeTheWorldsObjects) {
  // Every object is made (and rooted) first: a collection may move them
  // until the last is made; the rows themselves allocate nothing.
  tw::root_cell a(w_->symbol()), b(w_->symbol()), target(w_->symbol());
  tw::root_cell fa(w_->function(TW_RANGE(tw_regs), {a.get()}));
  // This function refers to a twice and to b once, so the caller query can show how repeated
  // references are counted.
  tw::root_cell fab(w_->function(TW_RANGE(tw_regs), {a.get(), b.get(), a.get()}));
  // A cons whose car is target: the one referrer that code 72 should report, and one that the cons
  // search of code 51 should meet.
  tw::root_cell holder(w_->cons(target.get(), nil_));
  // Each vector is rooted before the next is allocated, as every declarator is initialised
  // completely before the following one.
  tw::root_cell ra(heap_vector(4)), rb(heap_vector(4)), targets(heap_vector(2));
  tw::root_cell codes(heap_vector(3)), found(heap_vector(3));
  tw::root_cell conses(heap_vector(4)), referrers(heap_vector(4));
  // The hash code that code 24 searches for sits in the upper half of the function's third word;
  // the distinctive values keep other functions in the world from matching.
  object_words(fa.get())[2] = uint64_t(0x7e57a001) << 32;
  object_words(fab.get())[2] = uint64_t(0x7e57a002) << 32;
  // whocalls: records (object, count, slots...), one per target.
  elt(ra.get(), 0) = a.get(), elt(ra.get(), 1) = make_fixnum(0);
  elt(rb.get(), 0) = b.get(), elt(rb.get(), 1) = make_fixnum(0);
  elt(targets.get(), 0) = ra.get(), elt(targets.get(), 1) = rb.get();
  // collect_selected_functions: hash codes in (ascending), functions (or
  // nil) out.
  elt(codes.get(), 0) = make_fixnum(0x7e57a001), elt(codes.get(), 1) = make_fixnum(0x7e57a002);
  // No function carries this code, so its place in found has to be nil after the search.
  elt(codes.get(), 2) = make_fixnum(0x7e57a0ff);
  // getobjects and getreferences: a counted vector (count in element 0).
  elt(conses.get(), 0) = make_fixnum(0), elt(referrers.get(), 0) = make_fixnum(0);
  run({
      {23, {targets.get()}, {make_fixnum(0)}, [&](const values&) {
         // The count is of references: one from fa and two from fab make 3, although a record of
         // four elements has just two slots for functions. For b it is 1.
         EXPECT_EQ(elt(ra.get(), 1), make_fixnum(3));
         EXPECT_EQ(elt(ra.get(), 2), fa.get());
         EXPECT_EQ(elt(ra.get(), 3), fab.get());
         EXPECT_EQ(elt(rb.get(), 1), make_fixnum(1));
         EXPECT_EQ(elt(rb.get(), 2), fab.get());
       }},
      {24, {codes.get(), found.get()}, {make_fixnum(0)}, [&](const values&) {
         EXPECT_EQ(elt(found.get(), 0), fa.get());
         EXPECT_EQ(elt(found.get(), 1), fab.get());
         EXPECT_EQ(elt(found.get(), 2), nil_);
       }},
      {51, {conses.get(), make_fixnum(1), make_fixnum(1), make_fixnum(1)}, {make_fixnum(0)}, [&](const values&) {
         // The count may exceed what was stored: a vector of four elements has room for three
         // conses after the count. With n = 10, three are looked at.
         int64_t n = fixnum_value(elt(conses.get(), 0));
         ASSERT_GE(n, 1);
         bool holder_seen = false;
         for (int64_t i = 1; i <= std::min<int64_t>(n, 3); ++i) {
           EXPECT_EQ(tag_of(elt(conses.get(), uint64_t(i))), TAG_CONS) << i;
           holder_seen |= elt(conses.get(), uint64_t(i)) == holder.get();
         }
         // The holder is sure to be among the results only when all of them fitted; with more
         // conses than slots it may have been left out.
         if (n <= 3) {
           EXPECT_TRUE(holder_seen);
         }
       }},
      {72, {referrers.get(), target.get(), make_fixnum(0)}, {make_fixnum(0)}, [&](const values&) {
         // The root cell also keeps target alive, but it is no heap object and so does not add to
         // the count.
         EXPECT_EQ(elt(referrers.get(), 0), make_fixnum(1));
         EXPECT_EQ(elt(referrers.get(), 1), holder.get());
       }},
  });
}

TEST_F(SyscallServiceRows, AProfileStartedSampledAndStopped) {
  std::string samples = temp_path("syscall_samples");
  // Without this a file from an earlier run could satisfy the check that starting the profiler
  // makes one.
  std::remove(samples.c_str());
  // The rows form one session: 27 starts it, 29 turns sampling on, 30 turns it off and 28 ends it.
  // The unknown type comes last, when no profiler is running.
  run({
      {27, {make_fixnum(1), make_fixnum(1000), make_fixnum(10), make_fixnum(0x1000), address(samples.c_str())},
       {make_fixnum(10)}, [&](const values&) {
         EXPECT_EQ(running_profiler_type, 1);
         // The interval goes in as 10 and is kept in microseconds, 10 * 1000 = 10000.
         EXPECT_EQ(profiler_timer_interval_microseconds, 10000);
         // The address passed in is stored 30 bytes further on: 0x1000 + 30 = 0x101e.
         EXPECT_EQ(start_return_addr, 0x1000u + 30);
         struct stat st {};
         EXPECT_EQ(stat(samples.c_str(), &st), 0) << "the sample file is made";
       }},
      {29, {}, {make_fixnum(0)}, [](const values&) { EXPECT_EQ(profiler_info.sampling, 1); }},
      {30, {}, {make_fixnum(0)}, [](const values&) { EXPECT_EQ(profiler_info.sampling, 0); }},
      {28, {}, {make_fixnum(0)}, [](const values&) {
         EXPECT_EQ(running_profiler_type, 0);
         EXPECT_EQ(profiler_info.fd, -1);
       }},
      // A type the profiler does not know: its 32-bit -1, which Lisp callers
      // know as 4294967295 (the upper half of the result is zero).
      {27, {make_fixnum(7), make_fixnum(1000), make_fixnum(10), make_fixnum(0), address(samples.c_str())},
       {make_fixnum(4294967295)}, nullptr},
  });
  std::remove(samples.c_str());
}

// A signal handler receives no context pointer, so the count has to be global; the test clears it
// before installing the handler.
int g_signals_seen = 0;
void count_signal(int) { ++g_signals_seen; }

TEST_F(SyscallServiceRows, KernelTablesHooksAndBlocks) {
  descriptor_table table;
  // The mode line on a pipe.
  int fds[2];
  // Non-blocking, so that drain returns an empty string when a row wrote nothing, instead of
  // waiting forever.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // The write end is reached through the kernel's descriptor table from here on and is closed at
  // the end by win_close, while the read end stays a plain host descriptor.
  int line = allocate_pseudofd(uint64_t(fds[1]), pseudofd_crt);
  // Reading empties the pipe, so each check sees just what its own row wrote.
  auto drain = [&] {
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  };
  // A splash screen's bitmap and title are copied.
  lisp_obj bitmap = bytes_vector(6);
  std::memcpy(reinterpret_cast<char*>(bitmap - 2), "BM\1\2\3\4", 6);
  const char* title = "Splash";
  // A lispstatic vector of one element.
  uint64_t h = other_from_static(16, 0);
  ASSERT_NE(h, 0u);
  control_test::word(h) = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  control_test::word(h + 8) = nil_;
  // Adding the tag 0x12 turns the address into the reference that code 92 and valid_lispstatic
  // take.
  lisp_obj still = h + 0x12;
  // A remote command waiting for Lisp.
  char command[] = "(print 'remote)";
  ASSERT_EQ(remote_command(0, command), 1);
  struct sigaction saved_action {};
  sigaction(SIGWINCH, nullptr, &saved_action);
  g_signals_seen = 0;
  uint64_t symbols = 0, block = 0;
  // Code 52 first selects the line's descriptor, then writes a fixed state text or the caller's
  // own text, and finally goes back to 0 before the descriptor is closed below.
  run({
      {52, {make_fixnum(1), make_fixnum(line)}, {make_fixnum(0)}, nullptr},
      {52, {make_fixnum(2), make_fixnum(0)}, {make_fixnum(0)}, [&](const values&) { EXPECT_EQ(drain(), "Run "); }},
      {52, {make_fixnum(0), address("Lisp")}, {make_fixnum(4)}, [&](const values&) { EXPECT_EQ(drain(), "Lisp"); }},
      {52, {make_fixnum(1), make_fixnum(0)}, {make_fixnum(0)}, nullptr},
      {81, {bitmap, make_fixnum(6), address(title), make_fixnum(6)}, {nil_}, [&](const values&) {
         ASSERT_EQ(redir->splash_bitmap_size, 6u);
         EXPECT_EQ(std::memcmp(redir->splash_bitmap, "BM\1\2\3\4", 6), 0);
         EXPECT_NE(redir->splash_bitmap, reinterpret_cast<void*>(bitmap - 2)) << "a copy";
         // The title was passed with length 6, which leaves out the NUL, so the length is given
         // here too.
         EXPECT_EQ(std::string(static_cast<const char*>(redir->splash_title), 6), "Splash");
       }},
      {53, {make_fixnum(SIGWINCH), address(reinterpret_cast<void*>(&count_signal))}, {}, [&](const values&) {
         struct sigaction now {};
         sigaction(SIGWINCH, nullptr, &now);
         EXPECT_EQ(now.sa_handler, &count_signal);
         // raise returns after the handler has run, so the count can be checked on the next line.
         raise(SIGWINCH);
         EXPECT_EQ(g_signals_seen, 1);
       }},
      {53, {make_fixnum(SIGWINCH), make_fixnum(0)}, {address(reinterpret_cast<void*>(&count_signal))}, nullptr},
      {82, {make_fixnum(0)}, {}, [&](const values& v) {
         // Kept for the end of the test, where the same address goes back to code 82 to release
         // the table.
         symbols = uint64_t(fixnum_value(v.at(0)));
         ASSERT_NE(symbols, 0u);
         int32_t count;
         std::memcpy(&count, reinterpret_cast<void*>(symbols), 4);
         EXPECT_GT(count, 1000) << "the kernel's own symbols";
       }},
      {92, {still, t()}, {nil_}, [&](const values&) { EXPECT_EQ(valid_lispstatic(still, 1), 1); }},
      {92, {still, nil_}, {nil_}, [&](const values&) { EXPECT_EQ(valid_lispstatic(still, 1), 0); }},
      {76, {}, {}, [&](const values& v) {
         // The command comes back as a Lisp string, and fetching it uses it up: the next row with
         // code 76 gets nil.
         lisp_obj s = v.at(0);
         ASSERT_TRUE(otherp(s));
         EXPECT_EQ(header_type(object_words(s)[0]), 0x7d);
         EXPECT_EQ(std::string(data_of(s), std::strlen(command)), command);
       }},
      {76, {}, {nil_}, nullptr},
      {98, {make_fixnum(64)}, {}, [&](const values& v) {
         // Code 98 returns the address itself, not a boxed integer, so it serves directly as a
         // pointer and goes back to code 99 unchanged.
         block = v.at(0);
         ASSERT_NE(block, make_fixnum(0));
         ASSERT_EQ(block & 15, 0u) << "a 16-byte aligned block";
         std::memset(reinterpret_cast<void*>(block), 0x5a, 64);
         EXPECT_TRUE(malloc_verify_object(reinterpret_cast<void*>(block)));
       }},
  });
  // Given back: code 99 frees the block; code 82 the symbol table's copy.
  EXPECT_EQ(all_values(sys(99, {block})).size(), 1u);
  EXPECT_EQ(all_values(sys(82, {make_fixnum(int64_t(symbols))})), values{make_fixnum(0)});
  sigaction(SIGWINCH, &saved_action, nullptr);
  int error = 0;
  win_close(line, &error);
  close(fds[0]);
  free(redir->splash_bitmap);
  free(redir->splash_title);
}

TEST_F(SyscallServiceRows, APureLibraryLinkedAndNamed) {
  std::string path = temp_path("syscall_rows") + ".pll";
  pllw::pll_writer writer;
  writer.add_string(u"syscall-row-string");
  // Measured from the machine code between two labels, so it may be odd, which the code vector
  // made below has to allow for.
  const size_t bytes = size_t(tw_regs_end - tw_regs);
  writer.add_code({tw_regs, bytes});
  std::string error;
  ASSERT_TRUE(writer.write_file(path, 1, 1, &error)) << error;
  // A world links one library at most, so one left by another test would make the first row with
  // code 47 answer nil.
  ASSERT_EQ(zyl_pll, 0u);
  // The same code in a heap code vector, as the loader makes one.
  tw::root_cell code(tw::call1(w_->entry_relay(kNewCodeVector), {make_fixnum(int64_t((bytes + 1) / 2))}));
  // The code starts after the 16 bytes of header and length, counted here from the untagged object
  // address.
  std::memcpy(reinterpret_cast<void*>(object_start(code.get()) + 16), tw_regs, bytes);
  // The vector is sized in 16-bit units, rounded up: 101 bytes take 51 units, or 102 bytes. The
  // spare byte is cleared so that the contents are fully defined.
  if (bytes & 1) *reinterpret_cast<uint8_t*>(object_start(code.get()) + 16 + bytes) = 0;
  // Code 49 is asked before and after linking, so the path it gives can come only from the row
  // with code 47 between them.
  run({
      {49, {}, {make_fixnum(0)}, nullptr},
      {47, {address(path.c_str())}, {t()}, [&](const values&) { EXPECT_NE(zyl_pll, 0u); }},
      {49, {}, {}, [&](const values& v) { EXPECT_EQ(std::string(text_at(v.at(0))), path); }},
      {47, {address(path.c_str())}, {nil_}, nullptr},  // one library per world
  });
  // A heap code vector the library holds a copy of: code 32 finds the copy.
  run({{32, {code.get()}, {}, [&](const values& v) {
          // The address must lie in the mapped library; comparing the bytes alone would also pass
          // for the heap vector that was handed in.
          lisp_obj pure = v.at(0);
          ASSERT_TRUE(pure_address(pure));
          EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(object_start(pure) + 16), tw_regs, bytes), 0);
        }},
       {32, {make_fixnum(3)}, {nil_}, nullptr}});
  // Unmapping, clearing the name and initialising again put the library state back, so a later
  // test starts with none linked.
  unmap_pll_file();
  pll_file[0] = 0;
  pllinit();
  std::remove(path.c_str());
}

// The console controls change the launcher's window; this thread owns it.
TEST_F(SyscallServiceRows, TheConsoleWindowChanged) {
  WNDCLASSA c{};
  // The lambda captures nothing, which is what lets it convert to a plain window procedure
  // pointer.
  c.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT { return DefWindowProcA(w, m, wp, lp); };
  c.lpszClassName = "SyscallRowsConsole";
  RegisterClassA(&c);
  HWND frame = CreateWindowExA(0, "SyscallRowsConsole", "Console", WS_OVERLAPPEDWINDOW, 0, 0, 600, 400,
                               nullptr, nullptr, nullptr, nullptr);
  // Checked before any kernel global is changed, so leaving early here needs no restoring.
  ASSERT_NE(frame, nullptr);
  redir_record record{};
  // The services find the console window through redir, so a record holding just this window is
  // enough to steer them to it.
  record.console_window = frame;
  redir_record* saved = redir;
  redir = &record;
  // These stand in for the launcher's variables. The kernel holds pointers to them during the
  // rows, and they are reset to null before the locals go out of scope.
  int close_mode = 0, minimize = 1, limit = 100000, trim = 15000, win9x = 0;
  lisp_disable_close_button = &close_mode;
  lisp_minimize_state = &minimize;
  lisp_console_max = &limit;
  lisp_console_shrink_slop = &trim;
  lisp_running_on_win9x = &win9x;
  // Static because the hooks are plain function pointers: their lambdas cannot capture locals but
  // may use static ones.
  static int tray_adds, tray_kills;
  tray_adds = tray_kills = 0;  // counted afresh when the case runs again
  start_lisp_tray_icon = [](void*, void*) { ++tray_adds; };
  kill_lisp_tray_icon = [](void*) { ++tray_kills; };
  // Reads the window anew at each call, so every check sees the state right after its own row.
  auto state = [&] {
    platform::window_state s;
    platform::window_test_state(frame, &s);
    return s;
  };
  HMENU menu = GetSystemMenu(frame, FALSE);
  run({
      {116, {make_fixnum(SW_HIDE)}, {nil_}, [&](const values&) { EXPECT_FALSE(state().visible); }},
      {116, {t()}, {nil_}, [&](const values&) { EXPECT_TRUE(state().visible); }},
      {126, {address("Retitled")}, {nil_}, [&](const values&) { EXPECT_EQ(state().text, "Retitled"); }},
      {117, {make_fixnum(1)}, {nil_}, [&](const values&) {
         // The close button follows the system menu's close entry, so the menu is checked together
         // with the launcher's variable.
         EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), UINT(MF_GRAYED | MF_DISABLED));
         EXPECT_EQ(close_mode, 1);
       }},
      {118, {}, {nil_}, [&](const values&) {
         EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), UINT(MF_ENABLED));
         EXPECT_EQ(close_mode, 0);
       }},
      {119, {make_fixnum(1)}, {nil_}, [&](const values&) { EXPECT_EQ(tray_adds, 1); }},
      {119, {make_fixnum(0)}, {nil_}, [&](const values&) { EXPECT_EQ(tray_kills, 1); }},
      {120, {make_fixnum(1), make_fixnum(0)}, {nil_}, [&](const values&) {
         EXPECT_EQ(DWORD(state().style) & WS_MINIMIZEBOX, 0u);
         EXPECT_EQ(minimize, 0);
       }},
      {121, {make_fixnum(40000)}, {nil_}, [&](const values&) {
         // Lowering the limit scales the trim as well: 15000 was 15 percent of 100000, and 15
         // percent of 40000 is 6000.
         EXPECT_EQ(limit, 40000);
         EXPECT_EQ(trim, 6000);
       }},
  });
  // The kernel stops referring to the local record before the window it names is destroyed.
  redir = saved;
  lisp_disable_close_button = lisp_minimize_state = lisp_console_max = nullptr;
  lisp_console_shrink_slop = lisp_running_on_win9x = nullptr;
  start_lisp_tray_icon = nullptr;
  kill_lisp_tray_icon = nullptr;
  DestroyWindow(frame);
}

// A timed message window keeps the caller until its timer closes it.
TEST_F(SyscallServiceRows, ATimedMessageWindowKeepsTheCallerASecond) {
  // A steady clock is not moved by changes to the system time, so the lower bound below holds. No
  // upper bound is set, since a busy machine may take longer.
  auto start = std::chrono::steady_clock::now();
  run({{123, {address("zyl-row-note"), address("text"), address("bottom line"), make_fixnum(1)}, {nil_},
        [&](const values&) {
          EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
          EXPECT_STREQ(msgbuf2, "bottom line");
        }}});
}

// The running mutex lasts as long as the process: taken in a child, whose
// lock another process then cannot have.
TEST_F(SyscallServiceRows, TheRunningMutexIsHeldAgainstOtherProcesses) {
  std::string folder = temp_path("syscall_mutex");
  // The folder may be left from an earlier run, so the result is ignored; chmod then sets the mode
  // whatever the umask or the old folder had.
  mkdir(folder.c_str(), 0700);
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  // The child reports through its status: 7 if code 127 gave nil, a descriptor to a file in the
  // folder is open, and "flock -n" on that file ended with 1, meaning the lock was taken. Anything
  // else gives 1. The environment change stays in the child as well.
  EXPECT_EXIT(
      {
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        values got = all_values(sys(127));
        std::string file;
        for (int fd = 3; fd < 1024 && file.empty(); ++fd) {
          // Zeroed because readlink adds no NUL; the length limit below leaves the last byte
          // untouched.
          char target[4096] = {};
          std::string link = "/proc/self/fd/" + std::to_string(fd);
          if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
              std::string(target).rfind(folder + "/", 0) == 0)
            file = target;
        }
        int other = file.empty() ? -1 : std::system(("flock -n '" + file + "' true").c_str());
        std::_Exit(got == values{nil_} && !file.empty() && WIFEXITED(other) && WEXITSTATUS(other) == 1 ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // Runs in the parent after the child has ended and its lock with it, and removes the lock file
  // along with the folder.
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
}  // namespace syscall_test
