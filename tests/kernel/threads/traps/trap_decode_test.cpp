// Decoding around trap bytes: the trap forms of each class, the wrong-type
// decode (REX.B, ModRM ranges, displacements), the compare before an
// unbound or undefined-function trap, and the unordered compare's total
// order against glibc's totalorder and totalorderf.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernel/threads/trap_decode.h"

using namespace trap;

namespace {

// Feeds short x86-64 byte sequences and register values to the trap decoders and checks what they
// extract, without executing any of the bytes. The wrong-type decoder reads forward from the byte
// after the trap, while the two compare decoders read backward from the trap, over six and seven
// bytes, so each table lays out its code around that position. The result of a redone float
// compare is covered in two steps: total_order is held against glibc, then unordered_flags turns
// less, equal or greater into CPU flags. The tests share no state and can run in any order.
TEST(TrapCheck, EveryTrapByteOfTheTableAndTheTwoTrapForms) {
  // These one-byte opcodes are invalid in 64-bit mode, so executing one faults. The loop runs over
  // all 256 values to show that every other byte is refused for this class.
  const std::vector<uint8_t> bytes = {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F};
  for (int b = 0; b < 256; ++b) {
    uint8_t code = uint8_t(b);
    bool in_table = std::find(bytes.begin(), bytes.end(), code) != bytes.end();
    EXPECT_EQ(trap_check(CLASS_TRAP_BYTE, &code), in_table) << b;
    EXPECT_EQ(trap_check(CLASS_TRAP_FORM, &code), code == 0xCD || code == 0x2E) << b;
    EXPECT_TRUE(trap_check(CLASS_SEGV, &code));
    EXPECT_FALSE(trap_check(2, &code));
  }
}

TEST(WrongType, RegisterTagAndCodeByDisplacement) {
  uint64_t regs[16];
  // Distinct values reveal which register was picked, and their zero low bits show the tag that
  // was added: rcx holds 0x2000, so a list datum from it is 0x2001.
  for (int i = 0; i < 16; ++i) regs[i] = 0x1000 * uint64_t(i + 1);
  struct row {
    uint8_t trap;
    std::vector<uint8_t> after;
    bool decoded;
    uint64_t code, datum;
  };
  // For example 49 8B 42 F8: ModRM 0x42 is mod 01 with rm 2, REX.B makes that r10, and the
  // displacement 0xF8 is -8. That gives code 2 and datum 0xB000 + 1. For a symbol, displacement
  // 0x18 and no displacement both give code 9.
  const row rows[] = {
      // 0x37, list expected: d = -8 is the cdr, anything else the car.
      {0x37, {0x48, 0x8B, 0x41, 0xF8}, true, 2, regs[1] + 1},   // mov rax, [rcx - 8]
      {0x37, {0x48, 0x8B, 0x41, 0xF7}, true, 1, regs[1] + 1},
      {0x37, {0x49, 0x8B, 0x42, 0xF8}, true, 2, regs[10] + 1},  // REX.B: r10
      {0x37, {0x8B, 0x07}, true, 1, regs[7] + 1},               // no displacement: "other"
      {0x37, {0x4D, 0x8B, 0x87, 0xF8}, false, 0, 0},            // disp32: not decoded
      {0x37, {0x8B, 0xC1, 0xF8}, false, 0, 0},                  // register operand
      // 0x27, symbol expected.
      {0x27, {0x48, 0x8B, 0x46, 0xF0}, true, 12, regs[6] + 0xB},
      {0x27, {0x8B, 0x46, 0xF8}, true, 6, regs[6] + 0xB},
      {0x27, {0x8B, 0x46, 0xF2}, true, 8, regs[6] + 0xB},
      {0x27, {0x8B, 0x46, 0x08}, true, 10, regs[6] + 0xB},
      {0x27, {0x8B, 0x46, 0x10}, true, 7, regs[6] + 0xB},
      {0x27, {0x8B, 0x46, 0x20}, true, 26, regs[6] + 0xB},
      {0x27, {0x8B, 0x46, 0x28}, true, 29, regs[6] + 0xB},
      {0x27, {0x8B, 0x46, 0x18}, true, 9, regs[6] + 0xB},
      {0x27, {0x41, 0x8B, 0x3F}, true, 9, regs[15] + 0xB},      // REX.B, no displacement
      {0x27, {0x4F, 0x8B, 0x7C, 0xF0}, true, 12, regs[12] + 0xB},
  };
  for (const row& r : rows) {
    std::vector<uint8_t> after = r.after;
    // Rows hold only two to four bytes; the zero padding keeps reads further ahead inside the
    // vector.
    after.resize(8, 0);
    wrong_type wt{};
    SCOPED_TRACE(testing::Message() << std::hex << int(r.trap) << " " << int(after[0]) << " " << int(after[1]));
    ASSERT_EQ(decode_wrong_type(r.trap, after.data(), regs, &wt), r.decoded);
    if (!r.decoded) continue;
    EXPECT_EQ(wt.code, r.code);
    EXPECT_EQ(wt.datum, r.datum);
  }
}

TEST(ComparedRegister, TheCompareSixBytesBeforeTheTrap) {
  struct row {
    std::vector<uint8_t> code;  // ends with the trap byte
    uint8_t disp;
    int reg;
  };
  // Each row is a four-byte cmp, then 75 01, a jne that steps over the trap, then the trap itself
  // at index 6. In the second row 0x4D sets REX.R and REX.B: ModRM 0x57 has reg 2, which becomes
  // r10, and rm 7, which becomes r15. The displacement must equal the one asked for, so the same
  // instruction yields 11 for 0xCF and -1 for 0xBF.
  const row rows[] = {
      {{0x49, 0x3B, 0x47, 0xBF, 0x75, 0x01, 0x16}, 0xBF, 0},   // cmp rax, [r15 - 0x41]
      {{0x4D, 0x3B, 0x57, 0xBF, 0x75, 0x01, 0x16}, 0xBF, 10},  // REX.R: r10
      {{0x49, 0x3B, 0x7F, 0xBF, 0x75, 0x01, 0x16}, 0xBF, 7},
      {{0x4D, 0x3B, 0x5F, 0xCF, 0x75, 0x01, 0x1F}, 0xCF, 11},
      {{0x4D, 0x3B, 0x5F, 0xCF, 0x75, 0x01, 0x1F}, 0xBF, -1},  // the other cell
      {{0x48, 0x3B, 0x47, 0xBF, 0x75, 0x01, 0x16}, 0xBF, -1},  // no REX.B: not r15
      {{0x49, 0x39, 0x47, 0xBF, 0x75, 0x01, 0x16}, 0xBF, -1},  // another opcode
      {{0x49, 0x3B, 0x87, 0xBF, 0x75, 0x01, 0x16}, 0xBF, -1},  // mod 10
  };
  for (const row& r : rows) EXPECT_EQ(compared_register(r.code.data() + 6, r.disp), r.reg);
}

// Results are judged on bit patterns because == on doubles calls +0 and -0 equal and a NaN unequal
// to itself.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
double dbl(uint64_t u) { return std::bit_cast<double>(u); }
float flt(uint32_t u) { return std::bit_cast<float>(u); }

TEST(TotalOrder, AgreesWithGlibcTotalorderOnEdgeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<uint64_t> d = {bits(0.0), bits(-0.0), bits(1.0), bits(-1.0), bits(inf), bits(-inf),
                             bits(std::numeric_limits<double>::denorm_min()),
                             bits(-std::numeric_limits<double>::denorm_min()),
                             bits(std::numeric_limits<double>::max()), 0x7FF8000000000000,
                             0x7FF8000000000001, 0x7FF0000000000001 /* signalling */, 0xFFF8000000000000,
                             0xFFF0000000000005, 0x000FFFFFFFFFFFFF};
  // All 225 ordered pairs are tried. Since a and b also meet the other way round, and zero is
  // allowed only for identical bits, the sign of each result is fully determined.
  for (uint64_t a : d)
    for (uint64_t b : d) {
      double x = dbl(a), y = dbl(b);
      int o = total_order(a, b, true);
      EXPECT_EQ(o <= 0, totalorder(&x, &y) != 0) << std::hex << a << " " << b;
      EXPECT_EQ(o == 0, a == b);
    }
  const float finf = std::numeric_limits<float>::infinity();
  std::vector<uint32_t> f = {bits(0.0f), bits(-0.0f), bits(2.5f), bits(-2.5f), bits(finf), bits(-finf),
                             bits(std::numeric_limits<float>::denorm_min()), 0x7FC00000, 0x7FC00001,
                             0x7F800001, 0xFFC00000, 0xFF800003, 0x807FFFFF};
  for (uint32_t a : f)
    for (uint32_t b : f) {
      float x = flt(a), y = flt(b);
      // The high half of the xmm word is not part of a single.
      int o = total_order(0xDEAD000000000000 | a, b, false);
      EXPECT_EQ(o <= 0, totalorderf(&x, &y) != 0) << std::hex << a << " " << b;
      EXPECT_EQ(o == 0, a == b);
    }
  // The loops check only the sign; this pins the value 1, which the flag test below passes for
  // greater.
  EXPECT_EQ(total_order(bits(0.0), bits(-0.0), true), 1) << "+0 against -0 is greater";
}

TEST(TotalOrder, FlagsOfLessEqualGreater) {
  // The bits in other are the interrupt and sign flags, which must pass through unchanged.
  constexpr uint64_t CF = 1, PF = 4, ZF = 0x40, other = 0x200 | 0x80;
  // All three compare flags start set, so each case also proves clearing: 0x2C5 becomes 0x281 for
  // less, 0x2C0 for equal and 0x280 for greater. The parity flag goes every time, since it marks
  // an unordered result.
  EXPECT_EQ(unordered_flags(other | CF | PF | ZF, -1), other | CF);
  EXPECT_EQ(unordered_flags(other | CF | PF | ZF, 0), other | ZF);
  EXPECT_EQ(unordered_flags(other | CF | PF | ZF, 1), other);
}

TEST(FloatCompare, OperandsOfTheOrderedCompareSevenBytesBefore) {
  struct row {
    std::vector<uint8_t> code;  // seven bytes, then the trap
    bool ok, dbl;
    int first, second;
  };
  // Five bytes hold the compare and two the jp (7A 00). The prefix 0x66 selects doubles; any other
  // byte there, as in the third row, means singles. In the first row ModRM 0xD9 has reg 3 and rm
  // 1, and REX.R raises reg to 11. Without a REX the compare is a byte shorter, and a nop fills
  // the gap before the jump.
  const row rows[] = {
      {{0x66, 0x44, 0x0F, 0x2F, 0xD9, 0x7A, 0x00}, true, true, 11, 1},
      {{0x66, 0x41, 0x0F, 0x2F, 0xD9, 0x7A, 0x00}, true, true, 3, 9},
      {{0x90, 0x40, 0x0F, 0x2F, 0xD5, 0x7A, 0x00}, true, false, 2, 5},
      {{0x66, 0x0F, 0x2F, 0xCA, 0x90, 0x7A, 0x00}, true, true, 1, 2},    // no REX
      {{0x66, 0x40, 0x0F, 0x2F, 0x0A, 0x7A, 0x00}, false, false, 0, 0},  // memory operand
      {{0x66, 0x40, 0x0F, 0x2E, 0xD5, 0x7A, 0x00}, false, false, 0, 0},  // unordered compare
  };
  for (const row& r : rows) {
    std::vector<uint8_t> code = r.code;
    code.push_back(0x2F);
    float_compare fc{};
    // Index 7 is the trap's own address, from which the decoder looks back.
    ASSERT_EQ(decode_float_compare(code.data() + 7, &fc), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(fc.dbl, r.dbl);
    EXPECT_EQ(fc.first, r.first);
    EXPECT_EQ(fc.second, r.second);
  }
}

}  // namespace
