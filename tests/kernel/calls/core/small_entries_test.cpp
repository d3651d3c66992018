// The small runtime entries: qcar, qcdr, fixnum_or_bignum, the float
// boxers, machine_code, breakpoint, lchkstk, case dispatch, the trampoline
// bodies' bytes, and the runtime range.
#include <gtest/gtest.h>

#include <cstring>

#include "global_table.h"
#include "threadctl_offsets.h"
#include "tools/testworld/testworld.h"

using lisp::make_fixnum;

namespace {

using tw::kernel_symbol;

tw::World& W() { return tw::World::get(); }

// The list results are compared with the test world's own reading of the same list, so the second
// element is covered too. Nil has to come back as its own car and its own cdr, not as an error.
TEST(SmallEntries, CarAndCdrOfListsAndNil) {
  lisp_obj car = W().entry_relay(11), cdr = W().entry_relay(12);
  lisp_obj l = W().list({make_fixnum(1), make_fixnum(2)});
  EXPECT_EQ(tw::call1(car, {l}), make_fixnum(1));
  EXPECT_EQ(tw::call1(cdr, {l}), W().cdr(l));
  EXPECT_EQ(tw::call1(car, {W().nil()}), W().nil());
  EXPECT_EQ(tw::call1(cdr, {W().nil()}), W().nil());
}

TEST(SmallEntries, ConstantsAndFixnumBoxing) {
  EXPECT_EQ(tw::call1(W().entry_relay(72), {}), make_fixnum(3330));
  EXPECT_EQ(tw::call1(W().entry_relay(25), {make_fixnum(1)}), W().nil());
  lisp_obj box = W().entry_relay(23);
  // The argument is a raw machine word, not a tagged one. The two extremes are the last values
  // that still fit a fixnum, so a range check that is off by one at either end would give
  // something other than the expected fixnum here.
  for (int64_t v : {int64_t(0), int64_t(-1), lisp::MOST_POSITIVE_FIXNUM, lisp::MOST_NEGATIVE_FIXNUM})
    EXPECT_EQ(tw::call1(box, {uint64_t(v)}), make_fixnum(v)) << v;
}

// The second argument decides the result: with 0 the integer is converted, so 7 becomes 7.0, and
// with 1 or 2 the boxed value is 0.0.
TEST(SmallEntries, FloatBoxers) {
  lisp_obj d = W().function(TW_RANGE(tw_box_double));
  lisp_obj s = W().function(TW_RANGE(tw_box_single));
  struct Case { lisp_obj fn; int64_t in, count; uint8_t type; double out; };
  for (Case c : {Case{d, 7, 0, 0x11, 7.0}, Case{d, 7, 1, 0x11, 0.0}, Case{s, -3, 0, 0x10, -3.0},
                 Case{s, 5, 2, 0x10, 0.0}}) {
    lisp_obj r = tw::call1(c.fn, {make_fixnum(c.in), make_fixnum(c.count)});
    // This must stop the test on failure, because the next lines follow the pointer to read the
    // header.
    ASSERT_TRUE(lisp::otherp(r));
    uint64_t* w = lisp::object_words(r);
    EXPECT_EQ(lisp::header_type(w[0]), c.type);
    if (c.type == 0x11) {
      double v;
      std::memcpy(&v, &w[1], 8);
      EXPECT_EQ(v, c.out);
    } else {
      // A single float occupies just the first four bytes of the word after the header, where a
      // double fills all eight.
      float v;
      std::memcpy(&v, &w[1], 4);
      EXPECT_EQ(v, float(c.out));
    }
  }
}

TEST(SmallEntries, CaseDispatchWorksAbove4Gb) {
  // Without this the dispatch could pass with jump targets that fit in 32 bits, and the test would
  // show nothing about high addresses.
  EXPECT_GT(reinterpret_cast<uint64_t>(tw_case), 0x100000000u) << "the test code lies above 4 GB";
  lisp_obj f = W().function(TW_RANGE(tw_case));
  EXPECT_EQ(tw::call1(f, {make_fixnum(0)}), make_fixnum(100));
  EXPECT_EQ(tw::call1(f, {make_fixnum(1)}), make_fixnum(200));
  EXPECT_EQ(tw::call1(f, {make_fixnum(2)}), make_fixnum(300));
  // Key 3 is one past the last case and takes the default.
  EXPECT_EQ(tw::call1(f, {make_fixnum(3)}), W().nil());
}

TEST(SmallEntries, StackProbeKeepsRegisters) {
  lisp_obj f = W().function(TW_RANGE(tw_lchkstk));
  // The sizes run from less than a page, through 0x5000 (five 4 KiB pages), to 0x40000 (64 pages),
  // so the probe is tried both with and without page crossings.
  for (int64_t bytes : {int64_t(64), int64_t(0x5000), int64_t(0x40000)}) {
    lisp_call_result r = tw::call(f, {make_fixnum(bytes)});
    EXPECT_EQ(r.values[0], make_fixnum(bytes));
    EXPECT_EQ(r.values[1], make_fixnum(7));
    EXPECT_EQ(r.values[2], make_fixnum(9));
  }
}

extern "C" {
void save_fcw(void);
void save_volatile(void* area);
void restore_volatile(void* area);
}

TEST(FloatingPointState, SavedMxcsrAndTheFullStateComeBack) {
  uint32_t mxcsr;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  // Cleared first, so that a value left by an earlier save cannot satisfy the check.
  W().cell(1) = 0;
  save_fcw();
  EXPECT_EQ(uint32_t(W().cell(1)), mxcsr) << "saved_mxcsr, the low half of nil - 1";
  // The state takes 512 bytes at a 16-byte boundary. From area + 1 the next boundary is area + 16,
  // and 16 + 512 = 528 is exactly the buffer's size.
  alignas(16) uint8_t area[512 + 16];
  save_volatile(area + 1);  // rounded up to the first 16-byte boundary
  // The xor flips both rounding-control bits, so the loaded value differs from the saved one
  // whatever mode was active.
  uint32_t changed = mxcsr ^ 0x6000;  // another rounding mode
  asm volatile("ldmxcsr %0" : : "m"(changed));
  restore_volatile(area + 1);
  uint32_t now;
  asm volatile("stmxcsr %0" : "=m"(now));
  EXPECT_EQ(now, mxcsr);
}

TEST(Trampolines, BodiesHaveTheirFixedBytes) {
  const uint8_t* sym_tramp_tls = kernel_symbol("sym_tramp_tls");
  const uint8_t* sym_save_tramp_tls = kernel_symbol("sym_save_tramp_tls");
  const uint8_t* sym_count_tramp_tls = kernel_symbol("sym_count_tramp_tls");
  const uint8_t save_start[] = {0xb0, 0x10, 0x48, 0x83, 0xe0, 0x7f, 0x4c, 0x8b, 0x75, 0xfd,
                                0x48, 0x3b, 0xa3, 0x98, 0x00, 0x00, 0x00, 0x48, 0x89, 0x44,
                                0x24, 0x20, 0x77, 0x01, 0x1e};
  EXPECT_EQ(std::memcmp(sym_save_tramp_tls - 2, save_start, sizeof save_start), 0);
  EXPECT_EQ(std::memcmp(sym_tramp_tls - 2, save_start, sizeof save_start), 0);
  const uint8_t plain_tail[] = {0x41, 0xff, 0x66, 0xf6};  // jmp [r14 - 0xa]
  // The common start is 25 bytes long and begins 2 before the label, so it ends at label + 22 and
  // the tail follows at + 23.
  EXPECT_EQ(std::memcmp(sym_tramp_tls + 23, plain_tail, 4), 0);
  const uint8_t count_tail[] = {0x41, 0xff, 0x67, 0x7f};  // jmp [r15 + 0x7f]
  EXPECT_EQ(std::memcmp(sym_count_tramp_tls + 23, count_tail, 4), 0);
  // A new thread block runs a copy of the save body.
  uint64_t block = W().thread_block();
  // The copy begins 0x1a = 26 bytes before the block, which puts the block's own address where the
  // label stands in the original. The comparison then covers 64 bytes from there on.
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(block - 0x1a), sym_save_tramp_tls - 26, 90), 0);
  // These three words point into the original body, not into the copy.
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(block - 0x40), uint64_t(sym_save_tramp_tls) + 8);
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(block - 0x38), uint64_t(sym_save_tramp_tls) + 4);
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(block - 0x30), uint64_t(sym_save_tramp_tls) - 2);
}

TEST(RuntimeRange, StubsLieBetweenItsBounds) {
  const uint8_t* low = kernel_symbol("get_frameptr");
  const uint8_t* high = kernel_symbol("end_of_smp_runtime");
  for (const char* name : {"funcall_check", "lisp_apply", "zyl_call_lisp", "kwdscan", "qcar",
                           "sym_tramp_tls", "undeffunc", "new_double_float"}) {
    // Both comparisons are strict: a stub at the address of either bound fails.
    EXPECT_GT(kernel_symbol(name), low) << name;
    EXPECT_LT(kernel_symbol(name), high) << name;
  }
}

}  // namespace
