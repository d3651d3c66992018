// Old-space allocation and code vectors (old_space.h).
//
// Invariants:
// - An area's free count is taken by compare-and-swap before its fill
//   pointer is advanced (also by compare-and-swap), so two threads never get
//   overlapping space; the area's page map is kept exact as the fill pointer
//   crosses pages.
// - Every new-space code vector of type 0x77 is on the chain (GsCVC_head
//   through prefix word 0) until the collector rebuilds it; old ones are not.
// - Isolated code vectors share no 8 KB page with another object: fillers
//   (or a 16-byte hole in new space) cover the rest of their block.
// - A carve leaves the parent a whole object (a remainder of 0 or at least
//   one header's worth) or fails before changing anything.
#include "kernel/alloc/old_space.h"

#include <atomic>
#include <cstdio>

#include "global_table.h"
#include "kernel/alloc/new_space.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/calls/native_entry.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/startup/kernel_entry.h"
#include "runtime_entry.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

extern "C" lisp_obj gs_failed_sbrk_error_rs(uint64_t need, uint64_t oldreq, uint64_t bmap,
                                            uint64_t sbrkamt, uint64_t hlimit, uint64_t failcode);

namespace {

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
constexpr uint64_t round16(uint64_t x) { return (x + 15) & ~uint64_t{15}; }
gs_area& area(uint64_t a) { return *reinterpret_cast<gs_area*>(a); }

// Collections asked for while a code vector is forced into old space.
constexpr int kTenureAttempts = 4;

// The found area is stored back in *start, so the next search skips the areas passed over here; 0
// is stored when none qualifies. min_free is only a threshold for the starting point: the area
// returned may still be too small for the request, which take_from_area decides.
uint64_t first_candidate(uint64_t* start, uint64_t kind, int64_t min_free) {
  uint64_t a = *start;
  while (a && !(area(a).kind == kind && area(a).free >= min_free)) a = area(a).next;
  *start = a;
  return a;
}

// Returns the start of s bytes, or 0 with the area unchanged when too little is free. Once the
// free count has been lowered the space is paid for, so the fill pointer's loop has no failure
// exit and retries until its own advance succeeds.
uint64_t take_from_area(uint64_t a, uint64_t s) {
  std::atomic_ref<int64_t> free(area(a).free);
  int64_t f = free.load(std::memory_order_relaxed);
  do {
    if (f - int64_t(s) < 0) return 0;
  } while (!free.compare_exchange_weak(f, f - int64_t(s), std::memory_order_acq_rel));
  std::atomic_ref<uint64_t> fill(area(a).fill);
  uint64_t o = fill.load(std::memory_order_relaxed);
  while (!fill.compare_exchange_weak(o, o + s, std::memory_order_acq_rel)) {
  }
  uint64_t end = o + s;
  // The next page start strictly above o, even when o is itself page-aligned. With 0x2000-byte
  // pages, o = 0x1f00 and s = 0x4200 give boundary 0x2000 and end 0x6100: pages 0x2000 and 0x4000
  // are marked covered, and page 0x6000 records 0x6100, where the next object will start.
  uint64_t boundary = (o + kGsPageBytes) & ~(kGsPageBytes - 1);
  if (end >= boundary) {
    for (uint64_t page = boundary; page + kGsPageBytes <= end; page += kGsPageBytes)
      *pagemap_word(area(a).pagemap_base, page) = kPagemapCovered;
    *pagemap_word(area(a).pagemap_base, end) = end;
  }
  return o;
}

// For references and addresses put into an existing holder, which go through the store barrier;
// the holder's fixnum slots are written directly.
void store(lisp_obj object, uint64_t word_index, lisp_obj value) {
  calls_store_barrier(object, reinterpret_cast<lisp_obj*>(&object_words(object)[word_index]),
                      value);
}

// A unit is 2 bytes, so a code vector spans 16 + 2 * units bytes from its header, before rounding.
void write_code_header(uint64_t* w, uint64_t units, uint8_t type = TYPE_CODE_VECTOR) {
  w[0] = type;
  w[1] = make_fixnum(int64_t(units));
}

// Old objects have no prefix, so a filler meant to cover g bytes is given the length g - 0x10.
void write_old_filler(uint64_t at, uint64_t length) {
  word(at) = TYPE_LONG_UB8_VECTOR;
  word(at + 8) = make_fixnum(int64_t(length));
}

// Covers length + 0x20 bytes, prefix and header included. Masking the stamp to 16 bits leaves the
// flags field at prefix + 0xa zero, an ordinary object.
void write_new_filler(uint64_t prefix, uint64_t stamp, uint64_t length) {
  word(prefix) = 0;
  word(prefix + 8) = stamp & 0xffff;
  word(prefix + 16) = TYPE_LONG_UB8_VECTOR;
  word(prefix + 24) = make_fixnum(int64_t(length));
}

// May allocate: the parent is read back from the holder's slot after the
// control string is made.
lisp_obj carve_error(uint64_t tb, const char* text, uint64_t k, const rooted& holder,
                     unsigned parent_slot, int64_t r) {
  lisp_obj nil = globs[1];
  lisp_obj fn = global_cell(nil, GC_FORMAT_ERROR_FUNCTION);
  // Fixnum 0 in the cell means there is no Lisp function to call, and the process exits after the
  // message. Otherwise nil is returned once the call comes back, and the carve hands that to its
  // caller with the parent untouched.
  if (fn != make_fixnum(0)) {
    lisp_obj control = gs_lisp_string(tb, text);
    lisp_obj parent = object_words(holder.get())[parent_slot];
    lisp_obj args[4] = {control, make_fixnum(int64_t(k)), parent, make_fixnum(r)};
    zyl_call_lisp(fn, 4, args, nullptr);
    return nil;
  }
  std::fprintf(stderr, "Carving too much (%lld) out of code-vector: remainder %lld\n", (long long)k,
               (long long)r);
  std::fflush(stderr);
  lisp_exit(1);
}

}  // namespace

