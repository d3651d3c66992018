// Digit-level arithmetic on magnitudes of 32-bit digits: the routines under
// the bignum objects and the generic integer entries. Nothing here allocates,
// touches the heap or knows about tags; callers pass every buffer.
//
// Invariants:
// - A magnitude is a pointer to 8-byte-aligned digits, least significant
//   first, and a digit count. Two consecutive digits read together as one
//   little-endian 64-bit limb, and the routines work a limb at a time.
// - An operand with an odd count is read with its missing top digit as 0: the
//   spare slot after it is never read and never written (other threads may
//   read the operand while we do).
// - A result buffer holds whole limbs: a result of n digits may be written as
//   limbs_of(n) limbs, so a buffer of an odd count must own its spare slot, as
//   every heap bignum does (objects are 16-byte multiples).
// - Results may keep zero top digits; normal form is the caller's business
//   (significant_digits finds the length).
// - Every routine gives the same digits whatever instruction path it takes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bigdig {

using digit = uint32_t;
using limb = uint64_t;

constexpr size_t limbs_of(size_t digits) { return (digits + 1) / 2; }
// Digits of a buffer that holds `limbs` whole limbs.
constexpr size_t digits_of_limbs(size_t limbs) { return 2 * limbs; }

// ---- normal form -------------------------------------------------------------
// A digit buffer's limb i read whole. Results are stored a limb at a time, and
// a digit read from a limb's upper half just after that store misses the
// processor's store forwarding (about ten cycles): the questions below read
// whole limbs where they can.
inline limb limb_at(const digit* d, size_t i) {
  limb x;
  __builtin_memcpy(&x, d + 2 * i, sizeof x);
  return x;
}

// Digits of a non-zero limb value sitting at limb i.
inline size_t digits_up_to(size_t i, limb x) { return 2 * i + (x >> 32 ? 2 : 1); }

