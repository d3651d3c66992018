// Decoding of the instructions around a trap byte: pure functions of the
// code bytes and saved registers, shared by the trap analysis (in a signal
// handler) and the trap handlers. None allocates, locks or faults on the
// bytes it is given.
#pragma once
#include <cstdint>

namespace trap {

// Signal classes of the analysis.
enum : int { CLASS_TRAP_FORM = 1, CLASS_TRAP_BYTE = 4, CLASS_SEGV = 11 };

// 1 when the byte at pc is a trap form of the class (class 11: always).
bool trap_check(int cls, const uint8_t* pc);

// The wrong-type trap (0x27 symbol expected, 0x37 list expected) followed
// by [REX] opcode ModRM disp8. regs indexes the saved general registers by
// their encoding (0 rax ... 15 r15). false when the ModRM byte has a 32-bit
// displacement or a register operand (not decoded).
struct wrong_type {
  uint64_t code;   // internal error code
  uint64_t datum;  // the base register with the tag added back
};
bool decode_wrong_type(uint8_t trap_byte, const uint8_t* after, const uint64_t* regs, wrong_type* out);

// The register that the compare 6 bytes before an unbound (0x16) or
// undefined-function (0x1F) trap compared with the marker in the global cell
// at nil - cell (49 3B 47 disp under the mask F9 FF C7 FF); -1 when the
// bytes are not that compare.
int compared_register(const uint8_t* trap_pc, uint8_t cell_disp);

// The unordered-compare trap (0x2F): the total order of two float bit
// patterns (-1 less, 0 equal, 1 greater), as the handler redoes it.
int total_order(uint64_t a, uint64_t b, bool dbl);
// The flags after the redone compare: CF and PF cleared, ZF set, then less
// sets CF and clears ZF, greater clears ZF.
uint64_t unordered_flags(uint64_t flags, int order);
// The operands of the ordered compare 7 bytes before the trap: [66] [REX]
// 0F 2F ModRM(mod 11). false when the bytes are not that compare.
struct float_compare {
  bool dbl;
  int first, second;  // xmm numbers
};
bool decode_float_compare(const uint8_t* trap_pc, float_compare* out);

}  // namespace trap
