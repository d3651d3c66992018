// The host's map of the process (/proc/self/maps), cached for queries of
// memory this layer did not map (internal to platform/, used by memory.cpp
// under its table lock).
//
// Invariants:
// - The cache is a sorted array of mappings on pages of its own (no C heap).
//   It is read whole when invalidated (by any change of ours to the address
//   space) and whenever a lookup finds its address in no cached mapping, so an
//   address the host mapped since the last read is always seen.
// - A file mapping is an image when some executable mapping shares its file:
//   the program and its libraries each map their text so.
#pragma once
#include <cstdint>

#include "platform/win32_memory.h"

namespace platform_memory {

struct ForeignHit {
  bool mapped = false;
  uintptr_t lo = 0, hi = 0;  // the mapping, or the free gap around the address
  DWORD protect = PAGE_NOACCESS;
  DWORD type = 0;  // MEM_IMAGE, MEM_MAPPED or MEM_PRIVATE when mapped
};

// Describes address from the cache, re-reading the host's map first when the
// address is in no cached mapping; false when the map cannot be read.
bool foreign_lookup(uintptr_t address, uintptr_t user_end, ForeignHit* out);
// Our own change to the address space: the next lookup re-reads.
void foreign_invalidate();
// Reads of the host's map so far (for tests of the cache).
uint64_t foreign_reads();

}  // namespace platform_memory
