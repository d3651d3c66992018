// Shared by the system-call switch tests: the allocation world, the code
// vectors of tools/testworld/syscall_code.S and a call of lisp_syscall from
// Lisp code with any code and arguments.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/calls/syscall_switch.h"
#include "tests/kernel/calls/control/control_fixture.h"

extern "C" {
#define TW_CODE(name) extern const uint8_t name[], name##_end[];
TW_CODE(tw_syscall)
TW_CODE(tw_syscall_a1)
TW_CODE(tw_syscall_loop)
TW_CODE(tw_funcall0)
TW_CODE(tw_regs)
#undef TW_CODE
}

namespace syscall_test {

using namespace lisp;

class SyscallTest : public control_test::ControlTest {
 protected:
  // lisp_syscall (code, args...) called from a code vector.
  lisp_call_result sys_word(lisp_obj code, std::vector<lisp_obj> args = {}) {
    args.insert(args.begin(), code);
    return call(fn(TW_RANGE(tw_syscall)), args);
  }
  lisp_call_result sys(int code, std::vector<lisp_obj> args = {}) {
    return sys_word(make_fixnum(code), std::move(args));
  }
  uint64_t ie_calls() const { return tw_ie_log[0]; }
  lisp_obj ie_code() const { return tw_ie_log[2]; }
  lisp_obj ie_datum() const { return tw_ie_log[4]; }
  lisp_obj t() const { return nil_ - GC_T_SYMBOL_REF; }
  // A native address as the fixnum Lisp passes for it.
  static lisp_obj address(const void* p) { return make_fixnum(int64_t(reinterpret_cast<uintptr_t>(p))); }
  // Where the build put the kernel library and the test programs.
  static std::string bin() { return std::getenv("ZYL_TEST_BIN") ? std::getenv("ZYL_TEST_BIN") : "."; }
  void TearDown() override {
    for (void* p : outside_) std::free(p);
    outside_.clear();
    control_test::ControlTest::TearDown();
  }
  // Zeroed words outside every heap, for objects holding raw data (the
  // collector scans the world's own heap word by word).
  uint64_t* outside(uint64_t bytes) {
    bytes = (bytes + 15) & ~uint64_t(15);
    void* p = std::aligned_alloc(16, bytes);
    std::memset(p, 0, bytes);
    outside_.push_back(p);
    return static_cast<uint64_t*>(p);
  }
  // A long vector of type `type` and `bytes` data bytes, zero-filled.
  lisp_obj long_vector(uint8_t type, uint64_t count, uint64_t bytes) {
    uint64_t* o = outside(16 + bytes);
    o[0] = make_header(type);
    o[1] = make_fixnum(int64_t(count));
    return uint64_t(o) + 0x12;
  }
  lisp_obj bytes_vector(uint64_t n) { return long_vector(0x7d, n, n); }

 private:
  std::vector<void*> outside_;
};

}  // namespace syscall_test
