// Reservation of the two heaps at start-up.
//
// Invariants kept here:
// - Each heap is one reservation [start, reserved_end) aligned to ChunkSize;
//   nothing is committed at set-up (start = brk = committed_end).
// - The zylmalloc heap lies above the Lisp heap. It is reserved first; a Lisp
//   heap that cannot have its preferred range is searched for below the
//   zylmalloc heap, because on this host a reservation "anywhere" lands near
//   the top of the address space, above any zylmalloc heap.
// - A heap that can only get part of its preferred range keeps the part it got
//   (scaled back, reserved_end < desired_end) and grows in place later.
// Called during single-threaded start-up only.
#include <cinttypes>
#include <cstdio>

#include "kernel/startup/heaps.h"
#include "kernel/startup/host_entries.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/startup/pending_entries.h"
#include "kernel/startup/startup_messages.h"
#include "platform/win32_memory.h"

extern "C" {
heap_descriptor lisp_heap;
heap_descriptor zylmalloc_heap;
uint64_t ChunkSize = 0x10000;
int GsSbrkFailCode;
uint64_t maxheapsize;
}

namespace {

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }
uint64_t round_down(uint64_t value, uint64_t unit) { return value / unit * unit; }

void describe(heap_descriptor* heap, uint64_t address, uint64_t desired, uint64_t actual) {
  heap->start = address;
  heap->brk = address;
  heap->committed_end = address;
  heap->desired_end = address + desired;
  heap->reserved_end = address + actual;
  heap->spare = 0;
}

void release(uint64_t address) {
  VirtualFree(reinterpret_cast<void*>(address), 0, MEM_RELEASE);
}

// The highest ChunkSize-aligned address a, with a + size <= ceiling, such that
// [a, a + size) lies in one free region; 0 when there is none.
uint64_t find_free_range_below(uint64_t ceiling, uint64_t size) {
  uint64_t best = 0;
  uint64_t address = ChunkSize;
  MEMORY_BASIC_INFORMATION info;
  while (address < ceiling &&
         VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == sizeof info) {
    uint64_t base = reinterpret_cast<uint64_t>(info.BaseAddress);
    uint64_t end = base + info.RegionSize;
    if (end <= address) break;  // the walk stopped advancing
    if (info.State == MEM_FREE) {
      uint64_t top = round_down(end < ceiling ? end : ceiling, ChunkSize);
      uint64_t low = round_up(base, ChunkSize);
      if (top >= size && top - size >= low && top - size > best) best = top - size;
    }
    address = end;
  }
  return best;
}

}  // namespace

extern "C" uint64_t virtual_alloc(uint64_t address, uint64_t size, int kind) {
  DWORD type;
  switch (kind) {
    case va_reserve:
    case va_reserve_too:
      type = MEM_RESERVE;
      break;
    case va_commit:
      type = MEM_COMMIT;
      break;
    case va_reserve_commit:
      type = MEM_RESERVE | MEM_COMMIT;
      break;
    default:
      return va_failed;
  }
  DWORD protect = type == MEM_RESERVE ? PAGE_NOACCESS : PAGE_EXECUTE_READWRITE;
  void* got = VirtualAlloc(reinterpret_cast<void*>(address), size, type, protect);
  return got ? reinterpret_cast<uint64_t>(got) : va_failed;
}

extern "C" int ok_to_map(uint64_t start, uint64_t end) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<void*>(start), &info, sizeof info) != sizeof info) return 0;
  if (info.State != MEM_FREE) return 0;
  uint64_t region_end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
  return end <= region_end;
}

extern "C" uint64_t scale_reserve(uint64_t address, uint64_t size) {
  constexpr uint64_t step = 0x100000;
  // Sizes size - 1 MB, size - 2 MB, ... while larger than one chunk; a
  // missing size of 1 MB or less gives nothing.
  for (uint64_t cut = step; cut < size && size - cut > ChunkSize; cut += step) {
    uint64_t trial = size - cut;
    if (!ok_to_map(address, address + trial)) continue;
    if (virtual_alloc(address, trial, va_reserve) == address) return trial;
  }
  return 0;
}

