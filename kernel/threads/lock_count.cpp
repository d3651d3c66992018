// The per-thread count of kernel locks held (lock_count.h).
#include "kernel/threads/lock_count.h"

#include <cstdio>
#include <cstdlib>

extern "C" {

__thread uint64_t zyl_locks_held __attribute__((tls_model("initial-exec"))) = 0;

void zyl_call_lisp_holding_locks(void) {
  std::fprintf(stderr,
               "A call into Lisp while holding %llu kernel lock(s): a throw would leave them "
               "held.\n",
               static_cast<unsigned long long>(zyl_locks_held));
  std::fflush(stderr);
  std::abort();
}

}  // extern "C"
