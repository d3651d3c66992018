// The kernel's math library: plain functions over IEEE binary64 and binary32
// values that the Lisp world binds by name. No Lisp objects, no allocation, no
// errors raised; special values come back as IEEE values.
//
// Names and linkage. Every function here has C linkage under its `lisp_`
// name. The export `scalb` takes (double, int), while the C library's
// `scalb` takes (double, double); defining ours as a process-wide symbol
// would interpose it on every other library in the process. So `scalb` is
// defined with hidden visibility (math_scalb_export.cpp): it is in the
// kernel's link map, and so in the kernel symbol table that Lisp searches by
// name, but not in the dynamic symbol table. Native code that binds the
// kernel's `scalb` by a dynamic lookup uses `lisp_scalbn`, the same function.
#pragma once

#include <cstdint>

extern "C" {

// e^x, and e^(x + c) for a correction c small beside the last place of x.
double lisp_exp(double x);
double lisp_exp__D(double x, double c);

// ln x; lisp_log__D stores ln x for a positive finite x as out[0] + out[1],
// out[0] with at most 26 significant bits.
double lisp_log(double x);
void lisp_log__D(double out[2], double x);

// Support routines. lisp_logb gives -1022 for every subnormal, -infinity for
// zeros, |x| for infinities and x for NaNs.
double lisp_logb(double x);
int lisp_finite(double x);
double lisp_drem(double x, double p);
double lisp_scalb(double x, int n);
double lisp_scalbn(double x, int n);

// Inverse hyperbolic functions. acosh of an argument below 1 is 0.
double lisp_acosh(double x);
double lisp_asinh(double x);
double lisp_atanh(double x);
float lisp_acoshf(float x);
float lisp_asinhf(float x);
float lisp_atanhf(float x);

}  // extern "C"
