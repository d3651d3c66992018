// The reference verifier and the heap verifier (verifier.h).
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/gc/scavenger/lispstatic.h"

#include <cstdio>
#include <vector>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/heaps.h"
#include "kernel/threads/thread_registry.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
// Decides whether a word is a valid Lisp reference, for one slot or for the entire heap. The slot
// half turns a word into a code from its tag and the space its address falls in; the wrappers then
// call a procedure, zero the slot or report it. The heap half first walks old and new space,
// checking their bookkeeping and recording where objects start. Only then does it check the slots
// of objects, roots and stacks against that record. The first inconsistency ends the run through
// gserror.
uint64_t zero_bad_pointers = 0, bad_pointers_zeroed = 0, dump_stack = 0, inside_ggc_sift = 0;
extern uint64_t zyl_pll, zyl_pllend;
void get_frameptr(void);
void end_of_smp_runtime(void);
__attribute__((weak)) uint64_t zyl_pll = 0;
__attribute__((weak)) uint64_t zyl_pllend = 0;
}

namespace {

uint64_t cell(unsigned k) { return global_cell(nilval, k); }

// Forwarding marks and odd hole sizes are accepted only while this holds; at other times the
// new-space walk rejects them.
bool in_collection() { return InScavenge != 0 || GsInGlobalGc != 0; }

// Compares only symbol and remote tags with the header type. Every other tag passes, so a caller
// that must refuse a symbol under TAG_OTHER tests that itself. sift additionally admits type 0x62
// under both checked tags.
int auo_tag_ok(uint64_t header, lisp_obj ref, int sift) {
  uint8_t type = header_type(header);
  unsigned tag = tag_of(ref);
  if (tag == TAG_SYMBOL) return type == TYPE_SYMBOL || type == TYPE_LOCATIVE || (sift && type == 0x62);
  if (tag == TAG_REMOTE) return type == TYPE_REMOTE_OBJECT || (sift && type == 0x62);
  return 1;
}

// The header word to size an object by: its copy's when it moved during the
// collection in progress.
uint64_t* sizing_header(uint64_t header) {
  // The flags sit 8 bytes below the header. Once an object has moved, its header word holds the
  // reference to the copy, so the size must be read there.
  if ((W(header - 8) & kFlagForwarded) && in_collection()) return object_words(W(header));
  return P(header);
}

// New-space objects carry a 16-byte prefix (p, with the flags in its second word) before the
// header, and the walk steps from prefix to prefix. current picks the allocation half, otherwise
// the from area with its own map and fill.
int r_verify_other_ptr_new(lisp_obj ref, int current, int sift) {
  uint64_t header = object_start(ref), p = header - 16;
  uint64_t fill = current ? gs_bump_cell() : GsNewFromArea.fill;
  uint64_t base = current ? GsNewPagemap : GsNewFromArea.pagemap_base;
  uint64_t first = current ? GsNewOther1 : GsNewFromArea.first_other;
  if (p >= fill) return 0;
  // Without precise checking, an address below the fill is accepted even when it lies in the
  // middle of an object.
  if (!precise_r_verify) return 1;
  uint64_t q = pagemap_walk_start(base, first, p);
  while (q <= p) {
    uint64_t flags = W(q + 8);
    // A hole keeps its whole size in its first word. Size 0 would stop the walk from advancing, so
    // it counts as invalid; a p inside a hole is stepped over and ends as 0.
    if ((flags & kFlagsMask) == kFlagsHole) {
      uint64_t size = W(q);
      if (size == 0 || (!in_collection() && (size & 15) != 0)) return 0;
      q += size;
      continue;
    }
    if (flags & kFlagForwarded) {
      if (!in_collection()) return 0;
      // The original header is gone, so the tag is checked against the header of the copy.
      if (q == p) return auo_tag_ok(*object_words(W(q + 16)), ref, sift);
    } else if (q == p) {
      return auo_tag_ok(W(q + 16), ref, sift);
    }
    uint64_t units = ausize_other(sizing_header(q + 16));
    if (units == 0) return 0;
    // The prefix plus the object: with 3 units at q = 0x1000 the next prefix is at 0x1040.
    q += 16 + units * 16;
  }
  return 0;
}

// Old objects have no prefix, so the walk compares header addresses directly. g is valid only if a
// step lands exactly on it; an address inside an object is overshot and gives 0.
int r_verify_other_ptr_old(uint64_t g, uint64_t a) {
  gs_area& area = area_at(a);
  if (g >= area.fill) return 0;
  if (!precise_r_verify) return 1;
  uint64_t q = pagemap_walk_start(area.pagemap_base, area.first_other, g);
  while (q < g) {
    // The last three object starts stay in globals, newest in GsScanHist1, where they can still be
    // read if sizing the next object faults.
    GsScanHist3 = GsScanHist2;
    GsScanHist2 = GsScanHist1;
    GsScanHist1 = q;
    uint64_t units = ausize_other(P(q));
    if (units == 0) return 0;
    q += units * 16;
  }
  return q == g;
}

// The range includes the area's own header and page map, so a hit does not yet mean that g is an
// object; callers still compare with first_other or the cons frontier.
uint64_t area_of(uint64_t g) {
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next)
    if (g >= a && g < area_at(a).end) return a;
  return 0;
}

