// Foreign names bound late and direct calls: libm's pow bound through a
// loaded module's handle on its first call with its float arguments intact;
// a name no module has reaching the handler; the four method trampolines;
// call_direct and the semidirect stub from code vectors; the error-word
// entries; sy_quicksym's refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "global_table.h"
#include "lisp_object.h"
#include "platform/win32_base.h"
#include "platform/win32_crt.h"
#include "platform/win32_modules.h"
#include "runtime_entry_offsets.h"
#include "threadctl_offsets.h"
#include "tests/kernel/calls/foreign/foreign_fixture.h"
#include "tools/testworld/alloc_world.h"
#include "type_table.h"

extern "C" {
extern const uint8_t tw_call_direct[], tw_call_direct_end[];
extern const uint8_t tw_call_semidirect[], tw_call_semidirect_end[];
extern const uint8_t tw_immed_add[], tw_immed_add_end[];
void* sy_quicksym(void* module, uint64_t name);
int errno_value();
int* clear_errno_value();
uint32_t last_error_value();
extern uint64_t lisp_errno;
}

namespace {

using namespace lisp;
using namespace foreign_test;

constexpr unsigned kDoQuicksym = 212;
constexpr unsigned cInt = 0x531, cRaw = 0x679, cDouble = 0x4d1, cIntCat = 0x721;

class LazyBindingTest : public ForeignWorld {
 protected:
  void SetUp() override {
    set_up({cInt, cRaw, cDouble, cIntCat});
    handles_ = w_->symbol();
    w_->cell(0x521) = handles_;
  }
  void TearDown() override { object_words(handles_)[1] = nil_; }

  lisp_obj named(const std::string& name, uint64_t address, uint64_t module, uint64_t flags,
                 uint64_t word5 = ~uint64_t(0)) {
    return entry_vec(reinterpret_cast<const void*>(address), flags, string(name), module, word5);
  }
  uint64_t bind_and_call() { return uint64_t(tw::kernel_symbol("bind_and_call")); }
  uint64_t missing_stub() { return uint64_t(tw::kernel_symbol("lisp_missing_stub")); }

