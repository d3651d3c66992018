// Helpers the memory tests share: finding a free range to reserve at, and
// querying a region.
#pragma once
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/win32.h"

constexpr SIZE_T kMiB = 1 << 20;

// A free, granule-aligned range of the given size, found by querying.
inline uintptr_t free_range(SIZE_T size) {
  for (uintptr_t a = 0x310000000000; a < 0x400000000000; a += 0x10000000) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<void*>(a), &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_FREE &&
        mbi.RegionSize >= size)
      return a;
  }
  return 0;
}

inline MEMORY_BASIC_INFORMATION query(const void* p) {
  MEMORY_BASIC_INFORMATION mbi;
  EXPECT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);
  return mbi;
}
