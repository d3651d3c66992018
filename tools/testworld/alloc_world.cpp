// The allocation world (alloc_world.h): spaces, threads, roots, and the
// moving test collector.
//
// Collection phases, on the requesting thread:
//  1. GsSeqNo += 1, InScavenge := 1; every thread's cons page released (its
//     used part ends at the thread's next free cons); the from-half's object
//     starts listed by walking it (this also checks that it is walkable).
//  2. The to-half made accessible and set up (GsNewAreaSetup): page map,
//     bump pointer, budget, cons frontier, its top page the first survivor
//     cons page.
//  3. Roots: root cells; the world heap and global table, word by word,
//     verified; old-area objects by their reference words; each thread's
//     record slots and, after pre-linking, its stack by the collector's rule.
//  4. Cheney scan of the copies (objects upward from the bump pointer's
//     start, conses page by page) until nothing new is copied.
//  5. Copied code vectors chained again; every thread's regions emptied and
//     cons page dropped; generation stamp advanced; the from-half made
//     PROT_NONE; InScavenge := 0; a request the new budget cannot meet is
//     recorded as a failed heap growth.
// Forwarding: an object's prefix flags become 1 and its header word holds
// the copy's header address; a cons's car becomes kConsForward (a tag-6 word
// no character has) and its cdr the copy's reference.
#include "tools/testworld/alloc_world.h"

#include <sys/mman.h>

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
#include "kernel/gc/scavenger/stack_scan.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

namespace tw {
namespace {

constexpr uint64_t kOldBytes = 8 << 20;
constexpr uint64_t kCodeBytes = 4 << 20;
constexpr uint64_t kSemiBytes = 32 << 20;
constexpr uint64_t kConsForward = 0x7ead0000000000f6;

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
uint16_t flags_of(uint64_t prefix) { return *reinterpret_cast<uint16_t*>(prefix + 0xa); }
void set_flags(uint64_t prefix, uint16_t f) { *reinterpret_cast<uint16_t*>(prefix + 0xa) = f; }

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "test collector: %s\n", what);
  std::abort();
}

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

struct collector {
  uint64_t from_lo = 0, from_hi = 0, from_frontier = 0;
  std::vector<uint64_t> starts;
  std::vector<uint64_t> to_pages;
  std::vector<uint64_t> copied_code;
  uint64_t cons_cell = 0, cons_end = 0;

  bool in_from(uint64_t a) const { return a >= from_lo && a < from_hi; }

  uint64_t containing(uint64_t a) const {
    auto it = std::upper_bound(starts.begin(), starts.end(), a);
    if (it == starts.begin()) return 0;
    uint64_t p = *(it - 1);
    return a < p + item_bytes(p) ? p : 0;
  }
  bool is_start(uint64_t p) const { return std::binary_search(starts.begin(), starts.end(), p); }

  bool cons_cell_p(uint64_t cell) const {
    if (cell < from_frontier || cell >= from_hi) return false;
    uint64_t page = cell & ~(kGsPageBytes - 1);
    uint64_t off = cell - page;
    return off >= CONS_PAGE_HEADER_BYTES && (off - CONS_PAGE_HEADER_BYTES) % 16 == 0 &&
           cell < reinterpret_cast<cons_page*>(page)->fill;
  }

  uint64_t to_other(uint64_t bytes) {
    int64_t& budget = gs_budget_cell();
    budget -= int64_t(bytes);
    if (budget < 0) fatal("to-space overflow");
    uint64_t o = gs_bump_cell();
    uint64_t end = o + bytes;
    gs_bump_cell() = end;
    uint64_t boundary = (o + kGsPageBytes) & ~(kGsPageBytes - 1);
    if (end >= boundary) {
      for (uint64_t page = boundary; page + kGsPageBytes <= end; page += kGsPageBytes)
        *pagemap_word(GsNewPagemap, page) = kPagemapCovered;
      *pagemap_word(GsNewPagemap, end) = end;
    }
    return o;
  }