// Each thread's range runs from its newest call record to its stack base. A thread without a Lisp
// stack record is tested from this function's own frame instead.
bool on_a_stack(uint64_t g) {
  uint64_t here = uint64_t(__builtin_frame_address(0));
  bool found = false;
  struct cx_t { uint64_t g, here; bool* found; } cx{g, here, &found};
  gs_for_each_thread(
      [](uint64_t tb, void* c) {
        auto* x = static_cast<cx_t*>(c);
        uint64_t base = W(tb + THREAD_BLOCK_STACK_BASE_OFFSET);
        uint64_t clink = thread_block_clink(tb);
        uint64_t low = clink_has_lisp_stack(clink) ? clink : x->here;
        if (x->g >= low && x->g < base) *x->found = true;
      },
      &cx);
  return found || stack_allocated_p(g);
}

}  // namespace

extern "C" {

// Measures from this function's own frame, so the answer is meaningful only when running on the
// requesting thread's stack. With no requesting thread it is 0.
int stack_allocated_p(uint64_t address) {
  uint64_t sp = uint64_t(__builtin_frame_address(0));
  uint64_t tb = gs_requesting_thread;
  if (tb == 0) return 0;
  return address > sp && address < W(tb + THREAD_BLOCK_STACK_BASE_OFFSET);
}

int r_verify_old_cons(uint64_t g, uint64_t a) {
  gs_area& area = area_at(a);
  uint64_t page = g & ~(kPage - 1);
  // The frontier test must come first: below it the page start holds no cons-page header, and
  // these two words would be read from object data.
  return g >= area.cons_frontier && g >= W(page + CONS_PAGE_FIRST_OFFSET) &&
         g < W(page + CONS_PAGE_FILL_OFFSET);
}

int r_verify_new_cons(uint64_t g, int current) {
  uint64_t frontier = current ? GsNewAllocationArea[kNewAreaConsFrontier] : GsNewFromArea.cons_frontier;
  uint64_t page = g & ~(kPage - 1);
  if (g < frontier || g < W(page + CONS_PAGE_FIRST_OFFSET)) return 0;
  // In the from area the page's fill word bounds the conses; in the allocation half the bound
  // comes from thread_page_conslimit.
  uint64_t limit = current ? thread_page_conslimit(page) : W(page + CONS_PAGE_FILL_OFFSET);
  return g < limit;
}

// Codes: 0 a heap address with no fitting object, 1 nil's tag on another value, 2 a tag no
// reference uses, 3 outside the known places or old space skipped, 4 not a pointer, 5 static code
// or a stack, 6 nil, t or the unbound marker, 7 a cons, 9 another object, 10 lispstatic. Callers
// compare ranges of these numbers, so their order matters.
int r_verify_gen(uint64_t* slot, int skip_old, int current, int sift) {
  lisp_obj v = *slot;
  unsigned tag = tag_of(v);
  if (tag == 0 || tag == 8 || tag == TAG_IMMEDIATE) return 4;
  if (tag == TAG_NIL) return v == nilval ? 6 : 1;
  if (!heap_tag_p(tag)) return 2;
  if (v == cell(GC_T) || v == cell(GC_UNBOUND_MARKER)) return 6;
  uint64_t g = object_start(v);
  uint64_t hi = current ? GsNewAllocationArea[kNewAreaEnd] : GsNewFromArea.end;
  uint64_t lo = current ? GsNewOther1 : GsNewFromArea.first_other;
  uint64_t heap_end = lisp_heap.desired_end > GsNewTop ? lisp_heap.desired_end : GsNewTop;
  // New space outside the chosen half is rejected before any memory there is read, so a reference
  // left pointing into the other half gives 0.
  if (g >= GsNewFence && g <= heap_end && !(g >= lo && g < hi)) return 0;
  if (g < GsOldAreas || g >= hi) {
    // These bounds are inclusive and compared with the tagged value, not with the object address
    // g.
    if (Gslispstatic_count > 0 && v >= Gslispstatic_min && v <= Gslispstatic_max) return 10;
    if (tag == TAG_OTHER) {
      // Both ends of the first range are 0 when only the weak definitions are linked; the strict
      // comparisons then make it empty.
      if ((g > zyl_pll && g < zyl_pllend) || (g >= malloc_low_water && g < malloc_high_water) ||
          (g >= cell(0x801) && g < cell(0x809)))
        return 5;
      // A static function object's code vector: its runtime entry's code.
      if (g >= reinterpret_cast<uint64_t>(&get_frameptr) &&
          g < reinterpret_cast<uint64_t>(&end_of_smp_runtime))
        return 5;
    }
    // Stack addresses count only when checking against the allocation half; with current 0 they
    // fall through to 3.
    if (current && on_a_stack(g)) return 5;
    return 3;
  }
  if (g >= lo && g < hi) {
    if (tag == TAG_CONS) return r_verify_new_cons(g, current) ? 7 : 0;
    uint64_t fill = current ? gs_bump_cell() : GsNewFromArea.fill;
    return g < fill && r_verify_other_ptr_new(v, current, sift) ? 9 : 0;
  }
  // The answer is 3 and not 0 so that verified_funcall neither visits nor zeroes a slot that
  // refers to old space.
  if (skip_old) return 3;
  uint64_t a = area_of(g);
  if (a == 0) return 3;
  if (tag == TAG_CONS) return r_verify_old_cons(g, a) ? 7 : 0;
  gs_area& area = area_at(a);
  if (g < area.first_other || g >= area.fill) return 0;
  uint8_t type = header_type(W(g));
  // auo_tag_ok lets any type pass under TAG_OTHER, so the two types that have tags of their own
  // are refused here.
  if (tag == TAG_OTHER && (type == TYPE_SYMBOL || type == TYPE_REMOTE_OBJECT)) return 0;
  // The cheap header test comes before the object walk. With sift 0 the global inside_ggc_sift can
  // still relax it.
  if (!auo_tag_ok(W(g), v, sift ? 1 : int(inside_ggc_sift))) return 0;
  return r_verify_other_ptr_old(g, a) ? 9 : 0;
}

int r_verify(uint64_t* slot, int skip_old, int current) { return r_verify_gen(slot, skip_old, current, 0); }

int verify_slot(uint64_t* slot, int skip_old, int current) {
  int code = r_verify(slot, skip_old, current);
  if (dump_stack) {
    zylprintf("Verify 0x%llx -> 0x%llx = %d\n", static_cast<unsigned long long>(uint64_t(slot)),
              static_cast<unsigned long long>(*slot), code);
    std::fflush(stdout);
  }
  return code;
}

// Both modes check against the allocation half; mode 0 only runs setGsNewFrom beforehand. The
// check works on a local copy, so a dumped slot address is that of the copy.
int value_verify(lisp_obj ref, int mode) {
  if (mode == 0) setGsNewFrom();
  lisp_obj slot = ref;
  return verify_slot(&slot, 0, 1);
}

uint64_t verified_funcall(uint64_t* slot, int skip_old, void (*proc)(uint64_t*)) {
  int code = verify_slot(slot, skip_old, 0);
  // Only codes that name a movable or lispstatic object reach proc. The check runs against the
  // from area, as a scavenge needs it.
  if (code == 7 || code == 9 || code == 10) {
    proc(slot);
    return 0;
  }
  // Code 3 is left alone: the word may be a skipped old reference, which is no proof of a bad
  // pointer.
  if (code < 3 && zero_bad_pointers) {
    *slot = 0;
    return ++bad_pointers_zeroed;
  }
  return uint64_t(code);
}

void gsgc_validate_slot_gen(uint64_t* slot, int sift) {
  int code = r_verify_gen(slot, 0, 1, sift);
  // Here 3 is invalid as well, unlike in verified_funcall, because old space is not skipped.
  if (code <= 3) {
    zylprintf("Invalid pointer (0x%llx) at 0x%llx, verify=>%d\n",
              static_cast<unsigned long long>(*slot), static_cast<unsigned long long>(uint64_t(slot)),
              code);
    std::fflush(stdout);
    gsbpv(slot);
  }
}
void gsgc_validate_slot(uint64_t* slot) { gsgc_validate_slot_gen(slot, 0); }
}

