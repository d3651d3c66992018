// The copying engine (copying.h): checknslot and its companions, the
// allocators of copies in the to-half and in old space, and the catch-up
// loops.
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/copying.h"

#include <cstring>

#include "global_table.h"
#include "kernel/gc/scavenger/code_chains.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/weak_chains.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

namespace {


constexpr uint64_t kQueueEnd = ~uint64_t{0};

// Set when old space had no cons page left in this pass (cleared as each
// pass starts, after the policy has adjusted the areas).
bool old_cons_pages_spent = false;

uint64_t stamp() { return gs_generation_stamp(); }

[[noreturn]] void fatal(const char* format, uint64_t argument) {
  gserror(format, argument, 1);
  __builtin_unreachable();
}

void scan_hist(uint64_t obj) {
  GsScanHist3 = GsScanHist2;
  GsScanHist2 = GsScanHist1;
  GsScanHist1 = obj;
}

// Stamp of a copy kept in new space: s - GsTenureLimit, within 16 bits.
uint64_t lowered_stamp(uint64_t flags) {
  int64_t d = int64_t(flags & kPrefixStampMask) - GsTenureLimit;
  if (d < 0) d = 0;
  if (d > 0xffff) d = 0xffff;
  return uint64_t(d);
}

bool tenure_p(uint64_t flags) {
  if (flags & kFlagNeverTenure) return false;
  return int64_t(flags & kPrefixStampMask) - GsTenureLimit <= 0;
}

cons_page& page_of(uint64_t cons) { return *reinterpret_cast<cons_page*>(cons & ~(kPage - 1)); }

// The survivor cons page of generation e, with room; fatal when new space
// has no page left (the space policy sizes the to-half so that it does).
uint64_t survivor_page(int64_t e) {
  if (e < 0) e = 0;
  if (e > int64_t(kGenConsPages) - 1) e = kGenConsPages - 1;
  uint64_t page = GsGenConsPage[e];
  if (page == 0 || W(page + CONS_PAGE_FILL_OFFSET) >= W(page + CONS_PAGE_LIMIT_OFFSET)) {
    page = conspage_from_new();
    if (page == 0)
      fatal("No new-space cons page for a surviving cons of generation %lld", uint64_t(e));
    W(page + CONS_PAGE_GENERATION_OFFSET) = uint64_t(e);
    GsGenConsPage[e] = page;
  }
  return page;
}

// Procedures of the catch-up scans: new space and tenured objects.
void checknslot_each(uint64_t* slot) { checknslot(slot); }
void copycatchup_structure(uint64_t* base, uint64_t count) { checkngroup(base, count); }
void copycatchup_function(uint64_t* header) {
  scan_function_words(header, checknslot_each, checkcslot);
}
void tenurecatchup_structure(uint64_t* base, uint64_t count) {
  for (uint64_t i = 1; i <= count; ++i) ochecknslot(base + i);
}
void tenured_code_slot(uint64_t* slot) {
  checkcslot(slot);
  cnoteroot(slot);
}
void tenurecatchup_function(uint64_t* header) {
  scan_function_words(header, ochecknslot, tenured_code_slot);
}

uint64_t hole_flags() { return kFlagsHole; }

}  // namespace

extern "C" {

void gs_pagemap_advance(uint64_t base, uint64_t from, uint64_t to) {
  uint64_t p = from >> GS_PAGE_SHIFT, q = to >> GS_PAGE_SHIFT;
  if (q <= p) return;
  for (uint64_t k = p + 1; k < q; ++k) W(base + k * 8) = kPagemapCovered;
  W(base + q * 8) = to;
}

// ---- slot checkers ----------------------------------------------------------

}  // extern "C"

