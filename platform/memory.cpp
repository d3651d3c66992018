// Memory: reservation, commitment, decommitment, reset, release, protection
// and query of address ranges, on mmap, mprotect and madvise.
//
// Invariants:
// - Every range this layer maps is recorded in `regions` (keyed by base)
//   with one protection word per 4 KB page: 0 = reserved, otherwise the
//   PAGE_* value it was committed with. The table and the host mappings
//   change together under `regions_mutex`.
// - Reserved pages are PROT_NONE and MAP_NORESERVE; decommitted pages are
//   replaced by fresh reserved ones, so a later commit reads zeros, as a
//   fresh commit does.
// - A range is mapped with MAP_FIXED_NOREPLACE: what is already mapped is
//   never replaced, except inside our own reservations.
// - A commit, decommit or protection change stays inside one region.
// - Ranges we did not make are described from /proc/self/maps, clipped at our
//   own regions (the host may merge adjacent mappings).
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/memory_regions.h"

namespace platform_memory {
namespace {

constexpr uintptr_t kUserSpaceEnd = 0x7ffffffff000;  // first address no query describes

struct Region {
  uintptr_t base = 0;
  size_t size = 0;
  DWORD type = MEM_PRIVATE;  // MEM_PRIVATE (VirtualAlloc) or MEM_MAPPED (a file view)
  DWORD allocation_protect = 0;
  std::vector<uint16_t> pages;  // 0 reserved, else the PAGE_* value
  uintptr_t end() const { return base + size; }
};

std::mutex regions_mutex;
std::map<uintptr_t, Region> regions;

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

struct MapsLine {
  uintptr_t start, end;
  char perms[5];
  bool has_file;
  bool is_module;  // a file of a loaded program or library
};

struct FileId {
  dev_t dev;
  ino_t ino;
};

int note_module(struct dl_phdr_info* info, size_t, void* out) {
  auto* ids = static_cast<std::vector<FileId>*>(out);
  const char* path = info->dlpi_name != nullptr && info->dlpi_name[0] != 0 ? info->dlpi_name : "/proc/self/exe";
  struct stat st;
  if (stat(path, &st) == 0) ids->push_back({st.st_dev, st.st_ino});
  return 0;
}

// Reads /proc/self/maps into lines; false when it cannot be read.
bool read_maps(std::vector<MapsLine>* out) {
  std::vector<FileId> modules;
  dl_iterate_phdr(note_module, &modules);
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return false;
  char line[4096 + 128];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    MapsLine m{};
    unsigned long start, end, offset, inode;
    char perms[8] = {0}, dev[32] = {0};
    int consumed = 0;
    if (std::sscanf(line, "%lx-%lx %7s %lx %31s %lu %n", &start, &end, perms, &offset, dev, &inode,
                    &consumed) < 6)
      continue;
    m.start = start;
    m.end = end;
    std::memcpy(m.perms, perms, 4);
    m.perms[4] = 0;
    const char* path = line + consumed;
    m.has_file = inode != 0 && path[0] == '/';
    unsigned major = 0, minor = 0;
    if (m.has_file && std::sscanf(dev, "%x:%x", &major, &minor) == 2) {
      dev_t d = makedev(major, minor);
      for (const FileId& id : modules) m.is_module |= id.dev == d && id.ino == inode;
    }
    out->push_back(m);
  }
  std::fclose(f);
  return true;
}

DWORD page_from_perms(const char* perms) {
  bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

void describe_region(const Region& r, uintptr_t page, MEMORY_BASIC_INFORMATION* info) {
  size_t i = (page - r.base) / kPageSize;
  uint16_t p = r.pages[i];
  size_t j = i;
  while (j < r.pages.size() && r.pages[j] == p) ++j;
  info->BaseAddress = reinterpret_cast<LPVOID>(page);
  info->AllocationBase = reinterpret_cast<LPVOID>(r.base);
  info->AllocationProtect = r.allocation_protect;
  info->RegionSize = (j - i) * kPageSize;
  info->State = p ? MEM_COMMIT : MEM_RESERVE;
  info->Protect = p;
  info->Type = r.type;
}

// Describes a page outside our regions from the host's map. Caller holds
// regions_mutex (the table must not change between the two reads).
bool describe_foreign(uintptr_t page, MEMORY_BASIC_INFORMATION* info) {
  std::vector<MapsLine> maps;
  if (!read_maps(&maps)) return platform_fail(ERROR_NOACCESS);
  uintptr_t lo = 0, hi = kUserSpaceEnd;
  const MapsLine* hit = nullptr;
  for (const MapsLine& m : maps) {
    if (page >= m.start && page < m.end) {
      hit = &m;
      lo = m.start;
      hi = m.end;
      break;
    }
    if (m.end <= page) lo = std::max(lo, m.end);
    if (m.start > page) hi = std::min(hi, m.start);
  }
  for (const auto& [base, r] : regions) {
    if (r.end() <= page) lo = std::max(lo, r.end());
    if (base > page) hi = std::min(hi, base);
  }
  std::memset(info, 0, sizeof *info);
  info->BaseAddress = reinterpret_cast<LPVOID>(page);
  info->RegionSize = hi - page;
  if (hit == nullptr) {
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
    return TRUE;
  }
  info->AllocationBase = reinterpret_cast<LPVOID>(lo);
  info->State = MEM_COMMIT;
  info->Protect = page_from_perms(hit->perms);
  info->AllocationProtect = info->Protect;
  info->Type = hit->is_module ? MEM_IMAGE : hit->has_file ? MEM_MAPPED : MEM_PRIVATE;
  return TRUE;
}

DWORD foreign_protection(uintptr_t page) {
  std::vector<MapsLine> maps;
  if (read_maps(&maps))
    for (const MapsLine& m : maps)
      if (page >= m.start && page < m.end) return page_from_perms(m.perms);
  return PAGE_NOACCESS;
}

LPVOID reserve(uintptr_t address, size_t size, DWORD type, DWORD protect) {
  uintptr_t base = address ? address & ~(kGranularity - 1) : 0;
  size_t length = address ? page_up(address + size) - base : page_up(size);
  bool commit = type & MEM_COMMIT;
  int prot = commit ? prot_from_page(protect) : PROT_NONE;
  void* p = map_at(base, length, prot, MAP_PRIVATE | MAP_ANONYMOUS | (commit ? 0 : MAP_NORESERVE), -1, 0);
  if (p == nullptr) return nullptr;
  Region r;
  r.base = reinterpret_cast<uintptr_t>(p);
  r.size = length;
  r.allocation_protect = protect;
  r.pages.assign(length / kPageSize, commit ? static_cast<uint16_t>(protect) : 0);
  regions.emplace(r.base, std::move(r));
  return p;
}

}  // namespace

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
  std::lock_guard<std::mutex> lock(regions_mutex);
  Region r;
  r.base = base;
  r.size = page_up(size);
  r.type = MEM_MAPPED;
  r.allocation_protect = protect;
  r.pages.assign(r.size / kPageSize, static_cast<uint16_t>(protect));
  regions[base] = std::move(r);
}

