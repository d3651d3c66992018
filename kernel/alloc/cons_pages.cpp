// Cons pages (cons_pages.h), the C++ side of lisp_cons (slot 69) and the
// annotating-consing switch of slots 0 and 134.
//
// Invariants:
// - A thread owns at most one page; consinfo_next and consinfo_limit are
//   references (cell + 0x11); the fast entries (consing.S) bump next until
//   it equals limit, with no atomic operation.
// - A page is taken with the budget first (collection request on shortage)
//   and then the cons frontier by compare-and-swap; its header is fully
//   written (every word, including those the collectors read as 0 at set-up)
//   before the thread's fields name it.
// - A released page's used part ends at its owner's real next free cons, so
//   a call of lisp_cons on a partly used page never marks unwritten conses
//   used; for a full page that is the limit.
// - A page's header lines are asked for, for writing, when it is taken, and
//   the first lines of the page below it, the likely next one
//   (cons_prefetch.h).
// - No page-map entry is written for a cons page: the collectors know cons
//   pages as the pages at or above the cons frontier.
#include "kernel/alloc/cons_pages.h"

#include <atomic>

#include "global_table.h"
#include "kernel/alloc/cons_prefetch.h"
#include "kernel/alloc/new_space.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "runtime_entry.h"
#include "threadctl_offsets.h"

namespace {

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
uint64_t& tbw(uint64_t tb, int64_t off) { return word(tb + off); }

constexpr uint64_t kConsRef = 0x11;  // reference of a cell: cell + 0x11

// Asks for the first bytes of a page to be fetched for writing. A prefetch
// never faults, so a page below the half is harmless.
void prefetch_page_start(uint64_t page, uint64_t bytes) {
  for (uint64_t a = page; a < page + bytes; a += 64)
    asm volatile("prefetchw %0" ::"m"(*reinterpret_cast<const char*>(a)));
}

uint64_t thread_object(uint64_t tb) {
  return tb - THREAD_BLOCK_FROM_RECORD + THREAD_OBJECT_FROM_RECORD;
}

}  // namespace

void gs_release_cons_page(uint64_t tb) {
  uint64_t page = tbw(tb, THREAD_BLOCK_CONSINFO_PAGE_OFFSET);
  if (page) {
    auto* p = reinterpret_cast<cons_page*>(page);
    uint64_t next = tbw(tb, THREAD_BLOCK_CONSINFO_NEXT_OFFSET) - kConsRef;
    p->fill = next >= p->first && next <= p->limit ? next : p->limit;
    p->owner = 0;
  }
  tbw(tb, THREAD_BLOCK_CONSINFO_PAGE_OFFSET) = 0;
  tbw(tb, THREAD_BLOCK_CONSINFO_NEXT_OFFSET) = 0;
  tbw(tb, THREAD_BLOCK_CONSINFO_LIMIT_OFFSET) = 0;
}

uint64_t gs_new_cons_page(uint64_t tb) {
  gs_check_may_allocate(tb);
  gs_release_cons_page(tb);
#ifdef ZYL_STRESS
  if (current_gc_request_collector() != nullptr) gs_request_collection(tb, 0);
#endif
  gs_take_budget(tb, kGsPageBytes);
  std::atomic_ref<uint64_t> frontier(GsNewAllocationArea[kNewAreaConsFrontier]);
  uint64_t f = frontier.load(std::memory_order_relaxed);
  while (!frontier.compare_exchange_weak(f, f - kGsPageBytes, std::memory_order_acq_rel)) {
  }
  uint64_t page = f - kGsPageBytes;
  prefetch_page_start(page, CONS_PAGE_HEADER_BYTES);
  // The page below is most likely this thread's next: its first lines, up
  // to where the consing entries' own prefetch begins, are asked for now so
  // that they are in the cache when it is taken, a page's worth of conses
  // later, rather than missed by the header's stores then.
  prefetch_page_start(page - kGsPageBytes, CONS_PAGE_HEADER_BYTES + CONS_PREFETCH_AHEAD);
  auto* p = reinterpret_cast<cons_page*>(page);
  p->owner = thread_object(tb);
  p->fill = page + kGsPageBytes;
  p->first = page + CONS_PAGE_HEADER_BYTES;
  p->limit = page + kGsPageBytes;
  p->kind = 0;
  p->displacement = 0;
  p->fence_fill = 0;
  p->generation = gs_generation_stamp();
  p->queue_link = 0;
  p->rescan_from = 0;
  // The allocation half's page map names every cons page.
  *pagemap_word(GsNewPagemap, page) = kPagemapConsPage;
  gs_call_page_hook(0, 0);
  tbw(tb, THREAD_BLOCK_CONSINFO_PAGE_OFFSET) = page;
  tbw(tb, THREAD_BLOCK_CONSINFO_NEXT_OFFSET) = p->first + kConsRef + 16;
  tbw(tb, THREAD_BLOCK_CONSINFO_LIMIT_OFFSET) = page + kGsPageBytes + kConsRef;
  return p->first;
}

