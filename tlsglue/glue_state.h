// Library-wide state of the TLS glue, shared by its files (hidden: nothing
// here is exported).
//
// Invariants:
// - The kernel's lisp_call_address and the callback index are atomics: BIOs
//   on any thread read them on every operation while init_zylssl or
//   BIO_new_zylsock may replace them. One index serves every BIO; the last
//   one stored wins.
// - The lock table is fed by a hooks record (lock count, installer of the
//   locking callback). OpenSSL 3 locks itself, so its hooks answer one lock
//   and install nothing; tests substitute their own hooks.
#pragma once
#include <openssl/bio.h>

#include <atomic>

#include "tlsglue/zylissl.h"

namespace zylssl {

inline constexpr int kMaxLocks = 100;

// libcrypto's historical locking callback shape; bit 0 of mode is "lock".
using locking_callback_fn = void (*)(int mode, int lock, const char* file, int line);
struct LockingHooks {
  int (*num_locks)();
  void (*install)(locking_callback_fn callback);
};

extern std::atomic<lisp_call_address_fn> kernel_call_address;
extern std::atomic<int> callback_index;

// The hooks init_zylssl uses from now on; returns the previous ones.
LockingHooks set_locking_hooks(LockingHooks hooks);
// Number of mutexes in the lock table (for tests).
int lock_count();
void zylssl_locking_callback(int mode, int lock, const char* file, int line);

// The method record, made once; null when libcrypto could not make it.
const BIO_METHOD* zylsock_method();

}  // namespace zylssl
