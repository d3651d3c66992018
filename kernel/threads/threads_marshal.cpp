// The registry's part of an image's kernel data: the two list heads and the
// dummy thread block, 8 bytes each, in this order. The records themselves
// travel with the kernel allocator's heap; the rebuild after a restore
// (initialize_thread_registry) makes them fit for this run.
#include "kernel/threads/thread_registry.h"

extern "C" {
void marsh(void* stream, void* address, uint64_t length) __attribute__((weak));

void threads_v_marsh(void* stream) {
  if (!marsh) return;
  marsh(stream, &threadctl_available, 8);
  marsh(stream, &threadctl_active, 8);
  marsh(stream, &dummy_thread, 8);
}
}
