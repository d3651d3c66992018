// Bit access to binary64 values for the math library: the top 16-bit
// half-word (sign, exponent, top four significand bits) is where the library
// reads and edits exponents.
#pragma once

#include <bit>
#include <cstdint>

namespace zyl::math {

inline constexpr uint16_t kMsign = 0x7fff;  // all but the sign in the top half-word
inline constexpr uint16_t kMexp = 0x7ff0;   // the exponent field in the top half-word
inline constexpr int kGap = 4;              // exponent field shift within the half-word
inline constexpr int kBias = 1023;
inline constexpr int kPrep1 = 54;           // significand bits + 1

inline uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }
inline double double_of(uint64_t b) { return std::bit_cast<double>(b); }

inline uint16_t top_half(double x) { return static_cast<uint16_t>(bits_of(x) >> 48); }

inline double with_top_half(double x, uint16_t h) {
  return double_of((bits_of(x) & 0x0000ffffffffffffull) | (static_cast<uint64_t>(h) << 48));
}

inline int exponent_field(double x) { return (top_half(x) & kMexp) >> kGap; }

// x with the low 27 bits of its significand cleared: at most 26 significant
// bits, so products with short factors are exact.
inline double trunc27(double x) { return double_of(bits_of(x) & ~((uint64_t{1} << 27) - 1)); }

}  // namespace zyl::math