// ---- the heap verifier -----------------------------------------------------------

namespace {

// Object starts of the walked spaces, one bit per 16 bytes from `low`.
struct start_map {
  uint64_t low = 0, high = 0;
  std::vector<uint64_t> others, conses;
  void reset(uint64_t lo, uint64_t hi) {
    low = lo;
    high = hi;
    // Rounds up to whole words: 0x410 bytes are 65 units and need 2 words.
    uint64_t words = ((hi - lo) / 16 + 63) / 64;
    others.assign(words, 0);
    conses.assign(words, 0);
  }
  // Unit 70 is bit 6 of word 1. There is no bounds check, so a marked address must lie in [low,
  // high); the queries test that themselves.
  static void set(std::vector<uint64_t>& m, uint64_t i) { m[i >> 6] |= uint64_t{1} << (i & 63); }
  static bool get(const std::vector<uint64_t>& m, uint64_t i) { return (m[i >> 6] >> (i & 63)) & 1; }
  bool inside(uint64_t a) const { return a >= low && a < high; }
  void other(uint64_t a) { set(others, (a - low) / 16); }
  void cons(uint64_t a) { set(conses, (a - low) / 16); }
  bool is_other(uint64_t a) const { return inside(a) && get(others, (a - low) / 16); }
  bool is_cons(uint64_t a) const { return inside(a) && get(conses, (a - low) / 16); }
};

struct verifier {
  const char* when;
  start_map starts;

