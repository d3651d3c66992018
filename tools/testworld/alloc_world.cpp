// The allocation world (alloc_world.h): the test world's real spaces, its
// threads and root cells, and the kernel's allocator and scavenger.
//
// Root cells are reported to the scavenger through an external slot manager;
// the registered thread blocks are the threads it scans (the world keeps no
// thread registry); a budget cap is kept by an after-gc hook that hides the
// excess. Collections are the scavenger's, requested as allocators request
// them.
#include "tools/testworld/alloc_world.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/alloc/cons_pages.h"
#include "kernel/alloc/new_space.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "threadctl.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

namespace tw {
namespace {

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
uint16_t flags_of(uint64_t prefix) { return *reinterpret_cast<uint16_t*>(prefix + 0xa); }

std::mutex roots_mutex;
std::vector<lisp_obj*> roots;
std::vector<uint64_t> blocks;  // registered thread blocks
thread_local uint64_t this_thread_block = 0;

uint64_t object_bytes_at(uint64_t header) {
  uint64_t h = word(header);
  uint8_t t = header_type(h);
  return object_size_bytes(h, long_form_p(t) ? word(header + 8) : 0);
}

// Size of the item at a prefix of the objects region (hole or object), 0 for
// a bad header.
uint64_t item_bytes(uint64_t prefix) {
  if (flags_of(prefix) == kPrefixHole) return word(prefix);
  uint64_t s = object_bytes_at(prefix + 16);
  return s ? s + 16 : 0;
}

// The after-gc hook that holds the budget at the cap: the excess is hidden
// (GsNewHidden), as the collector's own hiding does; never below what the
// request being served needs, or the allocator would ask again for ever.
int64_t budget_cap = 0;
void cap_budget_for(uint64_t need) {
  int64_t& budget = gs_budget_cell();
  if (budget_cap && budget > budget_cap && uint64_t(budget_cap) >= need) {
    GsNewHidden += uint64_t(budget - budget_cap);
    budget = budget_cap;
  }
}
void cap_budget() {
  cap_budget_for(gs_requesting_thread
                     ? word(gs_requesting_thread + THREAD_BLOCK_GC_REQUEST_ARG1_OFFSET)
                     : 0);
}

// Set while a caller that has parked every other registered thread outside
// Lisp collects.
std::atomic<bool> others_parked{false};

// A registered thread other than the collecting one or the requester that holds the heap
// (lisping, or asked to stop and not yet stopped) with Lisp frames on its
// stack runs beside the collection: its frames may be half built when the
// scan walks them and its stores and allocations race the copy. Such a
// thread entered Lisp on a block no stop knows; the collection must not
// go on.
void refuse_threads_running_lisp(uint64_t requester) {
  std::lock_guard<std::mutex> g(roots_mutex);
  for (uint64_t b : blocks) {
    if (b == this_thread_block || b == requester || !clink_has_lisp_stack(word(b + THREAD_BLOCK_CLINK_OFFSET))) continue;
    uint64_t s = std::atomic_ref<uint64_t>(word(b + THREAD_BLOCK_GCSTATE_OFFSET)).load();
    if (s == GCSTATE_LISPING || s == GCSTATE_BLOCKING_GC) {
      std::fprintf(stderr, "test world: thread block %#lx runs Lisp beside a collection\n",
                   static_cast<unsigned long>(b));
      std::abort();
    }
  }
}

// The scavenger serves each request, except a stress request (no bytes
// needed) while other threads are registered: the world cannot stop them,
// unless their caller has parked them.
void world_collect(uint64_t requester) {
  uint64_t code = word(requester + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET);
  uint64_t need = word(requester + THREAD_BLOCK_GC_REQUEST_ARG1_OFFSET);
  if (code == 1 && need == 0 && !others_parked.load()) {
    std::lock_guard<std::mutex> g(roots_mutex);
    if (blocks.size() > 1) {
      word(requester + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET) = 0;
      return;
    }
  }
  refuse_threads_running_lisp(requester);
  gs_serve_gc_request(requester);
}

void enumerate_threads(void (*fn)(uint64_t, void*), void* cx) {
  std::vector<uint64_t> bl;
  {
    std::lock_guard<std::mutex> g(roots_mutex);
    bl = blocks;
  }
  for (uint64_t b : bl) fn(b, cx);
}

}  // namespace

AllocWorld& AllocWorld::get() {
  static AllocWorld* w = new AllocWorld();
  return *w;
}

AllocWorld::AllocWorld() : world_(World::get()) {
  old_area_ = GsOldAreas;
  for (uint64_t a = GsOldAreas; a; a = reinterpret_cast<gs_area*>(a)->next)
    if (reinterpret_cast<gs_area*>(a)->kind == kAreaCode && code_area_ == 0) code_area_ = a;
  semi_ = GsNewSemiSize;
  blocks.push_back(world_.thread_block());
  this_thread_block = world_.thread_block();
  gs_set_thread_enumerator(enumerate_threads);
  register_external_slot_manager(
      [](external_slot_proc proc, void*) {
        std::lock_guard<std::mutex> g(roots_mutex);
        for (lisp_obj* r : roots) proc(r);
      },
      nullptr);
  world_.cell(GC_AFTER_GC_HOOKS) = world_.list({reinterpret_cast<uint64_t>(&cap_budget)});
  set_calls_allocation_hook(gs_calls_allocate);
  set_gc_request_collector(world_collect);
}

void AllocWorld::add_root(lisp_obj* cell) {
  std::lock_guard<std::mutex> g(roots_mutex);
  roots.push_back(cell);
}

void AllocWorld::remove_root(lisp_obj* cell) {
  std::lock_guard<std::mutex> g(roots_mutex);
  auto it = std::find(roots.rbegin(), roots.rend(), cell);
  if (it != roots.rend()) roots.erase(std::next(it).base());
}

uint64_t AllocWorld::attach_thread() {
  if (this_thread_block) return this_thread_block;
  std::lock_guard<std::mutex> g(roots_mutex);
  uint64_t b = world_.thread_block_for_this_thread();
  this_thread_block = b;
  blocks.push_back(b);
  return b;
}

void AllocWorld::adopt_thread(uint64_t block) {
  std::lock_guard<std::mutex> g(roots_mutex);
  this_thread_block = block;
  // Once: a stack scanned twice would be updated twice.
  if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) blocks.push_back(block);
}