namespace {
// Every reference but one to a cons of the from-half's cons area (those go
// to evacuate_cons_chain): references outside from-space, errors, and
// other objects.
[[gnu::noinline]] void checknslot_general(uint64_t* slot) {
  lisp_obj v = *slot;
  unsigned tag = tag_of(v);
  if (!heap_tag_p(tag)) return;
  uint64_t start = object_start(v);
  if (start < GsNewFromArea.first_other || start >= GsNewFromArea.end) {
    if (tag == TAG_OTHER && Gslispstatic_count > 0 && v >= Gslispstatic_min && v <= Gslispstatic_max)
      mark_lispstatic(v, checkngroup);
    if (v >= GsNewFenceLV && v < GsNewTopLV)
      fatal("Object already pointing to target newspace half: 0x%llx", uint64_t(slot));
    return;
  }
  // A from-space cons here lies below the cons area.
  if (tag == TAG_CONS) fatal("scavenge found ref to cons outside cons area in 0x%llx", uint64_t(slot));
  // The prefix is the 16 bytes before the header; its flags word is
  // header - 8.
  if (start >= GsNewFromArea.fill)
    fatal("scavenge found ref to noncons outside noncons area in 0x%llx", uint64_t(slot));
  uint64_t& flags = W(start - 8);
  if (flags & kFlagForwarded) {
    *slot = (W(start) & ~TAG_MASK) | tag;
    return;
  }
  lisp_obj r = copynewother(start - 16, header_type(W(start)), tag);
  W(start) = r;
  flags |= kFlagForwarded;
  *slot = r;
}

// A reference to a cons of the from-half's cons area: the common case, which
// the chain below copies without the general checks.
struct from_conses {
  uint64_t low, span;
  from_conses() : low(GsNewFromArea.cons_frontier), span(GsNewFromArea.end - GsNewFromArea.cons_frontier) {}
  bool holds(lisp_obj v) const { return tag_of(v) == TAG_CONS && object_start(v) - low < span; }
};

// Where a chain's survivors go: the survivor page of one generation, its
// fill kept here until the chain leaves the page. A plain value, so that
// the chain loop keeps it in registers; `raw` is the from-page generation
// it was chosen for, so a run of conses from pages of one generation costs
// one compare.
struct survivor_cursor {
  uint64_t raw = ~uint64_t{0};
  int64_t generation = -1;
  uint64_t page = 0, fill = 0, limit = 0;
};

int64_t survivor_generation(int64_t e) {
  if (e < 0) e = 0;
  if (e > int64_t(kGenConsPages) - 1) e = kGenConsPages - 1;
  return e;
}

[[gnu::noinline]] survivor_cursor take_survivor_page(survivor_cursor to, uint64_t raw, int64_t e) {
  if (to.page != 0) W(to.page + CONS_PAGE_FILL_OFFSET) = to.fill;
  uint64_t page = survivor_page(e);
  to.raw = raw;
  to.generation = e;
  to.page = page;
  to.fill = W(page + CONS_PAGE_FILL_OFFSET);
  to.limit = W(page + CONS_PAGE_LIMIT_OFFSET);
  // A page above the catch-up's position is scanned again from here.
  if (page > GsCCPCons && W(page + CONS_PAGE_QUEUE_LINK_OFFSET) == 0) {
    W(page + CONS_PAGE_QUEUE_LINK_OFFSET) = GsCCPQueue;
    W(page + CONS_PAGE_RESCAN_FROM_OFFSET) = to.fill;
    GsCCPQueue = page;
  }
  return to;
}

// Where a chain's tenured conses go: old space's cons page, its fill kept
// here while the chain runs.
struct tenure_cursor {
  uint64_t page = 0, fill = 0, limit = 0;
};

[[gnu::noinline]] tenure_cursor take_tenure_page(tenure_cursor old) {
  if (old.page != 0) W(old.page + CONS_PAGE_FILL_OFFSET) = old.fill;
  uint64_t cell = cons_from_old();
  if (cell == 0) return tenure_cursor{};
  // The cell cons_from_old handed out is the cursor's next.
  old.page = GsOldConsPage;
  old.fill = cell;
  old.limit = W(old.page + CONS_PAGE_LIMIT_OFFSET);
  return old;
}

// Copies the from-space cons *slot names and the conses along its cdrs
// (tenured when its page's generation has reached the tenure limit, else
// onto the survivor page of its generation), leaving the forward in each
// car. The bounds, the tenure limit, both pages' fills and the next
// reference stay in registers: stores into the heap would otherwise make
// the compiler reload them for every cons. The slot after the last cons
// copied goes to the general checker.
[[gnu::always_inline]] inline void evacuate_cons_chain(uint64_t* slot, const from_conses& from) {
  const int64_t tenure_limit = GsTenureLimit;
  survivor_cursor to;
  tenure_cursor old;
  uint64_t new_bytes = 0, old_bytes = 0, waiting = 0;
  lisp_obj v = *slot;
  for (;;) {
    uint64_t start = object_start(v);
    uint64_t car = W(start);
    if (tag_of(car) == TAG_FORWARDED_CONS) {
      *slot = car - 2;
      break;
    }
    uint64_t cdr = W(start + 8);
    uint64_t raw = page_of(start).generation;
    uint64_t cell;
    if (raw == to.raw && to.fill < to.limit) {
      cell = to.fill;
      to.fill += 16;
      new_bytes += 16;
    } else {
      int64_t e = int64_t(raw) - tenure_limit;
      // As many tries for old space as conses that want it: the policy
      // counts the conses that could not be tenured.
      if (e < 1 && old.fill >= old.limit) {
        if (old_cons_pages_spent) waiting += 1;
        else old = take_tenure_page(old);
      }
      if (e < 1 && old.fill < old.limit) {
        cell = old.fill;
        old.fill += 16;
        old_bytes += 16;
      } else {
        int64_t g = survivor_generation(e);
        if (to.page == 0 || to.fill >= to.limit || g != to.generation)
          to = take_survivor_page(to, e < 1 ? ~uint64_t{0} : raw, g);
        else if (e >= 1) to.raw = raw;
        cell = to.fill;
        to.fill += 16;
        new_bytes += 16;
      }
    }
    W(cell) = car;
    W(cell + 8) = cdr;
    W(start) = cell + 0x13;
    *slot = cell + 0x11;
    slot = P(cell + 8);
    v = cdr;
    if (!from.holds(v)) {
      if (heap_tag_p(tag_of(v))) {
        if (to.page != 0) W(to.page + CONS_PAGE_FILL_OFFSET) = to.fill;
        if (old.page != 0) W(old.page + CONS_PAGE_FILL_OFFSET) = old.fill;
        to.page = old.page = 0;
        new_copy += new_bytes;
        old_copy += old_bytes;
        GsConsTenuresWaiting += waiting;
        new_bytes = old_bytes = waiting = 0;
        checknslot_general(slot);
      }
      break;
    }
  }
  if (to.page != 0) W(to.page + CONS_PAGE_FILL_OFFSET) = to.fill;
  if (old.page != 0) W(old.page + CONS_PAGE_FILL_OFFSET) = old.fill;
  new_copy += new_bytes;
  old_copy += old_bytes;
  GsConsTenuresWaiting += waiting;
}

// cnoteroot's test with the bounds in registers: most slots of tenured
// conses hold immediates or old references and need no call.
struct young_referents {
  uint64_t low = GsNewFenceLV, high = GsNewTopLV;
  bool statics = Gslispstatic_count > 0;
  uint64_t static_low = Gslispstatic_min, static_high = Gslispstatic_max;
  [[gnu::always_inline]] void note(uint64_t* slot) const {
    lisp_obj v = *slot;
    unsigned t = tag_of(v);
    if (t == TAG_FIXNUM_EVEN || t == TAG_FIXNUM_ODD || t == TAG_IMMEDIATE) return;
    if (v >= low && v < high) noteroot(slot);
    else if (statics && v >= static_low && v <= static_high) notelispstatic(slot);
  }
};

// The catch-up scans' test of a survivor's car.
[[gnu::always_inline]] inline void check_car_in(uint64_t cons, const from_conses& from) {
  lisp_obj v = W(cons);
  if (from.holds(v)) evacuate_cons_chain(P(cons), from);
  else if (heap_tag_p(tag_of(v))) checknslot_general(P(cons));
}
}  // namespace