// Returns a header address, or 0 for a refused size. Nonzero code_units asks for a code vector.
// When no area has room the object comes from new space: other objects are returned from there
// with no header written, while a code vector gets its header, joins the chain and must end up
// below GsNewFence.
uint64_t other_from_old(uint64_t tb, uint64_t size, uint64_t code_units, const rooted* slot) {
  if (size >= kLargestObjectBytes) return 0;
  uint64_t s = round16(size);
  bool code = code_units != 0;
  uint64_t want = kAreaOther;
  uint64_t a;
  if (code && GsSeparateCodeVectors) {
    want = kAreaCode;
    a = first_candidate(&GsOldCodeArea, kAreaCode, 1);
  } else if (s >= 0x200) {
    // Large requests keep their own starting point, which passes over areas with under 0x200 bytes
    // free; small requests can still use up those remainders.
    a = first_candidate(&GsOldBigOtherArea, kAreaOther, 0x200);
  } else {
    a = first_candidate(&GsOldSmallOtherArea, kAreaOther, 1);
  }
  for (; a; a = area(a).next) {
    // The starting area has the wanted kind, but later ones on the list may not.
    if (area(a).kind != want) continue;
    if (uint64_t o = take_from_area(a, s)) return o;
  }
  uint64_t p = gs_allocate_prefix(tb, s, kPrefixOrdinary, true);
  if (p == 0) return 0;
  uint64_t* w = reinterpret_cast<uint64_t*>(p + kPrefixBytes);
  if (!code) return uint64_t(w);
  write_code_header(w, code_units);
  lisp_obj v = other_reference(w);
  // The header is written before the vector goes on the chain, so no reader of the chain finds it
  // without one.
  link_code_vector(v);
  if (slot) {
    // The collector tenures the vector at its next runs (stamp 0); a bounded
    // number of tries, then the shortage is reported as a storage error.
    slot->set(v);
    for (int i = 0; i < kTenureAttempts && object_start(slot->get()) >= GsNewFence; ++i)
      gs_request_collection(tb, 0);
    // A collection may have moved the vector, so the slot and not the local holds its address.
    v = slot->get();
  }
  if (object_start(v) >= GsNewFence) gs_failed_sbrk_error_rs(s, 1, 0, 0, 0, 0);
  return object_start(slot ? slot->get() : v);
}

