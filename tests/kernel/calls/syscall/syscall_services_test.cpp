// Codes through their real services, each with an effect seen outside the
// switch: the process id, a directory made and removed, error texts,
// addresses, allocation, the clocks' buffers, digests, a child started and
// waited for.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kernel/os/child_processes.h"
#include "kernel/startup/kernel_entry.h"
#include "platform/win32_crt.h"
#include "syscall_fixture.h"

namespace syscall_test {
namespace {

// Fixture for calls made one at a time. one() is for services that answer with a single value;
// tests that expect several, or an errno, use sys() and look at carry and rax themselves.
class SyscallServices : public SyscallTest {
 protected:
  // An address passed where the switch converts `int`.
  static uint64_t unboxed(lisp_obj v) { return uint64_t(fixnum_value(v)); }
  // The extra byte holds the NUL. The data start at v - 2: the tag adds 18 and the header and
  // length take 16.
  lisp_obj text_vector(const std::string& s) {
    lisp_obj v = bytes_vector(s.size() + 1);
    std::memcpy(reinterpret_cast<char*>(v - 2), s.c_str(), s.size() + 1);
    return v;
  }
  // A clear carry marks a single value. With carry set, rax holds the number of values, so a
  // service that adds an errno to nil fails here even if its first value is right.
  lisp_obj one(int64_t code, std::vector<lisp_obj> args = {}) {
    lisp_call_result r = sys(code, std::move(args));
    EXPECT_EQ(r.carry, 0u);
    return r.values[0];
  }
};

TEST_F(SyscallServices, ProcessIdThroughTheSwitchAndDoCFuncall0) {
  EXPECT_EQ(one(19), make_fixnum(getpid()));
  // The host function's address is a constant of the Lisp function, which calls it directly and so
  // gives a second way to the same process id.
  lisp_obj f = fn(TW_RANGE(tw_funcall0), {make_fixnum(int64_t(reinterpret_cast<uintptr_t>(&getpid)))});
  EXPECT_EQ(call(f, {}).values[0], make_fixnum(getpid()));
  EXPECT_EQ(one(20), make_fixnum(0)) << "this system's user id";
}

TEST_F(SyscallServices, MakeAndRemoveADirectoryWithTheErrnoRule) {
  std::string path = ::testing::TempDir() + "syscall_dir_" + std::to_string(getpid());
  // Clears a folder left by an earlier process with the same id; otherwise the first row would
  // find it existing.
  rmdir(path.c_str());
  EXPECT_EQ(one(54, {address(path.c_str()), nil_}), t());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Making the folder twice must fail with two values, nil and the error number. That number is
  // the C runtime's CRT_EEXIST, which is what Lisp sees instead of the host's own constant.
  lisp_call_result again = sys(54, {address(path.c_str()), nil_});
  EXPECT_EQ(all_values(again), (std::vector<lisp_obj>{nil_, make_fixnum(CRT_EEXIST)}));
  EXPECT_EQ(one(75, {address(path.c_str())}), t());
  EXPECT_NE(stat(path.c_str(), &st), 0);
  EXPECT_EQ(all_values(sys(75, {address(path.c_str())})),
            (std::vector<lisp_obj>{nil_, make_fixnum(CRT_ENOENT)}));
  // A later code starts with errno clear.
  EXPECT_EQ(one(19), make_fixnum(getpid()));
}

TEST_F(SyscallServices, ErrorTextsOfTheSystemsNumbers) {
  // Besides known numbers the table tries 15, which has no text of its own, and a negative number;
  // both must give the general text and not read outside a table.
  struct {
    int number;
    const char* text;
  } rows[] = {{0, "No error"},
              {CRT_ENOENT, "No such file or directory"},
              {CRT_EEXIST, "File exists"},
              {CRT_ENOTEMPTY, "Directory not empty"},
              {15, "Unknown error"},
              {-3, "Unknown error"}};
  for (auto& r : rows) {
    lisp_obj got = one(97, {make_fixnum(r.number)});
    EXPECT_STREQ(reinterpret_cast<const char*>(unboxed(got)), r.text) << r.number;
  }
}

TEST_F(SyscallServices, AddressesAndGlobalsWithoutANativeCall) {
  auto addr = [](const char* name) { return make_fixnum(int64_t(uintptr_t(tw::kernel_symbol(name)))); };
  EXPECT_EQ(one(93, {make_fixnum(0)}), addr("lisp_missing_stub"));
  // Indices 1 to 4 name trampolines; 0 and 5, just outside on either side, must fall back to the
  // stub.
  EXPECT_EQ(one(93, {make_fixnum(5)}), addr("lisp_missing_stub"));
  const char* tramps[] = {"method_tramp1", "method_tramp2", "method_tramp3", "method_tramp4"};
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(one(93, {make_fixnum(i)}), addr(tramps[i - 1]));
  EXPECT_EQ(one(74), addr("lisp_missing_stub"));
  EXPECT_EQ(one(87), addr("bind_and_call"));
  EXPECT_EQ(one(59), make_fixnum(int64_t(uintptr_t(&home_location))));
  EXPECT_EQ(one(112), make_fixnum(int64_t(uintptr_t(lisp_shared_library_handle))));
  EXPECT_EQ(one(113), make_fixnum(int64_t(uintptr_t(lisp_executable_handle))));
  // The flag is changed directly to see both answers of code 18, then put back for the tests that
  // follow.
  int64_t saved = reborn;
  reborn = 0;
  EXPECT_EQ(one(18), nil_);
  reborn = 1;
  EXPECT_EQ(one(18), t());
  reborn = saved;
  EXPECT_EQ(one(73), zyl_under_windows ? t() : nil_);
  EXPECT_EQ(one(79, {make_fixnum(1)}), nil_);
  EXPECT_EQ(one(90, {make_fixnum(0x45)}), nil_);
  EXPECT_EQ(cl_debug_flags, 0x45);
  // Clears the flags set through the same code above, so that they do not affect later tests.
  one(90, {make_fixnum(0)});
}

TEST_F(SyscallServices, AllocationRefusesBadSizesWithoutCalling) {
  lisp_obj block = one(21, {make_fixnum(64), t()});
  ASSERT_NE(block, make_fixnum(0));
  // Code 21 returns the address boxed, unlike code 98, so it is unboxed before use. Writing all 64
  // bytes shows that the block is usable at its full size.
  std::memset(reinterpret_cast<void*>(unboxed(block)), 0xab, 64);
  EXPECT_EQ(one(22, {block, t()}), make_fixnum(0));
  // A negative number, a character and nil are no sizes; both allocators must answer 0, the null
  // address.
  for (lisp_obj bad : {make_fixnum(-1), make_character('x'), nil_}) {
    EXPECT_EQ(one(21, {bad, t()}), make_fixnum(0));
    EXPECT_EQ(one(98, {bad}), make_fixnum(0));
  }
}

TEST_F(SyscallServices, ClockBuffersAndValues) {
  for (int code : {1, 88, 2, 65}) {
    SCOPED_TRACE(code);
    std::vector<lisp_obj> args;
    // Code 2 takes an argument, while the other three are called with none.
    if (code == 2) args.push_back(nil_);
    lisp_call_result r = sys(code, args);
    // These services return several values, so carry is set and rax holds their number as a
    // fixnum, here 4.
    ASSERT_EQ(r.carry, 1u);
    ASSERT_EQ(r.rax, make_fixnum(4));
    for (lisp_obj v : all_values(r)) EXPECT_TRUE(fixnump(v) || otherp(v));
  }
  lisp_call_result r = sys(40);
  ASSERT_EQ(r.rax, make_fixnum(16)) << "exactly 16 values";
  std::vector<lisp_obj> v = all_values(r);
  // Compares two truth values: places 8 to 11 must be nil, and the other twelve must not be.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i >= 8 && i < 12, v[size_t(i)] == nil_) << i;
  // Milliseconds and microseconds since 2032 agree on the second.
  std::vector<lisp_obj> ms = all_values(sys(1)), us = all_values(sys(88));
  // The first value of both lists is in seconds. A difference of up to 2 is allowed because the
  // clock may tick over between the two calls.
  EXPECT_NEAR(double(fixnum_value(ms[0])), double(fixnum_value(us[0])), 2.0);
}

TEST_F(SyscallServices, DigestsThroughVectors) {
  lisp_obj text = text_vector("abc");
  lisp_obj digest = bytes_vector(16), digest2 = bytes_vector(16);
  lisp_obj context = bytes_vector(128);
  // The text goes in as a boxed raw address with its length, so the NUL is left out, while the
  // digest vector is passed as a reference.
  EXPECT_EQ(one(107, {make_fixnum(int64_t(text - 2)), make_fixnum(3), digest}), nil_);
  const uint8_t want[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                            0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(digest - 2), want, 16), 0);
  // The same text in pieces: 108 prepares the context, the two calls of 109 add "a" from text - 2
  // and "bc" from text - 1, and 110 writes the digest. It must equal the one made in a single
  // call.
  one(108, {context});
  one(109, {context, make_fixnum(int64_t(text - 2)), make_fixnum(1)});
  one(109, {context, make_fixnum(int64_t(text - 1)), make_fixnum(2)});
  one(110, {digest2, context});
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(digest2 - 2), want, 16), 0);
}