extern "C" {

void checknslot(uint64_t* slot) {
  from_conses from;
  if (from.holds(*slot)) evacuate_cons_chain(slot, from);
  else checknslot_general(slot);
}

void ochecknslot(uint64_t* slot) {
  checknslot(slot);
  cnoteroot(slot);
}

void checkngroup(uint64_t* base, uint64_t count) {
  for (uint64_t i = 1; i <= count; ++i) checknslot(base + i);
}

void checkcslot(uint64_t* slot) {
  checknslot(slot);
  lisp_obj v = *slot;
  uint64_t& entry = slot[-3];
  if (tag_of(v) == TAG_OTHER && entry >= GsNewFenceLV && entry < GsNewTopLV) entry = v - 2;
}

void checkretaddr(uint64_t* slot) {
  uint64_t a = *slot;
  if (a < GsNewFence) return;
  uint64_t prefix = code_tree_find(a);
  if (prefix == 0) {
    if (checking_boe_slot == 0 && a < GsNewTop) retaddrfail(slot);
    return;
  }
  uint64_t header = prefix + 16;
  if ((W(prefix + 8) & kFlagForwarded) == 0) {
    W(header) = copynewother(prefix, header_type(W(header)), TAG_OTHER);
    W(prefix + 8) |= kFlagForwarded;
  }
  uint64_t new_prefix = object_start(W(header)) - 16;
  *slot = a + (new_prefix - prefix);
}

int check_weak_slot(uint64_t* slot) {
  lisp_obj v = *slot;
  unsigned tag = tag_of(v);
  if (!heap_tag_p(tag)) return 0;
  uint64_t start = object_start(v);
  // A lispstatic object nothing else reached is freed at the end of this
  // scavenge: an element naming it would dangle.
  if (start < GsNewFromArea.first_other || start >= GsNewFromArea.end) return lispstatic_unreached(v);
  if (tag == TAG_CONS) {
    uint64_t car = W(start);
    if (tag_of(car) != TAG_FORWARDED_CONS) return 1;
    *slot = car - 2;
    return 0;
  }
  if ((W(start - 8) & kFlagForwarded) == 0) return 1;
  // The forward carries the tag of the slot that copied first; keep ours.
  *slot = (W(start) & ~TAG_MASK) | tag;
  return 0;
}

// ---- copies ---------------------------------------------------------------------

uint64_t copynewother(uint64_t prefix, unsigned type, unsigned tag) {
  uint64_t header = prefix + 16;
  if (prefix >= GsNewAllocationArea[kNewAreaStart] && prefix < GsNewAllocationArea[kNewAreaEnd])
    fatal("Trying to copy pointer already copied (0x%llx)", prefix);
  if (type == TYPE_CODE_VECTOR) return copynewcodevec(prefix, header) - TAG_OTHER + tag;
  if (type == TYPE_SHORT_RESERVED) gserror1(header + 0x12);
  uint64_t bytes = ausize_other(P(header)) * 16;
  if (bytes == 0) gserror1(header + 0x12);
  if (type == TYPE_MV_VECTOR) {
    uint64_t words = bytes / 8;
    for (uint64_t k = (W(header + 8) >> 3) + 2; k < words; ++k) W(header + 8 * k) = 0;
  }
  uint64_t flags = W(prefix + 8);
  uint64_t room;
  if (!tenure_p(flags)) {
    new_copy += bytes;
    room = gsgc_other_from_new(bytes);
    W(room - 8) = (flags & ~(kPrefixStampMask | kFlagForwarded)) | lowered_stamp(flags);
  } else {
    room = gsgc_other_from_old(bytes);
    if (room < GsNewOther1) old_copy += bytes;
    else new_copy += bytes;
  }
  std::memcpy(P(room), P(header), bytes);
  return room + 16 + tag;
}

uint64_t copynewcodevec(uint64_t prefix, uint64_t header) {
  uint64_t n = W(header + 8) >> 3;
  uint64_t bytes = ((n + 15) >> 3) * 16;
  uint64_t flags = W(prefix + 8);
  uint64_t room;
  if (flags & kFlagNeverTenure) {
    room = gsgc_codevec_from_new(bytes);
    W(room - 8) = (flags & ~(kPrefixStampMask | kFlagForwarded)) | lowered_stamp(flags);
  } else {
    room = gsgc_codevec_from_old(bytes);
  }
  std::memcpy(P(room), P(header), bytes);
  if (room >= GsNewOther1) {
    W(room - 16) = GsCVC_head;
    GsCVC_head = room - 16;
    GsCVC_count += 1;
    new_copy += bytes;
  } else {
    W(room + bytes - 8) = ~uint64_t{0};
    old_copy += bytes;
  }
  return room + 16 + TAG_OTHER;
}

uint64_t gsgc_other_from_new(uint64_t bytes) {
  uint64_t need = bytes + 16;
  int64_t& budget = gs_budget_cell();
  if (budget < int64_t(need)) fatal("Scavenger invoked itself recursively.", 0);
  uint64_t& bump = gs_bump_cell();
  uint64_t p = bump;
  W(p) = 0;
  W(p + 8) = stamp() & kPrefixStampMask;
  bump = p + need;
  budget -= int64_t(need);
  gs_pagemap_advance(GsNewPagemap, p, p + need);
  return p + 16;
}

uint64_t gsgc_codevec_from_new(uint64_t bytes) {
  uint64_t need = bytes + 0x4010;
  int64_t& budget = gs_budget_cell();
  if (budget < int64_t(need)) fatal("Scavenger invoked itself recursively.", 0);
  uint64_t& bump = gs_bump_cell();
  uint64_t p0 = bump, end = p0 + need;
  uint64_t prefix = (p0 + kPage - 1) & ~(kPage - 1);
  if (prefix > p0) {
    W(p0) = prefix - p0;
    W(p0 + 8) = hole_flags();
  }
  W(prefix) = 0;
  W(prefix + 8) = (stamp() & kPrefixStampMask) | kFlagNeverTenure;
  uint64_t tail = prefix + 16 + bytes;
  W(tail) = end - tail;
  W(tail + 8) = hole_flags();
  bump = end;
  budget -= int64_t(need);
  gs_pagemap_advance(GsNewPagemap, p0, end);
  W(GsNewPagemap + (prefix >> GS_PAGE_SHIFT) * 8) = prefix;
  if ((tail >> GS_PAGE_SHIFT) != (prefix >> GS_PAGE_SHIFT) && (tail >> GS_PAGE_SHIFT) != (end >> GS_PAGE_SHIFT))
    W(GsNewPagemap + (tail >> GS_PAGE_SHIFT) * 8) = tail;
  return prefix + 16;
}

uint64_t grab_old_other(uint64_t a, uint64_t bytes) {
  if (a < GsOpenOldAreaFence) fatal("Tried to allocate old object into closed old area: 0x%llx.", a);
  gs_area& area = area_at(a);
  if (area.free < int64_t(bytes)) return 0;
  area.free -= int64_t(bytes);
  uint64_t obj = area.fill;
  area.fill = obj + bytes;
  gs_pagemap_advance(area.pagemap_base, obj, area.fill);
  return obj;
}

namespace {
// Room in the first old area of `kind` from `*hint` on; updates the hint.
uint64_t from_old(uint64_t bytes, uint64_t* hint, uint64_t kind, int64_t min_free) {
  uint64_t a = *hint;
  while (a != 0 && (area_at(a).kind != kind || area_at(a).free < min_free)) a = area_at(a).next;
  *hint = a;
  for (; a != 0; a = area_at(a).next) {
    if (area_at(a).kind != kind) continue;
    uint64_t room = grab_old_other(a, bytes);
    if (room != 0) return room;
  }
  return 0;
}
}  // namespace

uint64_t gsgc_other_from_old(uint64_t bytes) {
  bytes = (bytes + 15) & ~uint64_t{15};
  uint64_t room = bytes >= 512 ? from_old(bytes, &GsOldBigOtherArea, kAreaOther, 512)
                               : from_old(bytes, &GsOldSmallOtherArea, kAreaOther, 1);
  if (room != 0) return room;
  GsOtherTenuresWaiting += bytes;
  room = gsgc_other_from_new(bytes);
  W(room - 8) &= ~kPrefixStampMask;  // stamp 0: tenured at the next scavenge
  return room;
}

uint64_t gsgc_codevec_from_old(uint64_t bytes) {
  uint64_t room = from_old(bytes, &GsOldCodeArea, kAreaCode, 1);
  if (room != 0) return room;
  GsCodeTenuresWaiting += bytes;
  room = gsgc_codevec_from_new(bytes);
  W(room - 8) &= ~(kPrefixStampMask | kFlagNeverTenure);
  return room;
}

uint64_t cons_from_old(void) {
  uint64_t page = GsOldConsPage;
  if (page != 0 && W(page + CONS_PAGE_FILL_OFFSET) < W(page + CONS_PAGE_LIMIT_OFFSET)) {
    uint64_t cell = W(page + CONS_PAGE_FILL_OFFSET);
    W(page + CONS_PAGE_FILL_OFFSET) = cell + 16;
    return cell;
  }
  // Old space gains no room during a pass: once no page was left, every
  // later cons of the pass waits without walking the areas again.
  page = old_cons_pages_spent ? 0 : page_from_old();
  if (page == 0) {
    old_cons_pages_spent = true;
    GsConsTenuresWaiting += 1;
    return 0;
  }
  gs_area& area = area_at(GsOldPageArea);
  area.cons_pages += 1;
  W(page + CONS_PAGE_KIND_OFFSET) = 0;
  W(area.pagemap_base + (page >> GS_PAGE_SHIFT) * 8) = kPagemapConsPage;
  W(page + CONS_PAGE_FILL_OFFSET) = page + 0x60;
  W(page + CONS_PAGE_LIMIT_OFFSET) = page + kPage;
  GsOldConsPage = page;
  return page + 0x50;
}

// ---- catch-up loops -------------------------------------------------------------

void copycatchup_init(void) {
  GsCCPCons = GsNewAllocationArea[kNewAreaEnd] - kPage;
  GsCCICons = GsCCPCons + CONS_PAGE_HEADER_BYTES;
  GsCCOther = GsNewOther1;
  GsCCPQueue = kQueueEnd;
}

void copycatchup_cons(void) {
  const from_conses from;
  for (;;) {
    while (GsCCPQueue != kQueueEnd) {
      uint64_t page = GsCCPQueue;
      GsCCPQueue = W(page + CONS_PAGE_QUEUE_LINK_OFFSET);
      W(page + CONS_PAGE_QUEUE_LINK_OFFSET) = 0;
      // Up to the fill of now: a cons copied onto this page meanwhile queues
      // the page again from its own place, and is scanned there once.
      uint64_t end = W(page + CONS_PAGE_FILL_OFFSET);
      for (uint64_t c = W(page + CONS_PAGE_RESCAN_FROM_OFFSET); c < end; c += 16) {
        gs_prefetch::prefetch_car(c + gs_prefetch::kCarAhead, end);
        check_car_in(c, from);
      }
    }
    // The scan position lives in registers here; copies read only the page.
    uint64_t page = GsCCPCons, c = GsCCICons;
    // The frontier is read afresh: copies take survivor pages below it
    // while the scan runs, and the scan must reach them.
    uint64_t& frontier = GsNewAllocationArea[kNewAreaConsFrontier];
    for (;;) {
      if (page - kPage >= frontier && page >= kPage)
        gs_prefetch::prefetch_page_start(page - kPage, CONS_PAGE_HEADER_BYTES);
      uint64_t end;
      while (c < (end = W(page + CONS_PAGE_FILL_OFFSET))) {
        gs_prefetch::prefetch_car(c + gs_prefetch::kCarAhead, end);
        check_car_in(c, from);
        c += 16;
      }
      uint64_t below = page - kPage;
      if (below < frontier) break;
      GsCCPCons = page = below;
      c = below + CONS_PAGE_HEADER_BYTES;
    }
    GsCCICons = c;
    if (GsCCPQueue == kQueueEnd) return;
  }
}

int copycatchup_other(void) {
  int worked = 0;
  while (GsCCOther < gs_bump_cell()) {
    uint64_t p = GsCCOther;
    if ((W(p + 8) & kFlagsMask) == kFlagsHole) {
      GsCCOther = p + W(p);
      continue;
    }
    uint64_t header = p + 16;
    scan_hist(header);
    uint64_t units = gs_push_weak_object(p);
    if (units != 0) {
      GsCCOther = header + units * 16;
      worked = 1;
      continue;
    }
    if (header_type(W(header)) == TYPE_SYMBOL_VALUE_VECTOR) fix_svvector_locatives(P(header));
    units = scan_other_item(P(header), copycatchup_structure, copycatchup_function,
                                     checknslot_each);
    GsCCOther = header + units * 16;
    worked = 1;
  }
  return worked;
}

void tenurecatchup_init(void) {
  old_cons_pages_spent = false;
  // Every old cons that exists now (the collector's earlier tenures and any
  // a mutator made since) is scanned through its card; the catch-up covers
  // exactly the conses this scavenge tenures, from the current fill on.
  if (GsOldConsPage != 0) {
    for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next)
      if (GsOldConsPage >= a && GsOldConsPage < area_at(a).end) GsTenureCatchupConsArea = a;
    GsTenureCatchupConsPage = GsOldConsPage;
    GsTenureCatchupConsItem = W(GsOldConsPage + CONS_PAGE_FILL_OFFSET);
  }
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next)
    area_at(a).tenure_scan = area_at(a).tenure_mark;
  GSTCACons = GsTenureCatchupConsArea;
  GSTCPCons = GsTenureCatchupConsPage;
  GSTCICons = GsTenureCatchupConsItem;
}

