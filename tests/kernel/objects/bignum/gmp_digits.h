// GMP as the oracle for digit strings: conversion both ways, and buffers with
// guard digits that show a write past a routine's stated size.
#pragma once
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernel/objects/bignum_digits.h"

namespace bigtest {

using bigdig::digit;

struct mpz {
  mpz_t z;
  mpz() { mpz_init(z); }
  ~mpz() { mpz_clear(z); }
  mpz(const mpz&) = delete;
  mpz& operator=(const mpz&) = delete;
  operator mpz_ptr() { return z; }
  operator mpz_srcptr() const { return z; }
};

// mpz_sgn is a macro that needs a pointer.
inline int sgn(mpz_srcptr z) { return mpz_sgn(z); }

inline void to_mpz(mpz_t z, const digit* d, size_t n, bool negative = false) {
  mpz_import(z, n, -1, sizeof(digit), 0, 0, d);
  if (negative) mpz_neg(z, z);
}

// The magnitude of z as digits, without zero top digits.
inline std::vector<digit> digits_of(mpz_srcptr z) {
  size_t n = (mpz_sizeinbase(z, 2) + 31) / 32;
  std::vector<digit> d(n + 1, 0);
  size_t count = 0;
  mpz_export(d.data(), &count, -1, sizeof(digit), 0, 0, z);
  d.resize(count);
  return d;
}

inline std::vector<digit> significant(const digit* d, size_t n) {
  return std::vector<digit>(d, d + bigdig::significant_digits(d, n));
}

// An operand or result buffer of n digits held as whole limbs, followed by
// guard digits; an odd count's spare slot holds garbage that no routine may
// read as part of the value.
struct buffer {
  static constexpr digit GUARD = 0xa5c3e1f7;
  static constexpr digit SPARE = 0xdeadbeef;
  std::vector<uint64_t> store;
  size_t n;
  explicit buffer(size_t n_ = 0) : store((n_ + 1) / 2 + 2, 0), n(n_) {
    digit* d = data();
    for (size_t i = n; i < 2 * store.size(); ++i) d[i] = i < 2 * ((n + 1) / 2) ? SPARE : GUARD;
  }
  digit* data() { return reinterpret_cast<digit*>(store.data()); }
  const digit* data() const { return reinterpret_cast<const digit*>(store.data()); }
  digit& operator[](size_t i) { return data()[i]; }
  // True when nothing beyond the whole limbs of n digits was written.
  bool guards_intact() const {
    const digit* d = data();
    for (size_t i = 2 * ((n + 1) / 2); i < 2 * store.size(); ++i) {
      if (d[i] != GUARD) return false;
    }
    return true;
  }
};

// Random magnitudes with the shapes that break carry code: runs of zeros and
// of all-ones digits, single bits, top digits of 1 and of 0xffffffff.
class generator {
 public:
  explicit generator(uint64_t seed) : rng_(seed) {}
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  digit any_digit() {
    switch (below(8)) {
      case 0: return 0;
      case 1: return 0xffffffff;
      case 2: return 0x80000000;
      case 3: return 1;
      case 4: return 0x7fffffff;
      default: return digit(rng_());
    }
  }
  // A length in [lo, hi], mostly short.
  size_t length(size_t lo, size_t hi) {
    switch (below(4)) {
      case 0: return lo + below(std::min<size_t>(hi - lo, 8) + 1);
      case 1: return lo + below(std::min<size_t>(hi - lo, 70) + 1);
      default: return lo + below(hi - lo + 1);
    }
  }
  // n digits, the top one non-zero when n > 0.
  buffer magnitude(size_t n) {
    buffer b(n);
    const int style = int(below(4));
    for (size_t i = 0; i < n; ++i) {
      b[i] = style == 0 ? digit(rng_()) : style == 1 ? any_digit() : (below(3) ? 0xffffffff : 0);
    }
    if (n > 0 && b[n - 1] == 0) b[n - 1] = below(2) ? 1 : digit(rng_()) | 1;
    return b;
  }
  bool coin() { return below(2); }

 private:
  std::mt19937_64 rng_;
};

}  // namespace bigtest