uint64_t gs_cons_cell(uint64_t tb) {
  uint64_t& next = tbw(tb, THREAD_BLOCK_CONSINFO_NEXT_OFFSET);
  if (next != tbw(tb, THREAD_BLOCK_CONSINFO_LIMIT_OFFSET)) [[likely]] {
    uint64_t cell = next - kConsRef;
    next += 16;
    return cell;
  }
  return gs_new_cons_page(tb);
}

extern "C" {

// Slot 69: a cons from a fresh page (the fast entries come here when the
// page is full or absent). car and cdr are read after the page is taken.
lisp_obj lisp_cons_body(entry_frame* f, uint64_t tb, lisp_obj) {
  uint64_t cell = gs_new_cons_page(tb);
  word(cell) = f->arg(0);
  word(cell + 8) = f->arg(1);
  return cell + kConsRef;
}

void qcons(void);
void tcons(void);
void mcons(void);

// Slots 0 and 134 by the count: qcons and tcons while it is 0, mcons in both
// otherwise; confirmed by a compare-and-swap of the count against itself.
lisp_obj synch_annotating_consing(void) {
  lisp_obj nil = globs[1];
  std::atomic_ref<int64_t> count(*reinterpret_cast<int64_t*>(nil - GC_ANNOTATING_CONSING_COUNT));
  std::atomic_ref<uint64_t> slot0(*reinterpret_cast<uint64_t*>(nil + RUNTIME_ENTRY_SLOT_OFFSET(0)));
  std::atomic_ref<uint64_t> slot134(
      *reinterpret_cast<uint64_t*>(nil + RUNTIME_ENTRY_SLOT_OFFSET(134)));
  for (;;) {
    int64_t c = count.load(std::memory_order_acquire);
    bool normal = c == 0;
    slot0.store(uint64_t(normal ? &qcons : &mcons), std::memory_order_release);
    slot134.store(uint64_t(normal ? &tcons : &mcons), std::memory_order_release);
    int64_t expected = c;
    if (count.compare_exchange_strong(expected, c, std::memory_order_acq_rel)) return nil;
  }
}

lisp_obj set_annotating_consing_body(entry_frame*, uint64_t tb, lisp_obj nil) {
  std::atomic_ref<int64_t> count(*reinterpret_cast<int64_t*>(nil - GC_ANNOTATING_CONSING_COUNT));
  int64_t before = count.fetch_sub(1, std::memory_order_acq_rel);
  if (before != 0) return nil;
  synch_annotating_consing();
  tbw(tb, THREAD_BLOCK_ANNOTATING_CONSING_OFFSET) = lisp::make_fixnum(1);
  return lisp::make_fixnum(1);
}

lisp_obj set_normal_consing_body(entry_frame*, uint64_t tb, lisp_obj nil) {
  std::atomic_ref<int64_t> count(*reinterpret_cast<int64_t*>(nil - GC_ANNOTATING_CONSING_COUNT));
  int64_t after = count.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (after == 0) {
    synch_annotating_consing();
    tbw(tb, THREAD_BLOCK_ANNOTATING_CONSING_OFFSET) = nil;
  }
  return nil;
}

// Reached by name: nothing to do.
lisp_obj badthread(void) { return globs[1]; }

}  // extern "C"
