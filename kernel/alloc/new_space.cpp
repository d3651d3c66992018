// New-space allocation (new_space.h).
//
// Invariants:
// - Every byte handed out was first taken from the budget (nil - 0x691);
//   the bump pointer (nil - 0x6c9) then moves by compare-and-swap, so no two
//   threads get overlapping space; the cons frontier moves down from the
//   other end under the same budget.
// - A thread's small-object region [small_other_base, small_other_next) is
//   always one filler (or, with 16 bytes left, a hole), so the half can be
//   walked at any time; objects are carved just below small_other_next.
// - The page map of the allocation half is exact: a page's entry is the
//   prefix of the first object starting in it (or -1 when covered).
// - Prefixes are written whole: word 0 := 0 and the 64-bit word at 8 := stamp
//   | flags << 16 (bytes 0xc-0xf zero). A filler gets its type byte in a
//   whole header word. The half is never cleared: nothing reads a word the
//   allocator did not write.
// Phases of one allocation: size check; small path (carve, or refill then
// carve) or large path; budget (collection request on shortage); bump;
// page crossing (hook, then page map).
#include "kernel/alloc/new_space.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <xmmintrin.h>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/threads/thread_registry.h"
#include "kernel/alloc/rooting.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "lisp_frame_offsets.h"
#include "threadctl_offsets.h"
#include "type_table.h"

namespace {

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
uint16_t& half(uint64_t a) { return *reinterpret_cast<uint16_t*>(a); }
constexpr uint64_t round16(uint64_t x) { return (x + 15) & ~uint64_t{15}; }

void write_prefix(uint64_t p, uint64_t stamp, uint16_t flags) {
  word(p) = 0;
  word(p + 8) = (stamp & 0xffff) | uint64_t(flags) << 16;
}

void write_filler(uint64_t p, uint64_t stamp, uint64_t length) {
  write_prefix(p, stamp, 0);
  word(p + 0x10) = lisp::TYPE_LONG_UB8_VECTOR;
  word(p + 0x18) = lisp::make_fixnum(int64_t(length));
}

void call_hook(uint64_t kind, uint64_t bytes) { gs_call_page_hook(kind, bytes); }

#ifdef ZYL_STRESS
// Stress: each slow path collects first, when a collector is installed.
void stress_collect(uint64_t tb) {
  if (current_gc_request_collector() != nullptr) gs_request_collection(tb, 0);
}
#else
void stress_collect(uint64_t) {}
#endif

}  // namespace

// The hook as a native call that keeps the heap: the floating-point control
// word is reloaded first, and afterwards the return half of the heap
// protocol runs (a hook that gave the heap up waits here while a collection
// holds it). The thread is behind the record of the frame that entered the
// allocator (the runtime-entry adapter's or a native-callable frame's), so
// the stack scan needs no further record, and none is pushed: one made from
// here would describe C++ frames as Lisp ones. The hook must not allocate.
extern "C" void zyl_thread_synch_foreign_to_lisp(uint64_t threadctl);

void gs_call_page_hook(uint64_t kind, uint64_t bytes) {
  page_alloc_hook hook =
      std::atomic_ref<page_alloc_hook>(pageallochook).load(std::memory_order_acquire);
  if (!hook || std::atomic_ref<uint64_t>(InScavenge).load(std::memory_order_acquire)) return;
  if (globs[1] != 0) _mm_setcsr(uint32_t(lisp::global_cell(globs[1], GC_SAVED_MXCSR)));
  hook(kind, bytes);
  uint64_t tb = get_tls_thread();
  if (tb == 0) return;
  uint64_t s = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(tb + THREAD_BLOCK_GCSTATE_OFFSET))
                   .load(std::memory_order_seq_cst);
  if (s != GCSTATE_LISPING && s != GCSTATE_BLOCKING_GC)
    zyl_thread_synch_foreign_to_lisp(tb - THREAD_BLOCK_FROM_RECORD);
}

void gs_check_may_allocate(uint64_t tb) {
#if !defined(NDEBUG) || defined(ZYL_STRESS)
  uint64_t r = word(tb + THREAD_BLOCK_CLINK_OFFSET);
  if (!clink_has_lisp_stack(r) || word(r + CCR_REENTRY_OFFSET) != 0) {
    std::fputs("allocation outside a call record: the stack scan would miss the caller's roots\n",
               stderr);
    std::abort();
  }
#else
  (void)tb;
#endif
}

bool gs_checked_size(uint64_t base, uint64_t n, uint64_t unit, uint64_t* out) {
  uint64_t data, total;
  if (__builtin_mul_overflow(n, unit, &data) || __builtin_add_overflow(base, data, &total) ||
      total >= kLargestObjectBytes)
    return false;
  *out = total;
  return true;
}

bool gs_checked_bits_size(uint64_t base, uint64_t n, uint64_t bits, uint64_t* out) {
  unsigned __int128 b = (unsigned __int128)n * bits;
  unsigned __int128 total = base + (b + 7) / 8;
  if (total >= kLargestObjectBytes) return false;
  *out = uint64_t(total);
  return true;
}