size_t remove_view(uintptr_t base) {
  std::lock_guard<std::mutex> lock(regions_mutex);
  auto it = regions.find(base);
  if (it == regions.end() || it->second.type != MEM_MAPPED) return 0;
  size_t size = it->second.size;
  munmap(reinterpret_cast<void*>(base), size);
  regions.erase(it);
  return size;
}

}  // namespace platform_memory

using namespace platform_memory;

ZYL_PLATFORM_API LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (size == 0 || a + size < a || a + size > kUserSpaceEnd) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(regions_mutex);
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
  if (r->type != MEM_PRIVATE) {
    platform_fail(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  if (mprotect(reinterpret_cast<void*>(start), end - start, prot_from_page(protect)) != 0) {
    platform_fail_errno(errno);
    return nullptr;
  }
  std::fill(r->pages.begin() + (start - r->base) / kPageSize, r->pages.begin() + (end - r->base) / kPageSize,
            static_cast<uint16_t>(protect));
  return reinterpret_cast<LPVOID>(start);
}

ZYL_PLATFORM_API BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  std::lock_guard<std::mutex> lock(regions_mutex);
  if (type == MEM_RELEASE) {
    auto it = regions.find(a);
    if (size != 0 || it == regions.end() || it->second.type != MEM_PRIVATE)
      return platform_fail(it == regions.end() ? ERROR_INVALID_ADDRESS : ERROR_INVALID_PARAMETER);
    munmap(address, it->second.size);
    regions.erase(it);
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
  std::fill(r->pages.begin() + (start - r->base) / kPageSize, r->pages.begin() + (end - r->base) / kPageSize, 0);
  return TRUE;
}

ZYL_PLATFORM_API BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD protect, DWORD* old_protect) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (old_protect == nullptr || !valid_protect(protect) || size == 0 || a + size < a)
    return platform_fail(ERROR_INVALID_PARAMETER);
  uintptr_t start = page_down(a), end = page_up(a + size);
  std::lock_guard<std::mutex> lock(regions_mutex);
  Region* r = find_region(start);
  if (r == nullptr) {
    // Memory we did not map (code, stacks): the host's protection changes.
    DWORD old = foreign_protection(start);
    if (mprotect(reinterpret_cast<void*>(start), end - start, prot_from_page(protect)) != 0)
      return platform_fail(errno == ENOMEM ? ERROR_INVALID_ADDRESS : platform_win32_error_from_errno(errno));
    *old_protect = old;
    return TRUE;
  }
  if (end > r->end()) return platform_fail(ERROR_INVALID_ADDRESS);
  size_t first = (start - r->base) / kPageSize, last = (end - r->base) / kPageSize;
  for (size_t i = first; i < last; ++i)
    if (r->pages[i] == 0) return platform_fail(ERROR_INVALID_ADDRESS);  // not committed
  if (mprotect(reinterpret_cast<void*>(start), end - start, prot_from_page(protect)) != 0)
    return platform_fail_errno(errno);
  *old_protect = r->pages[first];
  std::fill(r->pages.begin() + first, r->pages.begin() + last, static_cast<uint16_t>(protect));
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
  std::lock_guard<std::mutex> lock(regions_mutex);
  if (const Region* r = find_region(page)) {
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
