// The copying engine of the scavenger: slot checkers that evacuate what a
// slot refers to from the from-half into the to-half or into old space
// (tenuring), the space allocators of copies, and the Cheney catch-up loops.
//
// Invariants:
// - A forwarded mark exists only in from-space, between the root scan and the
//   end of the scavenge: a moved cons's car holds new start + 0x13 (tag 3); a
//   moved other object has flag 1 in its prefix (header - 8) and its header
//   word holds the copy's tagged reference.
// - No recursion: lists are copied along their cdrs, everything else by the
//   catch-up scan pointers (new-space conses by page, new-space others from
//   GsCCOther to the bump pointer, tenured objects from each area's tenure
//   scan pointer to its fill pointer, tenured conses from the persistent
//   position).
// - A precise slot is visited once per pass: a second visit finds a to-half
//   reference and is fatal ("Object already pointing to target newspace
//   half").
// - An object is tenured when its stamp s, less GsTenureLimit (as signed
//   64-bit numbers), is at most 0 and it is not marked never-tenured.
// Calling context: world stopped, on the collecting thread, inside scavenge1.
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
void checknslot(uint64_t* slot);
void ochecknslot(uint64_t* slot);
void checkngroup(uint64_t* base, uint64_t count);
void checkcslot(uint64_t* slot);
void checkretaddr(uint64_t* slot);
int check_weak_slot(uint64_t* slot);

uint64_t copynewother(uint64_t prefix, unsigned type, unsigned tag);
uint64_t copynewcodevec(uint64_t prefix, uint64_t header);
uint64_t gsgc_other_from_new(uint64_t bytes);
uint64_t gsgc_codevec_from_new(uint64_t bytes);
uint64_t gsgc_other_from_old(uint64_t bytes);
uint64_t gsgc_codevec_from_old(uint64_t bytes);
uint64_t grab_old_other(uint64_t area, uint64_t bytes);
uint64_t cons_from_old(void);
uint64_t page_from_old(void);

void copycatchup_init(void);
void tenurecatchup_init(void);
void copycatchup_cons(void);
int copycatchup_other(void);
int tenurecatchup_cons(void);
int tenurecatchup_other(void);
int tenurecatchup_finalizations(void);

// Page-map upkeep when a fill pointer moves from `from` to `to` (biased base).
void gs_pagemap_advance(uint64_t biased_base, uint64_t from, uint64_t to);
}

// The scans that read conses in address order (the catch-ups, the dirty
// old pages) meet cars naming anything in from-space: their targets start
// loading a few conses early. A list built by pushing has its later conses
// just below its head, so the two lines below a cons are loaded too. The
// scanned lines themselves were written long before (a kept list's conses
// are appended far ahead of the scan), so they are loaded further ahead
// still, and the car read ahead is then at hand. Inlined early: as a
// separate function the compiler takes it for pure and drops its calls.
namespace gs_prefetch {
constexpr uint64_t kCarAhead = 8 * 16;
constexpr uint64_t kScanAhead = 32 * 16;
[[gnu::always_inline]] inline void prefetch_car(uint64_t cons, uint64_t end) {
  if ((cons & 63) == 0) __builtin_prefetch(reinterpret_cast<void*>(cons + (kScanAhead - kCarAhead)));
  if (cons >= end) return;
  uint64_t v = *reinterpret_cast<const uint64_t*>(cons);
  if (lisp::heap_tag_p(lisp::tag_of(v))) {
    const char* a = reinterpret_cast<const char*>(lisp::object_start(v));
    if (lisp::tag_of(v) == lisp::TAG_CONS) {
      __builtin_prefetch(a, 1);
      __builtin_prefetch(a - 64, 1);
      __builtin_prefetch(a - 128, 1);
    } else {
      __builtin_prefetch(a - 8, 1);
    }
  }
}
// The catch-ups scan cons pages from the top page down, each upward: the
// hardware's stream prefetch does not cross into the page below, so its
// header and first lines are asked for while the page above is scanned.
[[gnu::always_inline]] inline void prefetch_page_start(uint64_t page, uint64_t header_bytes) {
  const char* p = reinterpret_cast<const char*>(page);
  __builtin_prefetch(p);
  for (uint64_t k = header_bytes & ~uint64_t{63}; k < header_bytes + kScanAhead; k += 64) __builtin_prefetch(p + k);
}
}  // namespace gs_prefetch