extern "C" uint64_t setup_heap(heap_descriptor* heap, uint64_t start, uint64_t size,
                               uint64_t minimum) {
  start = round_down(start, ChunkSize);
  size = round_up(size, ChunkSize);
  if (start == 0 || ok_to_map(start, start + size)) {
    uint64_t got = virtual_alloc(start, size, va_reserve);
    if (got != va_failed) {
      if (start == 0) {
        uint64_t aligned = round_up(got, ChunkSize);
        if (aligned != got) size -= ChunkSize;
        got = aligned;
      }
      describe(heap, got, size, size);
      return got;
    }
  }
  if (start == 0) return 0;
  minimum = round_up(minimum, ChunkSize);
  if (minimum >= size) return 0;
  if (!ok_to_map(start, start + minimum)) return 0;
  if (virtual_alloc(start, minimum, va_reserve) != start) return 0;
  describe(heap, start, size, minimum);
  uint64_t more = scale_reserve(heap->reserved_end, size - minimum);
  if (more != 0) {
    // One reservation, so that the heap can later be committed and released
    // as one piece.
    release(heap->reserved_end);
    release(start);
    if (virtual_alloc(start, minimum + more, va_reserve) != start) {
      *heap = heap_descriptor{};
      return 0;
    }
    heap->reserved_end += more;
  }
  return start;
}

extern "C" int try_setup_heap(const char* name, heap_descriptor* heap, uint64_t start,
                              uint64_t size, uint64_t minimum) {
  size = round_up(size, ChunkSize);
  if (minimum == 0) minimum = size;
  start = round_up(start, ChunkSize);
  if (setup_heap(heap, start, size, minimum) != 0) return 1;
  uint64_t got;
  if (heap == &lisp_heap && zylmalloc_heap.start != 0) {
    // Keep the ordering: search below the zylmalloc heap.
    uint64_t place = find_free_range_below(zylmalloc_heap.start, size);
    got = place ? setup_heap(heap, place, size, minimum) : 0;
  } else {
    got = setup_heap(heap, 0, size + ChunkSize, minimum + ChunkSize);
  }
  if (got != 0) {
    zylfprintf(stderr, "Unable to reserve 0x%" PRIx64 " for the %s heap,\n using 0x%" PRIx64
               " instead\n", start, name, got);
    return 1;
  }
  zylfprintf(stderr, "Unable to reserve at least %" PRIu64 " (0x%" PRIx64
             ") bytes of memory for the %s heap\n", minimum, minimum, name);
  return 0;
}

extern "C" int setup_heaps(uint64_t lisp_start, uint64_t lisp_size, uint64_t zylmalloc_start,
                           uint64_t zylmalloc_size, uint64_t minimum_lisp_size, int use_pll) {
  int64_t pagesize = GsWorstCasePagesize();
  if (pagesize < 0) {
    zylfprintf(stderr, "Unable to determine system page size for heap setup\n");
    return 0;
  }
  ChunkSize = static_cast<uint64_t>(pagesize);
  if (lisp_start == 0) lisp_start = default_lisp_heap_start;
  if (lisp_size == 0) lisp_size = default_lisp_heap_size;
  if (zylmalloc_start == 0) zylmalloc_start = default_zylmalloc_heap_start;
  if (zylmalloc_size == 0) zylmalloc_size = default_zylmalloc_heap_size;

  if (!try_setup_heap("zylmalloc", &zylmalloc_heap, zylmalloc_start, zylmalloc_size, 0)) return 0;
  if (use_pll && map_pll_file(lisp_start) != 0)
    zylfprintf(stderr, "Mapping %s forced relocation\n", get_pll_file() ? get_pll_file() : "");
  if (!try_setup_heap("lisp", &lisp_heap, lisp_start, lisp_size, minimum_lisp_size)) return 0;
  if (zylmalloc_heap.start < lisp_heap.start) {
    zylfprintf(stderr, "Zylmalloc heap (0x%" PRIx64 ") must be above lisp heap (0x%" PRIx64 ")\n",
               zylmalloc_heap.start, lisp_heap.start);
    return 0;
  }
  if (lisp_heap.reserved_end != lisp_heap.desired_end)
    zylfprintf(stderr,
               "Temporarily scaling back lisp reserved region from %" PRIu64 " to\n%" PRIu64
               " bytes. Scaling back is normal and is typically not a matter\nfor concern.  This "
               "message is printed for record only.\n",
               lisp_heap.desired_end - lisp_heap.start, lisp_heap.reserved_end - lisp_heap.start);
  return 1;
}