// Pushes onto the chain without a lock. The link word is rewritten on each try because a failed
// exchange reloads h with the new head. The count is raised in a separate step and can briefly lag
// behind the chain.
lisp_obj link_code_vector(lisp_obj v) {
  uint64_t p = reference_prefix(v);
  std::atomic_ref<uint64_t> head(GsCVC_head);
  uint64_t h = head.load(std::memory_order_relaxed);
  do {
    word(p) = h;
  } while (!head.compare_exchange_weak(h, p, std::memory_order_acq_rel));
  std::atomic_ref<uint64_t>(GsCVC_count).fetch_add(1, std::memory_order_acq_rel);
  return v;
}

// The new-space map records prefix addresses, so the reference is converted first. Returns the
// prefix when the entry was lowered, else nil.
lisp_obj adjust_new_pagemap_entry(lisp_obj x) {
  uint64_t p = reference_prefix(x);
  return gs_lower_new_pagemap_entry(p) ? p : globs[1];
}

// The last area starting at or below x wins, which relies on GsOldAreas being linked in ascending
// address order. Slot 9 of the holder caches the area and slot 8 the object start it was found
// for.
lisp_obj find_ocode_area(lisp_obj x, lisp_obj holder) {
  lisp_obj nil = globs[1];
  uint64_t found = 0;
  for (uint64_t a = GsOldAreas; a && a <= x; a = area(a).next) found = a;
  if (!found) return nil;
  if (holder != nil) {
    store(holder, 9, found);
    store(holder, 8, object_start(x));
  }
  return found;
}

// The area is looked up through the parent in slot 7, not through child, so slot 7 must already
// name an object in the same area. The cache is valid when slot 8 plus the 0x12 tag equals slot 7:
// start 0x5000 matches reference 0x5012. Entries are only ever lowered here; nil means nothing
// changed.
lisp_obj adjust_old_pagemap_entry(lisp_obj child, lisp_obj holder) {
  lisp_obj nil = globs[1];
  uint64_t* h = object_words(holder);
  uint64_t a = h[7] == h[8] + 0x12 ? h[9] : find_ocode_area(h[7], holder);
  if (a == nil || !a) return nil;
  uint64_t start = object_start(child);
  uint64_t& e = *pagemap_word(area(a).pagemap_base, start);
  if (e > child) {
    e = start;
    return start;
  }
  return nil;
}

// Takes two pages more than the vector needs and puts its prefix on a page boundary. For b =
// 0x10010, p is 0x12000 and the gap 0x1ff0, which leaves 0x4000 - 0x1ff0 = 0x2010 bytes behind the
// vector. That rest exceeds a page whatever the gap, so the filler runs past the end of the
// vector's last page.
lisp_obj gs_new_isolated_code_vector(uint64_t tb, uint64_t length, uint16_t flags) {
  uint64_t units = length + 8;
  uint64_t s = round16(2 * units + 16);
  uint64_t b = gs_allocate_large(tb, s + 0x4000 + kPrefixBytes, kPrefixOrdinary, true);
  uint64_t p = (b + kGsPageBytes - 1) & ~(kGsPageBytes - 1);
  uint64_t gap = p - b;
  // A 16-byte gap cannot hold a prefix and a header. It is marked as a hole instead: the all-ones
  // word sets the flags field to kPrefixHole. A larger gap becomes a filler that reuses the prefix
  // already written at b.
  if (gap == 16) {
    word(b) = 16;
    word(b + 8) = ~uint64_t{0};
  } else if (gap > 16) {
    word(b + 16) = TYPE_LONG_UB8_VECTOR;
    word(b + 24) = make_fixnum(int64_t(gap - 0x20));
  }
  uint64_t* w = reinterpret_cast<uint64_t*>(p + kPrefixBytes);
  write_code_header(w, units);
  word(p) = 0;
  // The shift places the flags at prefix + 0xa and leaves the stamp below them 0.
  word(p + 8) = uint64_t(flags) << 16;
  lisp_obj v = other_reference(w);
  // The block was taken as one object starting at b; now that it is split, the pages where the
  // vector and the trailing filler begin must point at them.
  adjust_new_pagemap_entry(v);
  link_code_vector(v);
  uint64_t e = p + kPrefixBytes + s;
  uint64_t trailing = (b + kPrefixBytes + s + 0x4000) - e;
  write_new_filler(e, gs_generation_stamp(), trailing - 0x20);
  gs_lower_new_pagemap_entry(e);
  return v;
}