  lisp_obj handles_ = 0;
};

// pow through a dlopen'd module named by its handle alone: the first call
// binds word 2 on the way, the float arguments survive the lookup, and the
// caller's errno and last error are the callee's, not the lookup's.
TEST_F(LazyBindingTest, PowBoundOnItsFirstCallThroughAModuleHandle) {
  HMODULE libm = LoadLibraryA("libm.so.6");
  ASSERT_NE(libm, nullptr);
  void* pow_address = reinterpret_cast<void*>(GetProcAddress(libm, "pow"));
  ASSERT_NE(pow_address, nullptr);
  for (uint64_t flags : {uint64_t(0), uint64_t(0x2)}) {
    SCOPED_TRACE(flags);
    lisp_obj ev = named("pow", bind_and_call(), reinterpret_cast<uint64_t>(libm), flags | 0x1000);
    for (int round = 0; round < 2; ++round) {
      lisp_call_result r = ff({ev, nil_, dbl(2.0), nil_, dbl(10.5), L({nil_, w_->cell(cDouble)})});
      ASSERT_TRUE(otherp(r.values[0]));
      double got;
      std::memcpy(&got, &object_words(r.values[0])[1], 8);
      EXPECT_EQ(got, std::pow(2.0, 10.5));
      EXPECT_EQ(r.values[1], make_fixnum(0)) << "errno as pow left it";
      EXPECT_EQ(object_words(ev)[2], reinterpret_cast<uint64_t>(pow_address)) << "bound";
      EXPECT_EQ(*reinterpret_cast<uint64_t*>(w_->thread_block() + THREAD_BLOCK_GCSTATE_OFFSET), 1u)
          << "the caller's gc-state outside Lisp";
    }
  }
}

// Regression: bind_and_call released the heap whatever flag 0x2 said, so a
// callee that must hold it ran with it released. The kernel's own gc-state
// check, bound lazily through the kernel's handle, sees lisping (else it
// ends the process).
TEST_F(LazyBindingTest, AKeptHeapStaysKeptAcrossTheBinding) {
  HMODULE kernel = GetModuleHandleA("zyli10196s.so");
  ASSERT_NE(kernel, nullptr);
  lisp_obj ev = named("check_gcstate_lisping", bind_and_call(), reinterpret_cast<uint64_t>(kernel), 0x2);
  EXPECT_EQ(ff({ev, L({nil_, w_->cell(cRaw)})}).values[0], 0u);
  EXPECT_EQ(object_words(ev)[2], uint64_t(GetProcAddress(kernel, "check_gcstate_lisping")));
}

lisp_obj g_missing_seen = 0;
lisp_obj missing_handler(lisp_obj ev, uint64_t) {
  g_missing_seen = ev;
  return make_fixnum(4242);
}

// A name no module supplies: word 2 becomes lisp_missing_stub, and every
// call returns the handler's value with the entry_vec handed to it.
TEST_F(LazyBindingTest, AMissingNameReachesTheHandlerOnEveryCall) {
  HMODULE libm = LoadLibraryA("libm.so.6");
  object_words(handles_)[1] = L({make_fixnum(int64_t(reinterpret_cast<uint64_t>(libm)))});
  w_->cell(0x1d1) = w_->native_relay(missing_handler, false);
  lisp_obj ev = named("no_such_function_anywhere", bind_and_call(), 0, 0);
  for (int round = 0; round < 2; ++round) {
    g_missing_seen = 0;
    lisp_call_result r = ff({ev, nil_, make_fixnum(1), L({nil_, w_->cell(cRaw)})});
    EXPECT_EQ(r.values[0], make_fixnum(4242));
    EXPECT_EQ(g_missing_seen, ev);
    EXPECT_EQ(object_words(ev)[2], missing_stub());
    EXPECT_EQ(object_words(ev)[3], 0u);
  }
  // The module list is searched in order: a refused handle first (its
  // lookup sets the last error), then libm, which has the name and binds
  // with its handle; the caller still sees the callee's error words.
  object_words(handles_)[1] =
      L({make_fixnum(0x7777), make_fixnum(int64_t(reinterpret_cast<uint64_t>(libm)))});
  lisp_obj sqrtv = named("sqrt", bind_and_call(), 0, 0x3000);
  lisp_call_result s = ff({sqrtv, nil_, dbl(16.0), L({nil_, w_->cell(cDouble)})});
  double root;
  std::memcpy(&root, &object_words(s.values[0])[1], 8);
  EXPECT_EQ(root, 4.0);
  EXPECT_EQ(s.values[1], make_fixnum(0)) << "the lookup's last error is not the callee's";
  EXPECT_EQ(object_words(sqrtv)[3], reinterpret_cast<uint64_t>(libm));
  lisp_obj cosv = named("cos", bind_and_call(), 0, 0);
  lisp_call_result r = ff({cosv, nil_, dbl(0.0), L({nil_, w_->cell(cDouble)})});
  double got;
  std::memcpy(&got, &object_words(r.values[0])[1], 8);
  EXPECT_EQ(got, 1.0);
  EXPECT_EQ(object_words(cosv)[3], reinterpret_cast<uint64_t>(libm));
  EXPECT_EQ(object_words(cosv)[5], object_words(cosv)[2]) << "a plain function's second copy";
}

// Methods 1-4: bound to method_trampN, which calls through the object's
// function table at the byte offset in word 5, the object in rdi.
struct object_with_table {
  uint64_t (**table)(object_with_table*, uint64_t);
  uint64_t value;
};
uint64_t method_a(object_with_table* o, uint64_t x) { return o->value + x; }
uint64_t method_b(object_with_table* o, uint64_t x) { return o->value * x; }

TEST_F(LazyBindingTest, MethodsCallThroughTheObjectsTable) {
  static uint64_t (*table[])(object_with_table*, uint64_t) = {method_a, method_b};
  object_with_table obj{table, 7};
  for (uint64_t kind = 1; kind <= 4; ++kind) {
    SCOPED_TRACE(kind);
    uint64_t offset = (kind & 1) ? 0 : 8;
    lisp_obj ev = named("m", bind_and_call(), 0, kind << 4, offset);
    lisp_obj ispec = L({w_->cell(cInt)});
    lisp_call_result r = ff({ev, ispec, make_fixnum(int64_t(reinterpret_cast<uint64_t>(&obj))), ispec,
                             make_fixnum(6), L({nil_, w_->cell(cRaw)})});
    EXPECT_EQ(r.values[0], (kind & 1) ? 13u : 42u);
    std::string tramp = "method_tramp" + std::to_string(kind);
    EXPECT_EQ(object_words(ev)[2], uint64_t(tw::kernel_symbol(tramp.c_str())));
    EXPECT_EQ(object_words(ev)[5], offset) << "a method keeps its offset";
  }
  // A kind outside 1-4 binds to the missing stub.
  lisp_obj bad = named("m", bind_and_call(), 0, 0x50, 0);
  w_->cell(0x1d1) = w_->native_relay(missing_handler, false);
  EXPECT_EQ(ff({bad, L({nil_, w_->cell(cRaw)})}).values[0], make_fixnum(4242));
}

extern "C" uint64_t sub2(uint64_t a, uint64_t b) { return a - 2 * b; }
extern "C" uint64_t fail_with(uint64_t a, uint64_t) {
  SetLastError(DWORD(a));
  return a + 1;
}

// call_direct from a code vector, heap released and kept; the semidirect
// stub keeps the result and stores the last error in lisp_errno.
TEST_F(LazyBindingTest, DirectAndSemidirectCallsFromCodeVectors) {
  for (uint64_t flags : {uint64_t(0), uint64_t(0x2)}) {
    lisp_obj ev = named("sub2", reinterpret_cast<uint64_t>(&sub2), 0, flags);
    lisp_obj fn = w_->function(TW_RANGE(tw_call_direct), {ev});
    EXPECT_EQ(tw::call1(fn, {make_fixnum(100), make_fixnum(30)}), make_fixnum(40)) << flags;
  }
  lisp_obj semi = w_->function(
      TW_RANGE(tw_call_semidirect),
      {make_fixnum(int64_t(reinterpret_cast<uint64_t>(&fail_with))),
       make_fixnum(int64_t(reinterpret_cast<uint64_t>(tw::kernel_symbol("semidirect_tail_lasterr"))))});
  lisp_errno = 0;
  EXPECT_EQ(tw::call1(semi, {make_fixnum(33), make_fixnum(0)}), make_fixnum(34));
  EXPECT_EQ(lisp_errno, 33u);
}

// Functions taking machine values: the codes in word 7 convert each
// argument and box the result (rcx + rdx, 2 xmm0 in the test function).
TEST_F(LazyBindingTest, ImmediateArgumentsConvertByTheirCodes) {
  auto with_codes = [&](uint64_t codes) {
    lisp_obj fn = w_->function(TW_RANGE(tw_immed_add));
    object_words(fn)[7] = make_fixnum(int64_t(codes));
    return fn;
  };
  auto float_bits = [](lisp_obj x) { return object_words(x)[1]; };
  uint64_t* big = w_->allocate(16);
  big[0] = make_header(TYPE_BIGNUM, BIGNUM_NEGATIVE, 2);
  big[1] = uint64_t(1) << 62;
  lisp_obj r = tw::call1(with_codes(3 | 1 << 2 | 1 << 4), {make_fixnum(5), ref(big)});
  ASSERT_TRUE(otherp(r));
  EXPECT_EQ(header_type(object_words(r)[0]), TYPE_BIGNUM);
  EXPECT_TRUE(header_flags(object_words(r)[0]) & BIGNUM_NEGATIVE);
  EXPECT_EQ(object_words(r)[1], (uint64_t(1) << 62) - 5);
  r = tw::call1(with_codes(2 | 1 << 2), {dbl(1.5)});
  double d;
  uint64_t b = float_bits(r);
  std::memcpy(&d, &b, 8);
  EXPECT_EQ(d, 3.0);
  uint64_t* s = w_->allocate(16);
  s[0] = make_header(TYPE_SINGLE_FLOAT);
  float quarter = 0.25f;
  s[1] = 0;
  std::memcpy(&s[1], &quarter, 4);
  r = tw::call1(with_codes(1 | 1 << 2 | 1 << 4), {ref(s), make_fixnum(7)});
  float f;
  uint32_t fb = uint32_t(float_bits(r));
  std::memcpy(&f, &fb, 4);
  EXPECT_EQ(f, 0.5f);
  EXPECT_EQ(tw::call1(with_codes(0), {make_fixnum(5), make_fixnum(2)}), make_fixnum(7))
      << "code 0: tagged words in, rcx out";
  EXPECT_EQ(w_->internal_error_calls(), 0u);
  tw::call(with_codes(0), {make_fixnum(1), make_fixnum(2), make_fixnum(3), make_fixnum(4), make_fixnum(5)});
  EXPECT_EQ(w_->internal_error_calls(), 1u) << "a fifth machine word is refused";
}

TEST_F(LazyBindingTest, ErrorWordEntries) {
  errno = ENOENT;
  *_errno() = 2;
  EXPECT_EQ(errno_value(), 2);
  int* word = clear_errno_value();
  EXPECT_EQ(word, _errno());
  EXPECT_EQ(errno_value(), 0);
  SetLastError(1234);
  EXPECT_EQ(last_error_value(), 1234u);
}

// sy_quicksym never cuts a name: one that does not fit the buffer, or that
// holds a NUL, is not found; an unknown handle is refused.
TEST_F(LazyBindingTest, QuicksymRefusals) {
  HMODULE libm = LoadLibraryA("libm.so.6");
  EXPECT_NE(sy_quicksym(libm, string("cos")), nullptr);
  EXPECT_EQ(sy_quicksym(libm, string(std::string("cos\0x", 5))), nullptr);
  EXPECT_EQ(sy_quicksym(libm, string("cos" + std::string(16400, 'x'))), nullptr);
  EXPECT_EQ(sy_quicksym(reinterpret_cast<void*>(0x7777), string("cos")), nullptr);
  EXPECT_EQ(sy_quicksym(nullptr, string("cos")), nullptr);
  // do_quicksym from Lisp: the address, or nil.
  lisp_obj q = w_->entry_relay(kDoQuicksym);
  lisp_obj h = make_fixnum(int64_t(reinterpret_cast<uint64_t>(libm)));
  EXPECT_EQ(tw::call1(q, {h, string("cos")}), uint64_t(GetProcAddress(libm, "cos")));
  EXPECT_EQ(tw::call1(q, {h, string("no_such_thing")}), nil_);
}

}  // namespace