  // The walks rely on this not returning: after a size of 0 they would otherwise loop on the same
  // object.
  [[noreturn]] void fail(const char* what, uint64_t address, uint64_t value) {
    zylprintf("Heap verification failed %s: %s at 0x%llx (0x%llx)\n", when, what,
              static_cast<unsigned long long>(address), static_cast<unsigned long long>(value));
    std::fflush(stdout);
    gserror("Heap verification failed at 0x%llx", address, 1);
    __builtin_unreachable();
  }

  // Checks the page-map word of every page from the start of `first` to
  // `end` against the object starts found by the walk.
  void check_pagemap(uint64_t base, const std::vector<uint64_t>& objs, uint64_t lo, uint64_t fill) {
    // objs is in ascending order, so i only moves forward and the check is linear in pages plus
    // objects.
    size_t i = 0;
    for (uint64_t page = lo & ~(kPage - 1); page < fill; page += kPage) {
      while (i < objs.size() && objs[i] < page) ++i;
      // A page's word names the first object starting in it: with starts at page+0x40 and
      // page+0x200 it must be page+0x40. A page lying wholly inside an object that began earlier
      // must read kPagemapCovered.
      uint64_t expect = (i < objs.size() && objs[i] < page + kPage) ? objs[i] : kPagemapCovered;
      if (page + kPage <= lo) expect = kPagemapCovered;
      // On the last page, when no object starts there, the word holds the fill pointer instead.
      if (expect == kPagemapCovered && page + kPage > fill && fill > page) expect = fill;
      uint64_t m = *pagemap_word(base, page);
      if (m != expect && !(expect == fill && m == kPagemapCovered && fill == page))
        fail("page map word", page, m);
    }
  }

