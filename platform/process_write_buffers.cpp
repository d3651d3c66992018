// FlushProcessWriteBuffers: the host's membarrier, private expedited where
// the host offers it (registered once), else the global form, which waits
// for every processor to pass a barrier. Without either the process cannot
// keep the ordering its callers rely on, so it ends with a message.
#include "platform/win32_threads.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

long membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

enum class mode { unknown, expedited, global };
std::atomic<mode> chosen{mode::unknown};

mode choose() {
  mode m = chosen.load(std::memory_order_acquire);
  if (m != mode::unknown) return m;
  // Registering twice is harmless, so racing first callers need no lock.
  m = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 ? mode::expedited : mode::global;
  chosen.store(m, std::memory_order_release);
  return m;
}

}  // namespace

void FlushProcessWriteBuffers(void) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (choose() == mode::expedited && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  if (membarrier(MEMBARRIER_CMD_GLOBAL) == 0) return;
  // Without either, a caller could not order its reads after other
  // threads' unfenced stores: corrupted shared state would follow.
  std::fputs("The host offers no process-wide memory barrier\n", stderr);
  std::abort();
}
