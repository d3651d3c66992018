// Bit vectors taken a 64-bit word at a time: the operation table of rs_bitop
// and the comparison of rs_bit_equal, on raw words (no heap, no tags).
#pragma once
#include <cstddef>
#include <cstdint>

namespace bitvec {

// r[i] := op(a[i], b[i]) for `words` words by operation code (4 NOT a, 6 AND,
// 7 OR, 8 XOR, 9 EQV, 10 NAND, 11 NOR, 12 ANDC1, 13 ANDC2, 14 ORC1, 15 ORC2);
// b is not read for code 4. False, with nothing written, for any other code.
bool operate(uint64_t* r, const uint64_t* a, const uint64_t* b, size_t words, int code);
// True when code needs a second operand.
constexpr bool binary_code_p(int code) { return code >= 6 && code <= 15; }
// Equal first `bits` bits (the bits past them in the last byte ignored).
bool equal(const uint8_t* a, const uint8_t* b, uint64_t bits);

}  // namespace bitvec