  // Objects must tile the space from first_other to fill exactly, and the area's counters must
  // match what the walk finds.
  void walk_old(uint64_t a) {
    gs_area& area = area_at(a);
    if (area.linked_mark != GS_AREA_LINKED_MARK) fail("area not linked", a, area.linked_mark);
    std::vector<uint64_t> objs;
    for (uint64_t q = area.first_other; q < area.fill;) {
      uint64_t units = ausize_other(P(q));
      if (units == 0) fail("bad object in old space", q, W(q));
      starts.other(q);
      objs.push_back(q);
      q += units * 16;
      if (q > area.fill) fail("object past the fill pointer", q, area.fill);
    }
    check_pagemap(area.pagemap_base, objs, area.first_other, area.fill);
    // With 0x3000 bytes between fill and frontier and 0x1000 withheld, free must be 0x2000.
    if (area.free != int64_t(area.cons_frontier - area.fill - area.withheld))
      fail("area free count", a, uint64_t(area.free));
    if (area.cons_pages != (area.end - area.cons_frontier) / kPage)
      fail("area cons-page count", a, area.cons_pages);
    for (uint64_t page = area.cons_frontier; page < area.end; page += kPage) {
      if (*pagemap_word(area.pagemap_base, page) != kPagemapConsPage) fail("cons page map", page, 0);
      // Cells past the page's fill word are not recorded, so a reference to one fails later.
      for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < W(page + CONS_PAGE_FILL_OFFSET); c += 16)
        starts.cons(c);
    }
  }