void gs_take_budget(uint64_t tb, uint64_t b) {
  std::atomic_ref<int64_t> budget(gs_budget_cell());
  for (;;) {
    int64_t v = budget.load(std::memory_order_relaxed);
    if (v - int64_t(b) < 0) {
      gs_request_collection(tb, b);
      continue;
    }
    if (budget.compare_exchange_weak(v, v - int64_t(b), std::memory_order_acq_rel)) return;
  }
}

uint64_t gs_take_shared(uint64_t tb, uint64_t b, uint64_t hook_bytes) {
  gs_take_budget(tb, b);
  std::atomic_ref<uint64_t> bump(gs_bump_cell());
  uint64_t o = bump.load(std::memory_order_relaxed);
  while (!bump.compare_exchange_weak(o, o + b, std::memory_order_acq_rel)) {
  }
  uint64_t end = o + b;
  uint64_t boundary = (o + kGsPageBytes) & ~(kGsPageBytes - 1);
  if (end >= boundary) {
    call_hook(3, hook_bytes);
    for (uint64_t page = boundary; page + kGsPageBytes <= end; page += kGsPageBytes)
      *pagemap_word(GsNewPagemap, page) = kPagemapCovered;
    // The next chunk, another thread's perhaps, starts at end: its first
    // objects lower this entry concurrently (gs_lower_new_pagemap_entry).
    std::atomic_ref<uint64_t>(*pagemap_word(GsNewPagemap, end)).store(end, std::memory_order_relaxed);
  }
  return o;
}

// Lowered by compare-and-swap: the thread whose chunk ends in this page may
// store its end meanwhile, and neither update may be lost.
bool gs_lower_new_pagemap_entry(uint64_t prefix) {
  std::atomic_ref<uint64_t> e(*pagemap_word(GsNewPagemap, prefix));
  uint64_t seen = e.load(std::memory_order_relaxed);
  while (seen > prefix_reference(prefix))
    if (e.compare_exchange_weak(seen, prefix, std::memory_order_relaxed)) return true;
  return false;
}

uint64_t gs_allocate_large(uint64_t tb, uint64_t total, uint16_t flags, bool stamp_zero) {
  gs_check_may_allocate(tb);
  stress_collect(tb);
  uint64_t p = gs_take_shared(tb, total, total - kPrefixBytes);
  write_prefix(p, stamp_zero ? 0 : gs_generation_stamp(), flags);
  return p;
}

uint64_t gs_allocate_prefix(uint64_t tb, uint64_t size, uint16_t flags, bool stamp_zero) {
  if (size >= kLargestObjectBytes) return 0;
  uint64_t s = round16(size);
  if (s > kSmallObjectMax) return gs_allocate_large(tb, s + kPrefixBytes, flags, stamp_zero);
  gs_check_may_allocate(tb);
  uint64_t need = s + kPrefixBytes;
  uint64_t& next = word(tb + THREAD_BLOCK_SMALL_OTHER_NEXT_OFFSET);
  uint64_t& base = word(tb + THREAD_BLOCK_SMALL_OTHER_BASE_OFFSET);
  uint64_t p = next - need;
  if (next < need || p < base) {
    stress_collect(tb);
    uint64_t c = gs_take_shared(tb, kRefillBytes, kRefillBytes - kPrefixBytes);
    write_filler(c, gs_generation_stamp(), kRefillFillerLength);
    base = c;
    p = c + kRefillBytes - need;
  }
  next = p;
  write_prefix(p, stamp_zero ? 0 : gs_generation_stamp(), flags);
  if (p != base) {
    int64_t r = int64_t(p - base) - 0x20;
    if (r >= 0) {
      word(base + 0x18) = lisp::make_fixnum(r);
    } else {
      word(base) = 16;
      half(base + 0xa) = kPrefixHole;
    }
    if ((p >> GS_PAGE_SHIFT) != (base >> GS_PAGE_SHIFT)) *pagemap_word(GsNewPagemap, p) = p;
  }
  return p;
}

extern "C" {
extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));
}

void gs_check_rooted(const lisp_obj* w) {
#if !defined(NDEBUG) || defined(ZYL_STRESS)
  uint64_t tb = lisp_thread_block_slot;
  uint64_t a = reinterpret_cast<uint64_t>(w);
  if (tb == 0) return;
  uint64_t r = word(tb + THREAD_BLOCK_CLINK_OFFSET);
  if (!clink_has_lisp_stack(r)) return;
  uint64_t lo = word(r + CCR_LISP_SP_OFFSET);
  uint64_t hi = word(tb + THREAD_BLOCK_STACK_BASE_OFFSET);
  // A native-callable frame entered from outside Lisp bounds itself.
  if (word(lo + 8) == FRAME_MARKER_NATIVE_ENTRY && word(lo) > hi) hi = word(lo);
  if (a < lo || a >= hi) {
    std::fputs("a rooted reference outside the thread's scanned Lisp stack\n", stderr);
    std::abort();
  }
#else
  (void)w;
#endif
}
