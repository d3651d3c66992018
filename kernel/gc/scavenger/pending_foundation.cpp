// Weak stand-ins for the allocator's new-space and area globals
// (pending_foundation.h).
#include "kernel/gc/scavenger/pending_foundation.h"

extern "C" {
__attribute__((weak)) uint64_t GsNewFence = 0;
__attribute__((weak)) uint64_t GsNewTop = 0;
__attribute__((weak)) uint64_t GsNewFenceLV = 0;
__attribute__((weak)) uint64_t GsNewTopLV = 0;
}