  void walk_new() {
    std::vector<uint64_t> objs;
    uint64_t bump = gs_bump_cell();
    for (uint64_t q = GsNewOther1; q < bump;) {
      uint64_t flags = W(q + 8);
      // Holes go in too, since a page-map word may name one. The map uses prefix addresses, while
      // starts records headers, 16 bytes higher.
      objs.push_back(q);
      if ((flags & kFlagsMask) == kFlagsHole) {
        if (W(q) == 0 || (W(q) & 15)) fail("bad hole in new space", q, W(q));
        q += W(q);
        continue;
      }
      // The heap is taken as settled here, so a mark that the slot check follows during a
      // collection is an error.
      if (flags & kFlagForwarded) fail("forwarding mark left in new space", q, flags);
      uint64_t units = ausize_other(P(q + 16));
      if (units == 0) fail("bad object in new space", q + 16, W(q + 16));
      starts.other(q + 16);
      q += 16 + units * 16;
      if (q > bump) fail("object past the bump pointer", q, bump);
    }
    check_pagemap(GsNewPagemap, objs, GsNewOther1, bump);
    uint64_t end = GsNewAllocationArea[kNewAreaEnd];
    uint64_t frontier = GsNewAllocationArea[kNewAreaConsFrontier];
    for (uint64_t page = frontier; page < end; page += kPage) {
      if (*pagemap_word(GsNewPagemap, page) != kPagemapConsPage) fail("new cons page map", page, 0);
      uint64_t limit = thread_page_conslimit(page);
      for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < limit; c += 16) {
        if (tag_of(W(c)) == TAG_FORWARDED_CONS) fail("forwarded cons left in new space", c, W(c));
        starts.cons(c);
      }
    }
    int64_t budget = gs_budget_cell();
    // Every byte from GsNewOther1 to the end must be accounted for once. Of 0x100000 bytes, with
    // 0x20000 in objects, 0x30000 in cons pages, 0x10000 reserved and none hidden, the budget must
    // be 0xA0000. A negative budget wraps and still sums correctly.
    uint64_t accounted = uint64_t(budget) + (bump - GsNewOther1) + (end - frontier) + GsNewReserve +
                         GsNewHidden;
    if (accounted != end - GsNewOther1) fail("new-space budget does not add up", uint64_t(budget), accounted);
    uint64_t n = 0;
    for (uint64_t p = GsCVC_head; p != 0; p = W(p)) {
      // Bounds a circular chain: with a count of 3 the loop stops at n = 5, and the comparison
      // below then fails.
      if (++n > GsCVC_count + 1) break;
      if (!starts.is_other(p + 16) || header_type(W(p + 16)) != TYPE_CODE_VECTOR)
        fail("code chain names no code vector", p, W(p + 16));
    }
    if (n != GsCVC_count) fail("code-vector chain count", n, GsCVC_count);
  }

  // A slot's value must name a live object (or be no heap reference).
  void check_value(uint64_t* slot, bool old_slot) {
    lisp_obj v = *slot;
    unsigned tag = tag_of(v);
    if (tag == 0 || tag == 8 || tag == TAG_IMMEDIATE) return;
    if (tag == TAG_NIL) {
      if (v != nilval) fail("tag 9 but not nil", uint64_t(slot), v);
      return;
    }
    if (!heap_tag_p(tag)) fail("a tag no reference uses", uint64_t(slot), v);
    if (v == cell(GC_T) || v == cell(GC_UNBOUND_MARKER)) return;
    uint64_t g = object_start(v);
    // The LV bounds apply to the tagged value and span both halves, so a reference into the unused
    // half gets its own message below.
    bool in_new = v >= GsNewFenceLV && v < GsNewTopLV;
    if (in_new || starts.inside(g)) {
      if (in_new && (g < GsNewOther1 || g >= GsNewAllocationArea[kNewAreaEnd]))
        fail("reference into the unused half", uint64_t(slot), v);
      bool ok = tag == TAG_CONS ? starts.is_cons(g) : starts.is_other(g);
      if (!ok) fail("reference to no object", uint64_t(slot), v);
      if (tag != TAG_CONS && !auo_tag_ok(W(g), v, 0)) fail("tag disagrees with type", uint64_t(slot), v);
      // The card bit records that an old slot refers to new space; a scavenge going by the cards
      // would miss this slot and leave it stale.
      if (in_new && old_slot && root_bit(card_index(uint64_t(slot))) != 1)
        fail("old slot refers to new space without its card bit", uint64_t(slot), v);
      return;
    }
    // Old objects were settled through starts above, so old space is skipped here, and any
    // remaining code below 4 is an error.
    int code = r_verify_gen(slot, 1, 1, 0);
    if (code < 4) fail("reference outside every known place", uint64_t(slot), v);
    if (code == 10 && old_slot && root_bit(card_index(uint64_t(slot))) != 1)
      fail("old slot refers to a lispstatic object without its card bit", uint64_t(slot), v);
  }

  void check_object(uint64_t header, bool old) {
    uint64_t* h = P(header);
    uint8_t type = header_type(h[0]);
    // A symbol's word 1 is checked on its own, as the stack scan also does, besides the words
    // reference_words_of reports.
    if (type == TYPE_SYMBOL) check_value(&h[1], old);
    if (type == TYPE_FUNCTION) {
      // A function's checked words run from 3 to the header field plus 8: a field of 4 means words
      // 3 to 12. Words 1 and 2 are passed over.
      uint64_t last = uint64_t(header_field16(h[0])) + 8;
      for (uint64_t k = 3; k <= last; ++k) check_value(&h[k], old);
      return;
    }
    if (type == TYPE_SYSVECTOR) return;
    reference_words r = reference_words_of(h);
    for (uint64_t k = 0; k < r.count; ++k) check_value(&h[r.first + k], old);
  }

  // Must follow walk_old and walk_new: it steps by object size without checking for 0 or
  // overshoot, which those walks have already ruled out.
  void check_heap() {
    for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
      gs_area& area = area_at(a);
      for (uint64_t q = area.first_other; q < area.fill; q += ausize_other(P(q)) * 16)
        check_object(q, true);
      for (uint64_t page = area.cons_frontier; page < area.end; page += kPage)
        for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < W(page + CONS_PAGE_FILL_OFFSET); c += 16) {
          check_value(P(c), true);
          check_value(P(c + 8), true);
        }
    }
    for (uint64_t q = GsNewOther1; q < gs_bump_cell();) {
      if ((W(q + 8) & kFlagsMask) == kFlagsHole) {
        q += W(q);
        continue;
      }
      check_object(q + 16, false);
      q += 16 + ausize_other(P(q + 16)) * 16;
    }
    uint64_t end = GsNewAllocationArea[kNewAreaEnd];
    for (uint64_t page = GsNewAllocationArea[kNewAreaConsFrontier]; page < end; page += kPage) {
      uint64_t limit = thread_page_conslimit(page);
      for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < limit; c += 16) {
        check_value(P(c), false);
        check_value(P(c + 8), false);
      }
    }
  }
};

