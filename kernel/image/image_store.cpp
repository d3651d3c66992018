// The page-file image store (image_store.h).
//
// Invariants:
// - Every view starts at a multiple of the allocation granularity and
//   covers at most 1 GB; each is unmapped before the next is made, so a
//   store of any size costs at most 1 GB of address space at a time.
// - Nothing past the mapping's end is ever touched: the size is checked
//   before any view is made.
#include "kernel/image/image_store.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/win32_memory.h"

namespace image {
namespace {

constexpr uint64_t kMaxView = 0x40000000;

uint64_t granularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

bool fits(HANDLE mapping, uint64_t position, uint64_t n) {
  uint64_t size = platform_mapping_size(mapping);
  return position <= size && n <= size - position;
}

// Moves n bytes between memory and the mapping at position, a view at a time.
template <typename Copy>
bool through_views(HANDLE mapping, DWORD access, uint64_t position, uint64_t n, Copy copy) {
  if (!fits(mapping, position, n)) return false;
  uint64_t mask = granularity() - 1;
  uint64_t done = 0;
  while (done < n) {
    uint64_t at = position + done;
    uint64_t start = at & ~mask;
    uint64_t skip = at - start;
    uint64_t want = n - done;
    uint64_t view_size = (want + skip + mask) & ~mask;
    if (view_size > kMaxView) view_size = kMaxView;
    uint64_t size = platform_mapping_size(mapping);
    if (view_size > size - start) view_size = size - start;
    auto* view = static_cast<uint8_t*>(
        MapViewOfFile(mapping, access, DWORD(start >> 32), DWORD(start & 0xffffffffu), view_size));
    if (view == nullptr) return false;
    uint64_t take = view_size - skip < want ? view_size - skip : want;
    copy(view + skip, done, take);
    UnmapViewOfFile(view);
    done += take;
  }
  return true;
}

}  // namespace

void fill_virtual_image_mapname(char* out, unsigned size) {
  // Milliseconds since the kernel's epoch, 2032-01-01.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long ms = (static_cast<long long>(ts.tv_sec) - 1956528000LL) * 1000 + ts.tv_nsec / 1000000;
  std::snprintf(out, size, "ZYLMAP.%lld.%lld", static_cast<long long>(::getpid()), ms);
}

bool write_imagestore(HANDLE mapping, uint64_t position, const void* source, uint64_t n) {
  auto* from = static_cast<const uint8_t*>(source);
  return through_views(mapping, FILE_MAP_WRITE, position, n,
                       [&](uint8_t* view, uint64_t done, uint64_t take) { std::memcpy(view, from + done, take); });
}

bool read_imagestore(HANDLE mapping, uint64_t position, void* destination, uint64_t n) {
  auto* to = static_cast<uint8_t*>(destination);
  return through_views(mapping, FILE_MAP_READ, position, n,
                       [&](uint8_t* view, uint64_t done, uint64_t take) { std::memcpy(to + done, view, take); });
}

}  // namespace image
