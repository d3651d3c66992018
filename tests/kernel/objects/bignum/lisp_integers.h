// Lisp integers of the test world beside GMP: building a fixnum or a bignum
// object from an mpz, reading one back, and the normal-form check every
// result must pass (a bignum only outside the fixnum range, no zero top
// digit, inside the world's heap or new space).
#pragma once
#include <gmp.h>
#include <gtest/gtest.h>

#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/objects/bignum_objects.h"
#include "tests/kernel/objects/bignum/gmp_digits.h"
#include "tools/testworld/alloc_world.h"

namespace bigtest {

// The allocation world: real new space under the kernel's allocator. Objects
// the tests build lie in the world's own heap, which the collector scans but
// never moves; results lie in new space and are checked as soon as they
// return.
inline tw::World& W() { return tw::AllocWorld::get().world(); }

inline lisp_obj make_integer(mpz_srcptr z) {
  if (mpz_fits_slong_p(z) && lisp::fits_fixnum(mpz_get_si(z))) return lisp::make_fixnum(mpz_get_si(z));
  std::vector<digit> d = digits_of(z);
  uint64_t* s = W().allocate(8 + 4 * d.size());
  const lisp_obj b = lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
  bignum::set_header(b, sgn(z) < 0, d.size());
  std::copy(d.begin(), d.end(), bignum::digits(b));
  return b;
}

inline lisp_obj make_integer(int64_t v) {
  mpz z;
  mpz_set_si(z, v);
  return make_integer(z);
}

inline void read_integer(mpz_ptr z, lisp_obj x) {
  if (lisp::fixnump(x)) {
    mpz_set_si(z, lisp::fixnum_value(x));
    return;
  }
  to_mpz(z, bignum::digits(x), bignum::count(x), bignum::negative(x));
}

// Empty when x is an integer in normal form inside the heap, else why not.
inline std::string normal_form_fault(lisp_obj x) {
  if (lisp::fixnump(x)) return "";
  if (!bignum::bignump(x)) return "neither a fixnum nor a bignum";
  const uint64_t s = lisp::object_start(x);
  const size_t n = bignum::count(x);
  const bool in_world = s >= W().heap_begin() && s + 8 + 4 * n <= W().heap_end();
  // The allocation half, which flips at each collection.
  const bool in_new = s >= GsNewAllocationArea[0] && s + 8 + 4 * n <= GsNewAllocationArea[1];
  if (!in_world && !in_new) return "outside the heap";
  if (n == 0 || bignum::digits(x)[n - 1] == 0) return "zero top digit";
  if (n <= 2) {
    mpz z;
    read_integer(z, x);
    if (mpz_fits_slong_p(z) && lisp::fits_fixnum(mpz_get_si(z))) return "a fixnum's value";
  }
  return "";
}

// x holds exactly `want`, in normal form.
inline testing::AssertionResult holds(lisp_obj x, mpz_srcptr want) {
  const std::string fault = normal_form_fault(x);
  if (!fault.empty()) return testing::AssertionFailure() << fault;
  mpz got;
  read_integer(got, x);
  if (mpz_cmp(got, want) != 0) {
    char* a = mpz_get_str(nullptr, 16, got);
    char* b = mpz_get_str(nullptr, 16, want);
    testing::AssertionResult r = testing::AssertionFailure() << "got " << a << " want " << b;
    free(a);
    free(b);
    return r;
  }
  return testing::AssertionSuccess();
}

}  // namespace bigtest
