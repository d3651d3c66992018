// Memory: reservation, commitment, decommitment, reset, release, protection
// and query of address ranges, on mmap, mprotect and madvise.
//
// Invariants:
// - Every range this layer maps is recorded in `regions` (keyed by base).
//   A region's pages are described by runs: maximal ranges of pages in one
//   state (0 = reserved, otherwise the PAGE_* value they were committed
//   with), keyed by start, covering the region without gap or overlap, and
//   split and merged as commits, decommits and protection changes land. So a
//   query or change costs O(log runs), whatever the region's size.
// - The table and the host mappings change together under `regions_mutex`,
//   a SuspendGuard region: a thread is never suspended while it holds it.
//   Table nodes come from a node pool on mapped pages, never the C heap, so
//   a suspender may use this file while the thread it stopped is in malloc.
// - Reserved pages are PROT_NONE and MAP_NORESERVE; decommitted pages are
//   replaced by fresh reserved ones, so a later commit reads zeros, as a
//   fresh commit does.
// - A range is mapped with MAP_FIXED_NOREPLACE: what is already mapped is
//   never replaced, except inside our own reservations.
// - A commit, decommit or protection change stays inside one region.
// - Ranges we did not make are described from the cached host map
//   (foreign_maps.h), clipped at our own regions (the host may merge
//   adjacent mappings); each change of ours invalidates that cache.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/foreign_maps.h"
#include "platform/memory_regions.h"
#include "platform/node_pool.h"
#include "platform/objects.h"