int tenurecatchup_cons(void) {
  const from_conses from;
  const young_referents young;
  int worked = 0;
  uint64_t a = GsTenureCatchupConsArea;
  uint64_t page = GsTenureCatchupConsPage;
  uint64_t item = GsTenureCatchupConsItem;
  while (a != 0) {
    gs_area& area = area_at(a);
    if (page != 0) {
      if (page - kPage >= area.cons_frontier && page >= kPage)
        gs_prefetch::prefetch_page_start(page - kPage, CONS_PAGE_HEADER_BYTES);
      uint64_t end;
      while (item < (end = W(page + CONS_PAGE_FILL_OFFSET))) {
        gs_prefetch::prefetch_car(item + gs_prefetch::kCarAhead, end);
        young.note(P(item + 8));
        check_car_in(item, from);
        young.note(P(item));
        item += 16;
        GsTenureCatchupConsItem = item;
        worked = 1;
      }
      uint64_t below = page - kPage;
      if (below >= area.cons_frontier) {
        page = below;
        item = page + CONS_PAGE_HEADER_BYTES;
        GsTenureCatchupConsPage = page;
        GsTenureCatchupConsItem = item;
        continue;
      }
    }
    // The next area that holds cons pages.
    uint64_t next = area.next;
    while (next != 0 && area_at(next).cons_frontier >= area_at(next).end) next = area_at(next).next;
    if (next == 0) break;
    a = next;
    page = area_at(a).end - kPage;
    item = page + CONS_PAGE_HEADER_BYTES;
    GsTenureCatchupConsArea = a;
    GsTenureCatchupConsPage = page;
    GsTenureCatchupConsItem = item;
  }
  return worked;
}

int tenurecatchup_other(void) {
  int worked = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    gs_area& area = area_at(a);
    while (area.tenure_scan < area.fill) {
      uint64_t obj = area.tenure_scan;
      scan_hist(obj);
      uint64_t units;
      if (header_type(W(obj)) == TYPE_CODE_VECTOR) {
        units = ausize_other(P(obj));
      } else {
        if (header_type(W(obj)) == TYPE_SYMBOL_VALUE_VECTOR) fix_svvector_locatives(P(obj));
        units = scan_other_item(P(obj), tenurecatchup_structure, tenurecatchup_function, ochecknslot);
      }
      if (units == 0) gserror1(obj + 0x12);
      area.tenure_scan = obj + units * 16;
      area.tenure_mark = area.tenure_scan;
      worked = 1;
    }
  }
  return worked;
}
}