lisp_obj gs_new_isolated_old_code_vector(uint64_t tb, uint64_t length, const rooted& holder,
                                         const rooted& scratch) {
  uint64_t units = length + 8;
  uint64_t s = round16(2 * units + 16);
  // The unit count matches the enlarged block: 0x2000 extra units are the 0x4000 extra bytes. If
  // the block has to pass through new space, its header then describes all of it while the
  // collector moves it.
  uint64_t a = other_from_old(tb, s + 0x4000, units + 0x2000, &scratch);
  uint64_t p = (a + kGsPageBytes - 1) & ~(kGsPageBytes - 1);
  uint64_t e = p + s;
  if (p > a) write_old_filler(a, p - a - 0x10);
  uint64_t* w = reinterpret_cast<uint64_t*>(p);
  write_code_header(w, units);
  lisp_obj v = other_reference(w);
  // Slot 7 is set before the page map is touched, since adjust_old_pagemap_entry finds the area
  // through it.
  store(holder.get(), 7, v);
  if (p > a) adjust_old_pagemap_entry(v, holder.get());
  write_old_filler(e, a + 0x4000 - p - 0x10);
  adjust_old_pagemap_entry(e + 0x12, holder.get());
  // This is the vector's own last word, not the filler's. The 8 units added to length keep it
  // beyond the units the caller asked for.
  word(e - 8) = ~uint64_t{0};
  return v;
}

lisp_obj gs_new_old_code_vector(uint64_t tb, uint64_t length, bool code_mode,
                                const rooted& scratch) {
  uint64_t units = length + 8;
  uint64_t h = other_from_old(tb, 2 * units + 16, code_mode ? units : 0, &scratch);
  uint64_t* w = reinterpret_cast<uint64_t*>(h);
  write_code_header(w, units);
  lisp_obj v = other_reference(w);
  // With code_mode, other_from_old has already linked a vector that came from new space; linking
  // here as well would put it on the chain twice.
  if (h >= GsNewFence && !code_mode) link_code_vector(v);
  return v;
}

// Mode 1 makes an isolated new vector kept in holder slot 5, mode 2 an isolated old one kept in
// slot 7, and mode 0 an unchained vector of type 0x7e. Other modes, non-fixnums included, give an
// ordinary code vector, or an isolated one when the global cell is not 0. Modes 1 and 2 fall back
// to that when the slots they need were not passed.
lisp_obj gs_new_code_vector(uint64_t tb, lisp_obj length, lisp_obj mode, const rooted* holder,
                            const rooted* scratch) {
  lisp_obj nil = globs[1];
  if (!fixnump(length) || fixnum_value(length) < 0)
    return raise_internal_error(tb, InternalError::SubscriptRange, {length});
  uint64_t l = uint64_t(fixnum_value(length));
  uint64_t units = l + 8, size;
  if (!gs_checked_size(16, units, 2, &size))
    return raise_internal_error(tb, InternalError::VectorTooLong, {length});
  int64_t m = fixnump(mode) ? fixnum_value(mode) : -1;
  if ((m == 1 || m == 2) && !holder) m = -1;
  if (m == 2 && !scratch) m = -1;
  if (m == 1) {
    lisp_obj v = gs_new_isolated_code_vector(tb, l, kPrefixNeverTenure);
    store(holder->get(), 5, v);
    return v;
  }
  if (m == 2) return gs_new_isolated_old_code_vector(tb, l, *holder, *scratch);
  if (m != 0 && global_cell(nil, GC_ISOLATED_CODE_VECTOR_MODE) != 0)
    return gs_new_isolated_code_vector(tb, l, 0);
  // The result needs no test for 0: gs_checked_size has already refused every size at which
  // gs_allocate_prefix returns 0.
  uint64_t p = gs_allocate_prefix(tb, size, kPrefixOrdinary);
  uint64_t* w = reinterpret_cast<uint64_t*>(p + kPrefixBytes);
  write_code_header(w, units, m == 0 ? uint8_t(0x7e) : uint8_t(TYPE_CODE_VECTOR));
  lisp_obj v = other_reference(w);
  if (m != 0) link_code_vector(v);
  return v;
}