TEST_F(SyscallServices, SmallServices) {
  EXPECT_TRUE(fixnump(one(128)));
  EXPECT_TRUE(fixnump(one(105)));
  EXPECT_TRUE(fixnump(one(124)));
  // The name-server text goes into a vector no larger than the size given.
  lisp_obj buffer = bytes_vector(256);
  // The answer depends on the host's resolver settings, so just the form of the result is checked,
  // not its contents.
  lisp_call_result dns = sys(111, {buffer, make_fixnum(256)});
  EXPECT_EQ(dns.carry, 0u) << "111 never reports errno";
  const char* home = reinterpret_cast<const char*>(unboxed(one(10, {address("HOME")})));
  EXPECT_STREQ(home, std::getenv("HOME"));
}

// 100 starts a child (five values from mv_slots); 13 waits for it through
// the Lisp-convention wait entry.
TEST_F(SyscallServices, AChildStartedAndWaitedFor) {
  lisp_obj command = text_vector("sh -c \"exit 5\"");
  // The command is a Lisp string of 14 characters, its length kept in the vector, so the copy
  // below brings no NUL.
  command = long_vector(0x7d, 14, 14);
  std::memcpy(reinterpret_cast<char*>(command - 2), "sh -c \"exit 5\"", 14);
  lisp_obj none = make_fixnum(kSpecNone);
  // Five values come back, of which the first tells whether the child was started and the second
  // is its process id.
  lisp_call_result started =
      sys(100, {command, nil_, none, none, none, make_fixnum(-1), nil_, make_fixnum(0)});
  ASSERT_EQ(started.carry, 1u);
  ASSERT_EQ(started.rax, make_fixnum(5));
  ASSERT_EQ(started.values[0], make_fixnum(kRunStarted));
  lisp_obj pid = started.values[1];
  ASSERT_TRUE(fixnump(pid));
  lisp_call_result waited = sys(13, {pid, nil_});
  ASSERT_EQ(waited.carry, 1u);
  // The wait gives the exit status itself, 5, not the host's raw wait status, which would be 5 *
  // 256 = 1280.
  EXPECT_EQ(waited.values[0], make_fixnum(5));
  EXPECT_EQ(waited.values[1], pid);
}

}  // namespace
}  // namespace syscall_test
