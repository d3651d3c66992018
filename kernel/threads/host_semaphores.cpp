// Counting semaphores for native helpers (host_semaphores.h), on the
// platform's semaphores.
#include "kernel/threads/host_semaphores.h"

#include "platform/win32.h"

extern "C" {

uint64_t host_allocate_os_semaphore(void) {
  return reinterpret_cast<uint64_t>(CreateSemaphoreA(nullptr, 0, 0xffffff, nullptr));
}

void host_semaphore_post(uint64_t s) { ReleaseSemaphore(reinterpret_cast<HANDLE>(s), 1, nullptr); }

void host_semaphore_wait(uint64_t s) { WaitForSingleObject(reinterpret_cast<HANDLE>(s), INFINITE); }
}