  uint64_t to_cons() {
    if (cons_cell == cons_end) {
      uint64_t page = to_pages.empty() ? GsGenConsPage[std::min<uint64_t>(gs_generation_stamp(), 25)]
                                       : conspage_from_new();
      if (!page) fatal("no to-space cons page");
      to_pages.push_back(page);
      cons_cell = reinterpret_cast<cons_page*>(page)->first;
      cons_end = page + kGsPageBytes;
    }
    uint64_t c = cons_cell;
    cons_cell += 16;
    reinterpret_cast<cons_page*>(c & ~(kGsPageBytes - 1))->fill = cons_cell;
    return c;
  }

  lisp_obj forward(lisp_obj v) {
    unsigned tag = v & 15;
    if (tag == TAG_CONS) {
      uint64_t cell = v - 0x11;
      if (!in_from(cell) || !cons_cell_p(cell)) return v;
      if (word(cell) == kConsForward) return word(cell + 8);
      uint64_t c = to_cons();
      word(c) = word(cell);
      word(c + 8) = word(cell + 8);
      word(cell) = kConsForward;
      word(cell + 8) = c + 0x11;
      return c + 0x11;
    }
    if (tag != TAG_OTHER && tag != 0xb && tag != 0xe) return v;
    uint64_t header = (v & ~uint64_t{15}) - 0x10;
    uint64_t prefix = header - 0x10;
    if (!in_from(prefix) || !is_start(prefix) || flags_of(prefix) == kPrefixHole) return v;
    if (flags_of(prefix) != kPrefixForwarded) {
      uint64_t bytes = item_bytes(prefix);
      uint64_t q = to_other(bytes);
      std::memcpy(reinterpret_cast<void*>(q), reinterpret_cast<void*>(prefix), bytes);
      word(q) = 0;
      if (header_type(word(header)) == TYPE_CODE_VECTOR) copied_code.push_back(q);
      set_flags(prefix, kPrefixForwarded);
      word(header) = q + 16;
    }
    return word(header) + (v - header);
  }

  // An address inside a code vector of the from-half, moved with it.
  uint64_t relocate_interior(uint64_t a) {
    if (!in_from(a)) return a;
    uint64_t p = containing(a);
    if (!p || flags_of(p) == kPrefixHole) return a;
    uint8_t t = flags_of(p) == kPrefixForwarded ? header_type(word(word(p + 16)))
                                                 : header_type(word(p + 16));
    if (t != TYPE_CODE_VECTOR && t != 0x7e) return a;
    lisp_obj moved = forward(prefix_reference(p));
    return a - p + reference_prefix(moved);
  }

  void verified(uint64_t* w) {
    lisp_obj v = *w;
    lisp_obj f = forward(v);
    if (f != v) {
      *w = f;
      return;
    }
    *w = relocate_interior(v);
  }

  // The reference words of the object whose header is at h.
  void scan_object(uint64_t h) {
    uint64_t hw = word(h);
    uint8_t t = header_type(hw);
    uint64_t* w = reinterpret_cast<uint64_t*>(h);
    if (t == TYPE_SYMBOL) {
      w[1] = forward(w[1]);
      for (int i = 3; i < 8; ++i) w[i] = forward(w[i]);
      return;
    }
    if (t == TYPE_FUNCTION) w[1] = relocate_interior(w[1]);
    reference_words r = reference_words_of(w);
    for (uint64_t i = 0; i < r.count; ++i) w[r.first + i] = forward(w[r.first + i]);
  }

  void cheney(uint64_t scan) {
    size_t page_index = 0;
    uint64_t page_scan = 0;
    for (;;) {
      bool progress = false;
      while (scan < gs_bump_cell()) {
        uint64_t bytes = item_bytes(scan);
        if (!bytes) fatal("bad object in to-space");
        if (flags_of(scan) != kPrefixHole) scan_object(scan + 16);
        scan += bytes;
        progress = true;
      }
      while (page_index < to_pages.size()) {
        uint64_t page = to_pages[page_index];
        if (!page_scan) page_scan = reinterpret_cast<cons_page*>(page)->first;
        while (page_scan < reinterpret_cast<cons_page*>(page)->fill) {
          word(page_scan) = forward(word(page_scan));
          word(page_scan + 8) = forward(word(page_scan + 8));
          page_scan += 16;
          progress = true;
        }
        // A page followed by another is full for good; the last may grow.
        if (page_index + 1 == to_pages.size()) break;
        ++page_index;
        page_scan = 0;
      }
      if (!progress) return;
    }
  }
};

