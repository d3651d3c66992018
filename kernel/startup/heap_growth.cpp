// Growth of the heaps: the break moves lock-free; commitment and reservation
// changes happen under the commit mutex.
//
// Protocol (any thread, any time after set-up):
//   1. read the break b; base = b aligned; new = base + delta;
//   2. when new passes the committed end, take the commit mutex, look at the
//      committed end again (another thread may have committed meanwhile),
//      commit (and, past the reservation, extend it in place) only what is
//      still missing, and publish the new committed end;
//   3. compare-and-swap the break from b to new; a thread that lost the swap
//      starts again at 1.
// So racing threads get disjoint ranges and a range is committed once. A
// failed growth changes neither break, committed end nor reservation.
// Shrinking never takes the mutex and never decommits.
#include <atomic>

#include "kernel/startup/heaps.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/startup/pending_entries.h"
#include "kernel/startup/zylmalloc.h"
#include "platform/win32_memory.h"

namespace {

constexpr uint64_t sbrk_failed = ~0ull;
constexpr uint64_t disclaim_page = 0x10000;

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

std::atomic_ref<uint64_t> break_of(heap_descriptor* heap) { return std::atomic_ref(heap->brk); }
std::atomic_ref<uint64_t> committed_of(heap_descriptor* heap) {
  return std::atomic_ref(heap->committed_end);
}

void release_reservation(uint64_t address) {
  VirtualFree(reinterpret_cast<void*>(address), 0, MEM_RELEASE);
}

}  // namespace

extern "C" int heap_sbrk_adjust_commit_basic(heap_descriptor* heap, uint64_t end) {
  uint64_t committed = committed_of(heap).load(std::memory_order_acquire);
  uint64_t reserved = heap->reserved_end;
  uint64_t grown_from = 0, grow = 0;
  if (end > reserved) {
    grow = round_up(end - reserved, ChunkSize);
    if (grow == 0 || reserved + grow < reserved || !ok_to_map(reserved, reserved + grow) ||
        virtual_alloc(reserved, grow, va_reserve) != reserved) {
      GsSbrkFailCode = 2;
      return -1;
    }
    grown_from = reserved;
    // One commit cannot span two reservations: finish the old one first.
    if (committed < reserved) {
      if (virtual_alloc(committed, reserved - committed, va_commit) == va_failed) {
        release_reservation(grown_from);
        GsSbrkFailCode = 1;
        return -1;
      }
      committed = reserved;
      committed_of(heap).store(committed, std::memory_order_release);
    }
    heap->reserved_end = reserved + grow;
    if (heap->desired_end < heap->reserved_end) heap->desired_end = heap->reserved_end;
  }
  uint64_t new_committed = round_up(end, ChunkSize);
  if (new_committed > committed &&
      virtual_alloc(committed, new_committed - committed, va_commit) == va_failed) {
    GsSbrkFailCode = 1;
    if (grow != 0 && committed == grown_from) {
      // Nothing of the extension is committed: give it back.
      release_reservation(grown_from);
      heap->reserved_end = grown_from;
    }
    return -1;
  }
  if (new_committed > committed) committed_of(heap).store(new_committed, std::memory_order_release);
  return 0;
}

extern "C" int heap_sbrk_adjust_commit(heap_descriptor* heap, uint64_t end) {
  grab_zylcommit_mutex();
  int result = 0;
  if (end > committed_of(heap).load(std::memory_order_acquire))
    result = heap_sbrk_adjust_commit_basic(heap, end);
  release_zylcommit_mutex();
  return result;
}

extern "C" uint64_t heap_sbrk_aligned(heap_descriptor* heap, int64_t delta, uint64_t alignment) {
  for (;;) {
    uint64_t old_break = break_of(heap).load(std::memory_order_acquire);
    uint64_t base = alignment > 1 ? round_up(old_break, alignment) : old_break;
    if (base < old_break) return sbrk_failed;
    uint64_t new_break = base + static_cast<uint64_t>(delta);
    if (delta < 0) {
      if (new_break < heap->start ||
          new_break >= committed_of(heap).load(std::memory_order_acquire))
        return sbrk_failed;
    } else if (new_break < base) {
      return sbrk_failed;  // the delta wraps the address space
    }
    if (new_break > committed_of(heap).load(std::memory_order_acquire) &&
        heap_sbrk_adjust_commit(heap, new_break) != 0)
      return sbrk_failed;
    if (break_of(heap).compare_exchange_weak(old_break, new_break, std::memory_order_acq_rel))
      return base;
  }
}

extern "C" uint64_t heap_gssbrk(int64_t delta) {
  uint64_t old_break = heap_sbrk_aligned(&lisp_heap, delta, 0);
  if (old_break != sbrk_failed && delta < 0) {
    uint64_t now = break_of(&lisp_heap).load(std::memory_order_acquire);
    uint64_t committed = committed_of(&lisp_heap).load(std::memory_order_acquire);
    if (committed > now) disclaim_memory(now, committed - now);
  }
  return old_break;
}

extern "C" uint64_t heap_csbrk(int64_t delta) { return heap_sbrk_aligned(&zylmalloc_heap, delta, 0); }

extern "C" uint64_t heap_csbrk_align(uint64_t alignment) {
  return heap_sbrk_aligned(&zylmalloc_heap, 0, alignment);
}

extern "C" uint64_t heap_csbrk_aligned(int64_t delta, uint64_t alignment) {
  return heap_sbrk_aligned(&zylmalloc_heap, delta, alignment);
}

extern "C" int heap_cbrk(uint64_t address) {
  uint64_t now = break_of(&zylmalloc_heap).load(std::memory_order_acquire);
  return heap_csbrk(static_cast<int64_t>(address - now)) == sbrk_failed ? -1 : 0;
}

extern "C" void disclaim_memory(uint64_t address, uint64_t size) {
  if (address + size < address) return;
  uint64_t first = round_up(address, disclaim_page);
  uint64_t end = (address + size) / disclaim_page * disclaim_page;
  if (first >= end) return;
  VirtualAlloc(reinterpret_cast<void*>(first), end - first, MEM_RESET, PAGE_READWRITE);
}

extern "C" void lisp_free_heap(heap_descriptor* heap) {
  if (heap->start == 0) return;
  if (heap->committed_end > heap->start)
    VirtualFree(reinterpret_cast<void*>(heap->start), heap->committed_end - heap->start,
                MEM_DECOMMIT);
  // A heap grown in place holds more than one reservation: release each.
  uint64_t address = heap->start;
  MEMORY_BASIC_INFORMATION info;
  while (address < heap->reserved_end &&
         VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == sizeof info) {
    if (info.State == MEM_FREE) {
      address = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
      continue;
    }
    if (!VirtualFree(info.AllocationBase, 0, MEM_RELEASE)) break;
  }
  *heap = heap_descriptor{};
}

extern "C" void free_heaps(int unmap_pll) {
  lisp_free_heap(&lisp_heap);
  lisp_free_heap(&zylmalloc_heap);
  zylmalloc_forget_heap();
  if (unmap_pll) unmap_pll_file();
}
