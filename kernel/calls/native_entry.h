// The native-callable entry as C++ sees it: zyl_call_lisp runs a Lisp
// function on the current thread under the entry protocol (native_entry.S):
// callee-saved registers kept, nil from globs, the thread block from the
// thread-local pointer, the heap taken if the thread had released it and
// given back afterwards, the newest c_call_record's reentry word set for the
// length of the call.
//
// Preconditions: the thread has a thread block and a c_call_record chain
// (its clink neither 0 nor -1) whose newest record brackets the caller's
// native frames; otherwise the call still runs but the stack cannot be walked.
// May call Lisp: every unrooted lisp_obj held by the caller is dead after it.
#pragma once
#include <cstdint>

#include "lisp_object.h"

// What the Lisp code left in the result registers.
struct lisp_call_result {
  uint64_t carry;      // 1: several values (count in rax), 0: one value in rcx
  uint64_t rax;        // count x 8 when carry is set
  uint64_t values[4];  // rcx, rdx, r8, r9
};

// function: a symbol (its function is called with rbp = the symbol) or any
// object funcall_check accepts. Returns the first value (rcx); 0 when the
// thread has no thread block. result may be null.
extern "C" uint64_t zyl_call_lisp(lisp_obj function, uint64_t nargs, const lisp_obj* args,
                                  lisp_call_result* result);

// As zyl_call_lisp, calling code directly with r14 = function and rax = the
// count (the code proper of a foreign-callable function).
extern "C" uint64_t zyl_call_lisp_at(lisp_obj function, uint64_t nargs, const lisp_obj* args,
                                     lisp_call_result* result, uint64_t code);
// As zyl_call_lisp_at, with xmm0-3 loaded from xmm[0..3] for the call and
// the callee's xmm0 stored back to xmm[0].
extern "C" uint64_t zyl_call_lisp_machine(lisp_obj function, uint64_t nargs, const lisp_obj* args,
                                          lisp_call_result* result, uint64_t code, double* xmm);