std::atomic<uint64_t> collection_count{0};
int64_t budget_cap = 0;

void slot_proc(uint64_t* w, void* cx) {
  auto* c = static_cast<collector*>(cx);
  *w = c->forward(*w);
}
void verified_proc(uint64_t* w, void* cx) { static_cast<collector*>(cx)->verified(w); }
void return_proc(uint64_t* w, void* cx) {
  *w = static_cast<collector*>(cx)->relocate_interior(*w);
}

void walk_old_area(uint64_t area, collector& c) {
  auto* a = reinterpret_cast<gs_area*>(area);
  for (uint64_t p = a->first_other; p < a->fill;) {
    uint64_t bytes = object_bytes_at(p);
    if (!bytes) fatal("bad object in an old area");
    c.scan_object(p);
    p += bytes;
  }
}

void test_collect(uint64_t requester) {
  AllocWorld& aw = AllocWorld::get();
  World& w = aw.world();
  lisp_obj nil = w.nil();
  uint64_t need = requester ? word(requester + THREAD_BLOCK_GC_REQUEST_ARG1_OFFSET) : 0;
  ++GsSeqNo;
  InScavenge = 1;
  std::vector<uint64_t> bl;
  {
    std::lock_guard<std::mutex> g(roots_mutex);
    bl = blocks;
  }
  for (uint64_t b : bl) gs_release_cons_page(b);

  collector c;
  c.from_lo = GsNewAllocationArea[kNewAreaStart];
  c.from_hi = GsNewAllocationArea[kNewAreaEnd];
  c.from_frontier = GsNewAllocationArea[kNewAreaConsFrontier];
  for (uint64_t p = GsNewOther1; p < gs_bump_cell();) {
    uint64_t bytes = item_bytes(p);
    if (!bytes) fatal("bad object in the from-half");
    c.starts.push_back(p);
    p += bytes;
  }
  uint64_t to = GsNewScavengeToArea;
  uint64_t semi = GsNewSemiSize;
  if (mprotect(reinterpret_cast<void*>(to), semi, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    fatal("mprotect");
  GsNewAreaSetup(to, semi);
  GsNewScavengeToArea = c.from_lo;
  uint64_t scan = gs_bump_cell();

  {
    std::lock_guard<std::mutex> g(roots_mutex);
    for (lisp_obj* r : roots) *r = c.forward(*r);
  }
  uint64_t lo = w.heap_begin(), hi = w.heap_next();
  for (uint64_t a = lo; a < hi; a += 8) c.verified(reinterpret_cast<uint64_t*>(a));
  for (uint64_t a = GsOldAreas; a; a = reinterpret_cast<gs_area*>(a)->next) walk_old_area(a, c);
  stack_scan_procs procs{slot_proc, verified_proc, return_proc, &c};
  for (uint64_t b : bl) {
    uint64_t record = b - THREAD_BLOCK_FROM_RECORD;
    for (int k = 0; k < THREADCTL_LISP_SLOTS; ++k)
      c.verified(reinterpret_cast<uint64_t*>(record + THREADCTL_SLOT_OFFSET(k)));
    uint64_t clink = word(b + THREAD_BLOCK_CLINK_OFFSET);
    if (!clink_has_lisp_stack(clink) || word(clink + CCR_REENTRY_OFFSET) != 0) continue;
    if (uint64_t bad = prelink_thread_stack(b, nil)) {
      std::fprintf(stderr, "test collector: bad frame %#lx\n", (unsigned long)bad);
      std::abort();
    }
    if (rs_scan_stackspace(b, nil, procs) != 0) fatal("bad frame in the stack scan");
  }
  c.cheney(scan);

  for (uint64_t q : c.copied_code) {
    word(q) = GsCVC_head;
    GsCVC_head = q;
    ++GsCVC_count;
  }
  for (uint64_t b : bl) {
    word(b + THREAD_BLOCK_SMALL_OTHER_NEXT_OFFSET) = word(b + THREAD_BLOCK_SMALL_OTHER_BASE_OFFSET);
    gs_release_cons_page(b);
  }
  ++word(nil - GC_GENERATION_STAMP);
  if (mprotect(reinterpret_cast<void*>(c.from_lo), semi, PROT_NONE) != 0) fatal("mprotect");
  InScavenge = 0;
  if (budget_cap && gs_budget_cell() > budget_cap && budget_cap >= int64_t(need))
    gs_budget_cell() = budget_cap;
  if (gs_budget_cell() < int64_t(need)) {
    GsLastFailedSbrk_GsSeqNo = GsSeqNo;
    GsLastFailedSbrk_need = need;
  }
  collection_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

AllocWorld& AllocWorld::get() {
  static AllocWorld* w = new AllocWorld();
  return *w;
}

AllocWorld::AllocWorld() : world_(World::get()) {
  // Old areas below the world's heap (so that the world's hand-built
  // functions lie between GsOldAreas and the new space, as frame walkers
  // expect), the two halves above it.
  old_area_ = (world_.low_spare_begin() + 0xffff) & ~uint64_t{0xffff};
  code_area_ = old_area_ + kOldBytes;
  if (code_area_ + kCodeBytes > world_.heap_begin()) fatal("no room for the old areas");
  uint64_t new_lo = (world_.spare_begin() + 0xffff) & ~uint64_t{0xffff};
  semi_ = kSemiBytes;
  if (new_lo + 2 * semi_ > world_.spare_end()) fatal("no room for the halves");
  GsOldAreas = 0;
  GsLastOldArea = 0;
  GsOldAreaCt = 0;
  GsOldAreaSetup(old_area_, kOldBytes, kAreaOther);
  GsOldAreaSetup(code_area_, kCodeBytes, kAreaCode);
  GsOpenOldAreaFence = old_area_;
  GsNewFence = new_lo;
  GsNewFenceLV = new_lo + 16;
  GsNewTop = new_lo + 2 * semi_;
  GsNewTopLV = GsNewTop + 16;
  globs[2] = new_lo;
  world_.cell(GC_NEW_SPACE_FENCE) = new_lo;
  GsNewScavengeToArea = new_lo + semi_;
  GsNewAreaSetup(new_lo, semi_);
  mprotect(reinterpret_cast<void*>(GsNewScavengeToArea), semi_, PROT_NONE);
  blocks.push_back(world_.thread_block());
  this_thread_block = world_.thread_block();
  set_calls_allocation_hook(gs_calls_allocate);
  set_gc_request_collector(test_collect);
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
  uint64_t b = world_.thread_block_for_this_thread();
  this_thread_block = b;
  std::lock_guard<std::mutex> g(roots_mutex);
  blocks.push_back(b);
  return b;
}

void AllocWorld::detach_thread(uint64_t block) {
  gs_release_cons_page(block);
  std::lock_guard<std::mutex> g(roots_mutex);
  blocks.erase(std::remove(blocks.begin(), blocks.end(), block), blocks.end());
}

uint64_t AllocWorld::collections() const { return collection_count.load(); }

void AllocWorld::collect_now() { test_collect(0); }

void AllocWorld::set_budget_cap(int64_t bytes) {
  budget_cap = bytes;
  if (bytes && gs_budget_cell() > bytes) gs_budget_cell() = bytes;
}

int64_t AllocWorld::fresh_budget() const {
  uint64_t start = GsNewAllocationArea[kNewAreaStart];
  uint64_t words = (semi_ >> GS_PAGE_SHIFT) + 1;
  uint64_t other1 = (start + words * 8 + 15) & ~uint64_t{15};
  return int64_t(start + semi_ - other1 - kGsPageBytes);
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

bool AllocWorld::budget_exact() {
  return GsNewReserve == 0 && GsNewHidden == 0 &&
         gs_budget_cell() ==
             int64_t(GsNewAllocationArea[kNewAreaConsFrontier] - gs_bump_cell());
}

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