// The callbacks below take no verifier argument and reach the run through this pointer, so only
// one verification can run at a time.
verifier* current_verifier = nullptr;
void root_check(uint64_t* slot) { current_verifier->check_value(slot, false); }
void stack_precise(uint64_t* slot, void*) { current_verifier->check_value(slot, false); }
// Conservatively scanned words may hold any bits, so a bad-looking one proves nothing and is
// ignored.
void stack_conservative(uint64_t*, void*) {}

}  // namespace

extern "C" void gs_verify_heap(const char* when) {
  verifier v{when, {}};
  current_verifier = &v;
  // One map spans old and new space, from the first old area to the higher of the two addresses.
  uint64_t heap_end = GsNewTop > GsOldAreas ? GsNewTop : GsOldAreas;
  v.starts.reset(GsOldAreas, heap_end);
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) v.walk_old(a);
  v.walk_new();
  v.check_heap();
  // Roots: global cells and thread records, external slots, stacks.
  char* saved = smp_dumplisp_hpiheader;
  // The value saved above is put back afterwards, so the scan leaves smp_dumplisp_hpiheader as it
  // was.
  scan_global_slots(root_check, [](uint64_t*) {}, 0);
  smp_dumplisp_hpiheader = saved;
  scan_external_slots(root_check);
  // Lispstatic objects: their slots are scanned whenever they are reached,
  // so none may name a vacated or missing object.
  each_lispstatic([](uint64_t* header, void*) { current_verifier->check_object(uint64_t(header), false); },
                  nullptr);
  // Has to precede the scans below, which follow only the caller links in word 0 of each frame.
  if (prelink_native_stacks() != 0) v.fail("bad stack frame", 0, 0);
  gs_for_each_thread(
      [](uint64_t tb, void*) {
        if (!clink_has_lisp_stack(thread_block_clink(tb))) return;
        stack_scan_procs p{stack_precise, stack_conservative, nullptr, nullptr};
        uint64_t bad = rs_scan_stackspace(tb, nilval, p);
        if (bad != 0) current_verifier->fail("stack frame link", bad, 0);
      },
      nullptr);
  if (failing_retaddr != nullptr) v.fail("return address into no code vector", uint64_t(failing_retaddr), 0);
  current_verifier = nullptr;
}
