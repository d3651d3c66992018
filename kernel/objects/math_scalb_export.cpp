// The export `scalb`(double x, int n) = x * 2^n. The C library has a `scalb`
// of another signature (double, double), so this symbol is hidden: it stays in
// the kernel's link map, from which the kernel symbol table is made, and out
// of the dynamic symbol table, where it would interpose on every library in
// the process. This file includes no C library header for the same reason.
extern "C" double lisp_scalbn(double x, int n);

extern "C" [[gnu::visibility("hidden")]] double kernel_scalb(double x, int n) __asm__("scalb");

extern "C" double kernel_scalb(double x, int n) { return lisp_scalbn(x, n); }
