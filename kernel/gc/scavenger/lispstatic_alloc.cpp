// other_from_static: storage outside the heap for a lispstatic object, new
// or grown, from zylmalloc; the object's header goes at the block's start.
// Registration with the lispstatic table is the collector's.
#include <cstdint>

#include "kernel/startup/zylmalloc.h"

extern "C" uint64_t other_from_static(uint64_t bytes, uint64_t old) {
  uint64_t size = ((bytes + 15) & ~uint64_t{15}) + 16;
  if (size < bytes) return 0;
  return reinterpret_cast<uint64_t>(zylrealloc(reinterpret_cast<void*>(old), size, 1));
}