void AllocWorld::detach_thread(uint64_t block) {
  gs_release_cons_page(block);
  std::lock_guard<std::mutex> g(roots_mutex);
  blocks.erase(std::remove(blocks.begin(), blocks.end(), block), blocks.end());
}

uint64_t AllocWorld::collections() const { return GsSeqNo; }

void AllocWorld::collect_now() {
  uint64_t b = this_thread_block ? this_thread_block : world_.thread_block();
  gs_request_collection(b, 0);
}

extern "C" void global_gc(uint64_t request) __attribute__((weak));

void AllocWorld::collect_global_now() {
  if (global_gc) GsCtlFlags |= kCtlGlobalNext;
  collect_now();
}

void AllocWorld::collect_with_others_parked() {
  others_parked.store(true);
  collect_now();
  others_parked.store(false);
}

void AllocWorld::set_budget_cap(int64_t bytes) {
  budget_cap = bytes;
  if (bytes == 0) {
    gs_budget_cell() += int64_t(GsNewHidden);
    GsNewHidden = 0;
  }
  // Outside a collection: the request word of the last one is stale.
  cap_budget_for(0);
}

int64_t AllocWorld::fresh_budget() const {
  uint64_t start = GsNewAllocationArea[kNewAreaStart];
  uint64_t words = (semi_ >> GS_PAGE_SHIFT) + 1;
  uint64_t other1 = (start + words * 8 + 15) & ~uint64_t{15};
  return int64_t(start + semi_ - other1 - kGsPageBytes - GsNewReserve);
}

bool AllocWorld::pagemap_exact() {
  uint64_t end = gs_bump_cell();
  std::vector<uint64_t> starts;
  for (uint64_t p = GsNewOther1; p < end;) {
    uint64_t bytes = item_bytes(p);
    if (!bytes) return false;
    starts.push_back(p);
    p += bytes;
  }
  starts.push_back(end);
  size_t i = 0;
  for (uint64_t page = GsNewOther1 & ~(kGsPageBytes - 1); page <= end; page += kGsPageBytes) {
    while (i < starts.size() && starts[i] < page) ++i;
    uint64_t want = i < starts.size() && starts[i] < page + kGsPageBytes ? starts[i]
                                                                        : kPagemapCovered;
    if (*pagemap_word(GsNewPagemap, page) != want) {
      std::fprintf(stderr, "page %#lx: map %#lx, walk %#lx\n", (unsigned long)page,
                   (unsigned long)*pagemap_word(GsNewPagemap, page), (unsigned long)want);
      return false;
    }
  }
  return true;
}

// The budget with the reserve and the hidden bytes is the gap between the
// bump pointer and the cons frontier.
bool AllocWorld::budget_exact() {
  return gs_budget_cell() + int64_t(GsNewReserve + GsNewHidden) ==
         int64_t(GsNewAllocationArea[kNewAreaConsFrontier] - gs_bump_cell());
}

scavenges_only::scavenges_only() : saved_(gs_global_every) { gs_global_every = 0; }
scavenges_only::~scavenges_only() { gs_global_every = saved_; }

// The scavenger scribbles the vacated half instead of unmapping it.
void AllocWorld::set_protect_vacated(bool on) { gs_poison_vacated = on ? 1 : 0; }

space_census AllocWorld::walk_new_space(const std::function<void(uint64_t)>& fn) {
  space_census s;
  uint64_t p = GsNewOther1, end = gs_bump_cell();
  while (p < end) {
    uint64_t bytes = item_bytes(p);
    if (!bytes) {
      s.ok = false;
      return s;
    }
    if (flags_of(p) == kPrefixHole) {
      ++s.holes;
    } else {
      ++s.objects;
      if (fn) fn(p);
    }
    p += bytes;
  }
  if (p != end) s.ok = false;
  for (uint64_t page = GsNewAllocationArea[kNewAreaConsFrontier];
       page < GsNewAllocationArea[kNewAreaEnd]; page += kGsPageBytes) {
    ++s.cons_pages;
    auto* cp = reinterpret_cast<cons_page*>(page);
    s.conses += (cp->fill - cp->first) / 16;
  }
  return s;
}

}  // namespace tw
