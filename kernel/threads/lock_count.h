// Kernel locks held by the calling thread: every level of fast_mutex and
// the commit mutex taken and not yet given back. A throw discards C++
// frames without running destructors, so no kernel lock may be held across
// a call into Lisp: zyl_call_lisp stops with a message unless the count is 0.
//
// Owner thread only (thread-local, initial-exec so that assembly reads it
// in two instructions).
#pragma once
#include <cstdint>

extern "C" {
extern __thread uint64_t zyl_locks_held __attribute__((tls_model("initial-exec")));
// zyl_call_lisp's stop: prints the message and ends the process.
[[noreturn]] void zyl_call_lisp_holding_locks(void);
}

inline void note_lock_taken() { ++zyl_locks_held; }
inline void note_lock_given() {
  if (zyl_locks_held) --zyl_locks_held;
}