// Cuts the child from the parent's top end, so the parent keeps its address. Totals include prefix
// and header, 0x20 bytes. A parent of 0x1000 units has f = 0x2020; length 0x78 gives 0x80 units
// and k = 0x120, so r = 0x1f00: the child lies 0x1f00 above the parent, which keeps (0x1f00 -
// 0x20) / 2 = 0xf70 units. Totals are multiples of 16, so a remainder of 16 is the one positive
// value refused.
lisp_obj gs_carve_new_code_vector(uint64_t tb, uint64_t length, const rooted& holder) {
  lisp_obj nil = globs[1];
  uint64_t units = length + 8;
  lisp_obj parent = object_words(holder.get())[5];
  uint64_t f = round16(uint64_t(fixnum_value(object_words(parent)[1])) * 2 + 0x20);
  uint64_t k = round16(2 * units + 0x20);
  int64_t r = int64_t(f) - int64_t(k);
  if (r < 0 || (r > 0 && r < 0x20))
    return carve_error(tb, "Carving too much (~d) out of new code-vector: ~s (total size: ~d)~%", k,
                       holder, 5, r);
  lisp_obj c = parent + f - k;
  uint64_t* w = object_words(c);
  write_code_header(w, units);
  // Clears stamp and flags, so the child does not carry the kPrefixNeverTenure that a mode 1
  // parent was made with. The chain link in prefix word 0 is not touched.
  word(reference_prefix(c) + 8) = 0;
  // An exact fit makes the child the parent itself, at the same address and with its existing
  // chain link, so nothing is linked; the holder just lets go of it.
  if (r == 0) {
    store(holder.get(), 5, nil);
    object_words(holder.get())[4] = make_fixnum(0);
    return c;
  }
  object_words(parent)[1] = make_fixnum((r - 0x20) / 2);
  link_code_vector(c);
  adjust_new_pagemap_entry(c);
  return c;
}

// As for new space, but without prefixes: the overhead is 0x10, so each nonzero remainder has room
// for the parent's header. A parent of 0x1000 units has f = 0x2010; 0x80 units give k = 0x110 and
// r = 0x1f00, leaving the parent 0xf78 units.
lisp_obj gs_carve_old_code_vector(uint64_t tb, uint64_t length, const rooted& holder) {
  lisp_obj nil = globs[1];
  uint64_t units = length + 8;
  lisp_obj parent = object_words(holder.get())[7];
  uint64_t f = round16(uint64_t(fixnum_value(object_words(parent)[1])) * 2 + 0x10);
  uint64_t k = round16(2 * units + 0x10);
  int64_t r = int64_t(f) - int64_t(k);
  if (r < 0)
    return carve_error(tb, "Carving too much (~d) out of old code-vector: ~s (total size: ~d)~%", k,
                       holder, 7, r);
  lisp_obj c = parent + f - k;
  uint64_t* w = object_words(c);
  write_code_header(w, units);
  if (r == 0) {
    store(holder.get(), 7, nil);
    object_words(holder.get())[6] = make_fixnum(0);
    return c;
  }
  object_words(parent)[1] = make_fixnum((r - 0x10) / 2);
  // Slot 7 still names the parent here, which is what the area lookup needs.
  adjust_old_pagemap_entry(c, holder.get());
  word(object_start(c) - 8) = ~uint64_t{0};
  return c;
}

extern "C" {

lisp_obj new_code_vector_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  if (f->nargs() < 3) f->arg(2) = nil;
  // The scratch root gets a valid value before anything can allocate, since a collection's stack
  // scan may visit it.
  f->root(0) = nil;
  rooted holder(f->arg(2)), scratch(f->root(0));
  return gs_new_code_vector(tb, f->arg(0), f->nargs() >= 2 ? f->arg(1) : nil, &holder, &scratch);
}

}  // extern "C"