// Count without the zero top digits (0 for zero). Inline: every result is
// normalised, and a call would cost more than the usual one look.
inline size_t significant_digits(const digit* d, size_t n) {
  if (n % 2) {
    if (d[n - 1] != 0) return n;
    --n;
  }
  for (size_t i = n / 2; i-- > 0;) {
    const limb x = limb_at(d, i);
    if (x != 0) return digits_up_to(i, x);
  }
  return 0;
}
// -1, 0 or 1 comparing magnitudes given without zero top digits.
inline int compare(const digit* a, size_t la, const digit* b, size_t lb) {
  if (la != lb) return la < lb ? -1 : 1;
  size_t i = la / 2;
  if (la % 2 && a[la - 1] != b[la - 1]) return a[la - 1] < b[la - 1] ? -1 : 1;
  while (i-- > 0) {
    const limb x = limb_at(a, i), y = limb_at(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
// Bit length of a magnitude without zero top digits (0 for zero).
uint64_t bit_length(const digit* d, size_t n);
// True when the magnitude (without zero top digits, non-zero) is a power of two.
bool power_of_two_p(const digit* d, size_t n);

// ---- add and subtract --------------------------------------------------------
// r := a + b, la >= lb; r holds la + 1 digits (the top one the carry, 0 or 1).
void add(digit* r, const digit* a, size_t la, const digit* b, size_t lb);
// r := a - b, a >= b, la >= lb; r holds la digits. r may be a.
void sub(digit* r, const digit* a, size_t la, const digit* b, size_t lb);
// d := d + 1 in place over n digits; returns the carry out of the top.
bool increment(digit* d, size_t n);

// ---- multiplication ----------------------------------------------------------
// Digits of the product buffer: both operands taken as whole limbs.
constexpr size_t product_digits(size_t la, size_t lb) {
  return digits_of_limbs(limbs_of(la) + limbs_of(lb));
}
// r := a * b over product_digits(la, lb) digits; r overlaps neither operand.
void mul(digit* r, const digit* a, size_t la, const digit* b, size_t lb);
// Which inner loops mul and divmod take: the mulx/adx ones when the
// processor has them and they are allowed (tests and benchmarks allow each
// path in turn).
enum class mul_path { portable, mulx_adx };
bool mul_has_mulx_adx();
void mul_allow_mulx_adx(bool allowed);

// ---- division ----------------------------------------------------------------
// q := a / d, returns a mod d; 0 < d < 2^32; q holds la digits and may be a.
digit divmod_1(digit* q, const digit* a, size_t la, digit d);
// a mod d without a quotient; 0 < d < 2^32.
digit mod_1(const digit* a, size_t la, digit d);

// Long division of a (la digits) by b (lb >= 2 significant digits, top digit
// non-zero) after Knuth's algorithm D on 64-bit limbs. Buffers:
//   u   working dividend of dividend_work_digits(la) digits; a may lie in it
//       (same address) and is read before u is written; on return it holds
//       the remainder in its low lb digits (zero above);
//   v   divisor work of divisor_work_digits(lb) digits (the shifted
//       divisor); it may be b itself only when shift_needed_p(b, lb) is false
//       and b holds whole limbs;
//   q   quotient of quotient_digits(la, lb) digits, or null when only the
//       remainder is wanted.
constexpr size_t dividend_work_digits(size_t la) { return digits_of_limbs(limbs_of(la) + 1); }
constexpr size_t divisor_work_digits(size_t lb) { return digits_of_limbs(limbs_of(lb)); }
constexpr size_t quotient_digits(size_t la, size_t lb) {
  return digits_of_limbs(limbs_of(la) + 1 - limbs_of(lb));
}
bool shift_needed_p(const digit* b, size_t lb);
void divmod(digit* q, digit* u, digit* v, const digit* a, size_t la, const digit* b, size_t lb);

// How often the long division took its rare branches (process-wide, relaxed).
struct division_counts {
  uint64_t qhat_max;       // top limbs equal: the estimate is the largest limb
  uint64_t refine_once;    // the estimate was one too large
  uint64_t refine_twice;   // it was two too large
  uint64_t add_back;       // still too large after the refinement
};
division_counts division_counters();

// ---- shifts --------------------------------------------------------------------
// r := a << n; r holds shift_left_digits(la, n) digits.
constexpr size_t shift_left_digits(size_t la, uint64_t n) {
  return la + size_t(n / 32) + ((n % 32) ? 1 : 0);
}
void shift_left(digit* r, const digit* a, size_t la, uint64_t n);
// r := floor(x / 2^n) as a magnitude, x = -a when negative, else a; needs
// n / 32 < la; r holds shift_right_digits(la, n) digits; returns whether any
// bit shifted out was set (so a negative result was rounded away from zero).
constexpr size_t shift_right_digits(size_t la, uint64_t n) { return la - size_t(n / 32) + 1; }
bool shift_right(digit* r, bool negative, const digit* a, size_t la, uint64_t n);

// ---- two's complement ------------------------------------------------------------
// d := two's complement of d over n digits (each digit complemented, plus 1);
// returns true when the carry ran out of the top (d was zero).
bool twos_complement(digit* d, size_t n);

enum class logical_op { and_op, or_op, xor_op };
// Sizes and sign of x op y on two's-complement values, x = -a when a_neg.
struct logical_shape {
  size_t digits;
  bool negative;
};
logical_shape logical_result_shape(logical_op op, bool a_neg, size_t la, bool b_neg, size_t lb);
// r := the magnitude of x op y over shape.digits digits (shape from above).
void logical(digit* r, logical_op op, bool a_neg, const digit* a, size_t la, bool b_neg,
             const digit* b, size_t lb);
// r := bits [pos, pos + size) of x (= -a when negative) as a non-negative
// magnitude of rn digits, rn >= field_digits(...); zero above size.
size_t field_digits(bool negative, size_t la, uint64_t pos, uint64_t size);
void field(digit* r, size_t rn, bool negative, const digit* a, size_t la, uint64_t pos,
           uint64_t size);

}  // namespace bigdig
