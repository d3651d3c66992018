// Counting semaphores for native helpers that have no Lisp thread block (the
// global collector's workers): unnamed, initial count 0, maximum 0xffffff.
// Calling context: any thread; never from a signal handler.
#pragma once
#include <cstdint>

extern "C" {
uint64_t host_allocate_os_semaphore(void);  // a handle, or 0 when none could be made
void host_semaphore_post(uint64_t semaphore);
void host_semaphore_wait(uint64_t semaphore);
}