namespace platform_memory {
namespace {

constexpr uintptr_t kUserSpaceEnd = 0x7ffffffff000;  // first address no query describes

platform::NodePool table_nodes;  // under regions_mutex

template <typename K, typename V>
using PoolMap = std::map<K, V, std::less<K>, platform::PoolAllocator<std::pair<const K, V>, &table_nodes>>;

struct Run {
  uintptr_t end;
  DWORD protect;  // 0 reserved, else the PAGE_* value
};
using Runs = PoolMap<uintptr_t, Run>;

struct Region {
  uintptr_t base = 0;
  size_t size = 0;
  DWORD type = MEM_PRIVATE;  // MEM_PRIVATE (VirtualAlloc) or MEM_MAPPED (a file view)
  bool placeholder = false;  // reserved only to be replaced whole
  DWORD allocation_protect = 0;
  Runs runs;
  uintptr_t end() const { return base + size; }
};

platform::GuardedMutex regions_mutex;
using Guard = std::lock_guard<platform::GuardedMutex>;
PoolMap<uintptr_t, Region> regions;

uintptr_t page_down(uintptr_t a) { return a & ~(kPageSize - 1); }
uintptr_t page_up(uintptr_t a) { return (a + kPageSize - 1) & ~(kPageSize - 1); }

// The region holding address, or nullptr. Caller holds regions_mutex.
Region* find_region(uintptr_t address) {
  auto it = regions.upper_bound(address);
  if (it == regions.begin()) return nullptr;
  --it;
  return address < it->second.end() ? &it->second : nullptr;
}

// Checks that [start, end) lies in one region; sets ERROR_INVALID_ADDRESS otherwise.
Region* find_span(uintptr_t start, uintptr_t end) {
  Region* r = find_region(start);
  if (r == nullptr || end > r->end() || end <= start) {
    platform_fail(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  return r;
}

bool valid_protect(DWORD protect) { return prot_from_page(protect) >= 0; }

// The run holding address (inside r).
Runs::iterator run_at(Region& r, uintptr_t address) { return std::prev(r.runs.upper_bound(address)); }

// Makes a run begin at address (inside r or at its end).
void split_at(Region& r, uintptr_t address) {
  if (address >= r.end()) return;
  auto it = run_at(r, address);
  if (it->first == address) return;
  Run tail = it->second;
  it->second.end = address;
  r.runs.emplace_hint(std::next(it), address, tail);
}

// Gives [start, end) one state, merging with equal neighbours.
void set_runs(Region& r, uintptr_t start, uintptr_t end, DWORD protect) {
  split_at(r, start);
  split_at(r, end);
  auto first = r.runs.find(start);
  auto last = r.runs.lower_bound(end);
  r.runs.erase(std::next(first), last);
  first->second = Run{end, protect};
  auto next = std::next(first);
  if (next != r.runs.end() && next->second.protect == protect) {
    first->second.end = next->second.end;
    r.runs.erase(next);
  }
  if (first != r.runs.begin()) {
    auto prev = std::prev(first);
    if (prev->second.protect == protect) {
      prev->second.end = first->second.end;
      r.runs.erase(first);
    }
  }
}

bool all_committed(Region& r, uintptr_t start, uintptr_t end) {
  for (auto it = run_at(r, start); it != r.runs.end() && it->first < end; ++it)
    if (it->second.protect == 0) return false;
  return true;
}

Region& add_region(uintptr_t base, size_t size, DWORD type, DWORD allocation_protect, DWORD protect) {
  auto [it, fresh] = regions.try_emplace(base);
  Region& r = it->second;
  r.base = base;
  r.size = size;
  r.type = type;
  r.placeholder = false;
  r.allocation_protect = allocation_protect;
  r.runs.clear();
  r.runs.emplace(base, Run{base + size, protect});
  platform_memory::foreign_invalidate();
  return r;
}

void describe_region(Region& r, uintptr_t page, MEMORY_BASIC_INFORMATION* info) {
  const Run& run = run_at(r, page)->second;
  info->BaseAddress = reinterpret_cast<LPVOID>(page);
  info->AllocationBase = reinterpret_cast<LPVOID>(r.base);
  info->AllocationProtect = r.allocation_protect;
  info->RegionSize = run.end - page;
  info->State = run.protect ? MEM_COMMIT : MEM_RESERVE;
  info->Protect = run.protect;
  info->Type = r.type;
}

// Describes a page outside our regions from the host's map, clipped at our
// regions. Caller holds regions_mutex.
bool describe_foreign(uintptr_t page, MEMORY_BASIC_INFORMATION* info) {
  ForeignHit hit;
  if (!foreign_lookup(page, kUserSpaceEnd, &hit)) return platform_fail(ERROR_NOACCESS);
  uintptr_t lo = hit.lo, hi = hit.hi;
  auto above = regions.upper_bound(page);
  if (above != regions.end()) hi = std::min(hi, above->first);
  if (above != regions.begin()) lo = std::max(lo, std::prev(above)->second.end());
  std::memset(info, 0, sizeof *info);
  info->BaseAddress = reinterpret_cast<LPVOID>(page);
  info->RegionSize = hi - page;
  if (!hit.mapped) {
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
    return TRUE;
  }
  info->AllocationBase = reinterpret_cast<LPVOID>(lo);
  info->State = MEM_COMMIT;
  info->Protect = hit.protect;
  info->AllocationProtect = hit.protect;
  info->Type = hit.type;
  return TRUE;
}

DWORD foreign_protection(uintptr_t page) {
  ForeignHit hit;
  return foreign_lookup(page, kUserSpaceEnd, &hit) && hit.mapped ? hit.protect : PAGE_NOACCESS;
}

LPVOID reserve(uintptr_t address, size_t size, DWORD type, DWORD protect) {
  uintptr_t base = address ? address & ~(kGranularity - 1) : 0;
  size_t length = address ? page_up(address + size) - base : page_up(size);
  bool commit = type & MEM_COMMIT;
  int prot = commit ? prot_from_page(protect) : PROT_NONE;
  void* p = map_at(base, length, prot, MAP_PRIVATE | MAP_ANONYMOUS | (commit ? 0 : MAP_NORESERVE), -1, 0);
  if (p == nullptr) return nullptr;
  add_region(reinterpret_cast<uintptr_t>(p), length, MEM_PRIVATE, protect, commit ? protect : 0);
  return p;
}

// The placeholder region starting exactly at base, or nullptr.
Region* placeholder_at(uintptr_t base) {
  auto it = regions.find(base);
  return it != regions.end() && it->second.placeholder ? &it->second : nullptr;
}

// Splits the placeholder holding [start, end) so that the range is one of
// its own.
BOOL split_placeholder(uintptr_t start, uintptr_t end) {
  Region* r = find_region(start);
  if (r == nullptr || !r->placeholder || end > r->end() || end <= start || start % kGranularity != 0 ||
      end % kGranularity != 0)
    return platform_fail(ERROR_INVALID_ADDRESS);
  uintptr_t base = r->base, top = r->end();
  DWORD protect = r->allocation_protect;
  regions.erase(base);
  for (auto [lo, hi] : {std::pair{base, start}, std::pair{start, end}, std::pair{end, top}})
    if (lo < hi) add_region(lo, hi - lo, MEM_PRIVATE, protect, 0).placeholder = true;
  return TRUE;
}

}  // namespace

bool take_placeholder(uintptr_t base, size_t size) {
  Guard lock(regions_mutex);
  Region* r = placeholder_at(base);
  if (r == nullptr || r->size != page_up(size)) return platform_fail(ERROR_INVALID_ADDRESS);
  regions.erase(base);
  foreign_invalidate();
  return true;
}

void host_mapping_changed() {
  Guard lock(regions_mutex);
  foreign_invalidate();
}

void restore_placeholder(uintptr_t base, size_t size) {
  Guard lock(regions_mutex);
  mmap(reinterpret_cast<void*>(base), page_up(size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
       -1, 0);
  add_region(base, page_up(size), MEM_PRIVATE, PAGE_NOACCESS, 0).placeholder = true;
}

int prot_from_page(DWORD protect) {
  switch (protect & ~PAGE_NOCACHE) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return -1;
  }
}

void* map_at(uintptr_t address, size_t size, int prot, int flags, int fd, off_t offset) {
  if (address != 0) {
    void* p = mmap(reinterpret_cast<void*>(address), size, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
    if (p == MAP_FAILED) {
      platform_fail(errno == EEXIST ? ERROR_INVALID_ADDRESS : platform_win32_error_from_errno(errno));
      return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(p) != address) {  // a host that ignores the flag
      munmap(p, size);
      platform_fail(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    return p;
  }
  // Anywhere: over-reserve by one granule, then trim to a granule boundary.
  size_t padded = size + kGranularity;
  void* p = mmap(nullptr, padded, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    platform_fail_errno(errno);
    return nullptr;
  }
  uintptr_t raw = reinterpret_cast<uintptr_t>(p);
  uintptr_t base = (raw + kGranularity - 1) & ~(kGranularity - 1);
  if (base > raw) munmap(p, base - raw);
  if (raw + padded > base + size) munmap(reinterpret_cast<void*>(base + size), raw + padded - base - size);
  void* q = mmap(reinterpret_cast<void*>(base), size, prot, flags | MAP_FIXED, fd, offset);
  if (q == MAP_FAILED) {
    int err = errno;
    munmap(reinterpret_cast<void*>(base), size);
    platform_fail_errno(err);
    return nullptr;
  }
  return q;
}

void add_view(uintptr_t base, size_t size, DWORD protect) {
  Guard lock(regions_mutex);
  add_region(base, page_up(size), MEM_MAPPED, protect, protect);
}

size_t remove_view(uintptr_t base) {
  Guard lock(regions_mutex);
  auto it = regions.find(base);
  if (it == regions.end() || it->second.type != MEM_MAPPED) return 0;
  size_t size = it->second.size;
  munmap(reinterpret_cast<void*>(base), size);
  regions.erase(it);
  foreign_invalidate();
  return size;
}

size_t view_size(uintptr_t base) {
  Guard lock(regions_mutex);
  auto it = regions.find(base);
  return it == regions.end() || it->second.type != MEM_MAPPED ? 0 : it->second.size;
}

}  // namespace platform_memory

using namespace platform_memory;

ZYL_PLATFORM_API LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (size == 0 || a + size < a || a + size > kUserSpaceEnd) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Guard lock(regions_mutex);
  if (type == MEM_RESET) {
    // Only whole pages inside the range; their contents may be dropped.
    uintptr_t start = page_up(a), end = page_down(a + size);
    Region* r = find_span(page_down(a), page_up(a + size));
    if (r == nullptr) return nullptr;
    if (start < end && r->type == MEM_PRIVATE) madvise(reinterpret_cast<void*>(start), end - start, MADV_FREE);
    return address;
  }
  if (!valid_protect(protect) || (type & ~(MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN)) != 0 ||
      (type & (MEM_RESERVE | MEM_COMMIT)) == 0) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((type & MEM_RESERVE) || a == 0) return reserve(a, size, type, protect);
  // Commit inside an existing reservation.
  uintptr_t start = page_down(a), end = page_up(a + size);
  Region* r = find_span(start, end);
  if (r == nullptr) return nullptr;
  if (r->type != MEM_PRIVATE || r->placeholder) {
    platform_fail(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  if (mprotect(reinterpret_cast<void*>(start), end - start, prot_from_page(protect)) != 0) {
    platform_fail_errno(errno);
    return nullptr;
  }
  set_runs(*r, start, end, protect);
  return reinterpret_cast<LPVOID>(start);
}

ZYL_PLATFORM_API LPVOID VirtualAlloc2(HANDLE, LPVOID address, SIZE_T size, DWORD type, DWORD protect, void*,
                                      DWORD) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (type == (MEM_RESERVE | MEM_RESERVE_PLACEHOLDER)) {
    if (protect != PAGE_NOACCESS || size == 0 || a % kGranularity != 0 || size % kGranularity != 0 ||
        a + size < a || a + size > kUserSpaceEnd) {
      platform_fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    Guard lock(regions_mutex);
    LPVOID p = reserve(a, size, MEM_RESERVE, PAGE_NOACCESS);
    if (p != nullptr) regions.find(reinterpret_cast<uintptr_t>(p))->second.placeholder = true;
    return p;
  }
  if (type & MEM_REPLACE_PLACEHOLDER) {
    bool commit = type & MEM_COMMIT;
    if ((type & ~(MEM_REPLACE_PLACEHOLDER | MEM_RESERVE | MEM_COMMIT)) != 0 || !(type & MEM_RESERVE) ||
        !valid_protect(protect)) {
      platform_fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    Guard lock(regions_mutex);
    Region* r = placeholder_at(a);
    if (r == nullptr || r->size != page_up(size)) {
      platform_fail(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    if (commit && mprotect(address, r->size, prot_from_page(protect)) != 0) {
      platform_fail_errno(errno);
      return nullptr;
    }
    add_region(a, r->size, MEM_PRIVATE, protect, commit ? protect : 0);
    return address;
  }
  return VirtualAlloc(address, size, type, protect);
}

ZYL_PLATFORM_API BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  Guard lock(regions_mutex);
  if (type == (MEM_RELEASE | MEM_PRESERVE_PLACEHOLDER)) return split_placeholder(a, a + size);
  if (type == MEM_RELEASE) {
    auto it = regions.find(a);
    if (size != 0 || it == regions.end() || it->second.type != MEM_PRIVATE)
      return platform_fail(it == regions.end() ? ERROR_INVALID_ADDRESS : ERROR_INVALID_PARAMETER);
    munmap(address, it->second.size);
    regions.erase(it);
    foreign_invalidate();
    return TRUE;
  }
  if (type != MEM_DECOMMIT) return platform_fail(ERROR_INVALID_PARAMETER);
  Region* r = find_region(a);
  if (r == nullptr || r->type != MEM_PRIVATE) return platform_fail(ERROR_INVALID_ADDRESS);
  uintptr_t start = page_down(a);
  uintptr_t end = size == 0 ? r->end() : page_up(a + size);
  if (end > r->end() || end < start) return platform_fail(ERROR_INVALID_ADDRESS);
  if (end == start) return TRUE;
  // Fresh reserved pages in place of the old ones: the memory goes back.
  void* p = mmap(reinterpret_cast<void*>(start), end - start, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) return platform_fail_errno(errno);
  set_runs(*r, start, end, 0);
  return TRUE;
}

ZYL_PLATFORM_API BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD protect, DWORD* old_protect) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (old_protect == nullptr || !valid_protect(protect) || size == 0 || a + size < a)
    return platform_fail(ERROR_INVALID_PARAMETER);
  uintptr_t start = page_down(a), end = page_up(a + size);
  Guard lock(regions_mutex);
  Region* r = find_region(start);
  if (r == nullptr) {
    // Memory we did not map (code, stacks): the host's protection changes.
    DWORD old = foreign_protection(start);
    if (mprotect(reinterpret_cast<void*>(start), end - start, prot_from_page(protect)) != 0)
      return platform_fail(errno == ENOMEM ? ERROR_INVALID_ADDRESS : platform_win32_error_from_errno(errno));
    foreign_invalidate();
    *old_protect = old;
    return TRUE;
  }
  if (end > r->end()) return platform_fail(ERROR_INVALID_ADDRESS);
  if (!all_committed(*r, start, end)) return platform_fail(ERROR_INVALID_ADDRESS);
  if (mprotect(reinterpret_cast<void*>(start), end - start, prot_from_page(protect)) != 0)
    return platform_fail_errno(errno);
  *old_protect = run_at(*r, start)->second.protect;
  set_runs(*r, start, end, protect);
  return TRUE;
}

ZYL_PLATFORM_API SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) {
  uintptr_t page = page_down(reinterpret_cast<uintptr_t>(address));
  if (info == nullptr || length < sizeof *info) {
    platform_fail(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (page >= kUserSpaceEnd) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Guard lock(regions_mutex);
  if (Region* r = find_region(page)) {
    describe_region(*r, page, info);
    return sizeof *info;
  }
  return describe_foreign(page, info) ? sizeof *info : 0;
}

ZYL_PLATFORM_API void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = kPageSize;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(kGranularity);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kUserSpaceEnd - 1);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1;
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= 64 ? ~ULONG_PTR{0}
                                                                  : (ULONG_PTR{1} << info->dwNumberOfProcessors) - 1;
  info->dwProcessorType = PROCESSOR_AMD_X8664;
  info->dwAllocationGranularity = kGranularity;
  info->wProcessorLevel = 6;
}
