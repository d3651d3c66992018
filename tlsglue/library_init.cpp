// Set-up of the glue: libcrypto's initialisation, the kernel's
// lisp_call_address, and the lock table with its locking callback.
//
// Invariants:
// - init_zylssl stores whatever GetProcAddress finds (null included), so a
//   failed set-up leaves every BIO operation answering -1, never a call
//   through null.
// - The lock table only grows: a mutex, once made, stays in its slot for the
//   life of the process, so a repeated init_zylssl never swaps a mutex that
//   another thread holds. The count is published after the mutexes exist.
// - The locking callback ignores lock numbers outside the table; every lock
//   is exclusive (the read and write bits of mode are not looked at).
#include <openssl/crypto.h>

#include <mutex>

#include "platform/win32.h"
#include "tlsglue/glue_state.h"

namespace zylssl {

std::atomic<lisp_call_address_fn> kernel_call_address{nullptr};
std::atomic<int> callback_index{0};

namespace {

// OpenSSL 3 locks itself: one lock, nothing to install.
int openssl3_num_locks() { return 1; }
void openssl3_install(locking_callback_fn) {}

std::mutex hooks_mutex;  // guards hooks; init_zylssl runs rarely
LockingHooks hooks{openssl3_num_locks, openssl3_install};

HANDLE lock_table[kMaxLocks];
std::atomic<int> locks_in_table{0};

}  // namespace

LockingHooks set_locking_hooks(LockingHooks replacement) {
  std::lock_guard<std::mutex> guard(hooks_mutex);
  LockingHooks previous = hooks;
  hooks = replacement;
  return previous;
}

int lock_count() { return locks_in_table.load(std::memory_order_acquire); }

void zylssl_locking_callback(int mode, int lock, const char*, int) {
  if (lock < 0 || lock >= locks_in_table.load(std::memory_order_acquire)) return;
  if (mode & 1)
    WaitForSingleObject(lock_table[lock], INFINITE);
  else
    ReleaseMutex(lock_table[lock]);
}

}  // namespace zylssl

using namespace zylssl;

ZYLSSL_EXPORT int init_zylssl(void* kernel_module, int threaded) {
  if (OPENSSL_init_crypto(0, nullptr) != 1) return 0;
  auto entry = reinterpret_cast<lisp_call_address_fn>(
      GetProcAddress(static_cast<HMODULE>(kernel_module), "lisp_call_address"));
  kernel_call_address.store(entry, std::memory_order_release);
  if (entry == nullptr) return 0;
  if (threaded == 0) return 1;

  std::lock_guard<std::mutex> guard(hooks_mutex);
  int n = hooks.num_locks();
  if (n > kMaxLocks) return 0;
  for (int i = 0; i < n; i++) {
    if (lock_table[i] == nullptr) lock_table[i] = CreateMutexA(nullptr, FALSE, nullptr);
    if (lock_table[i] == nullptr) return 0;
  }
  if (n > locks_in_table.load(std::memory_order_relaxed))
    locks_in_table.store(n, std::memory_order_release);
  hooks.install(zylssl_locking_callback);
  return 1;
}

namespace {
std::atomic<void*> event_log{nullptr};  // kept for Lisp; unused here
}

ZYLSSL_EXPORT void* init_zylssl_mplog(void* log) {
  event_log.store(log, std::memory_order_relaxed);
  return log;
}
