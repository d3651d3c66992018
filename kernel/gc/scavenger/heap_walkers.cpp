// The procedure walkers (heap_walkers.h).
//
// Invariants:
// - Every reference word of every object walked reaches the slot (or
//   range) procedure once; functions' and closures' entry words go to the
//   return-address procedure instead.
// - The single-object scanners install their procedures in the walk
//   globals and put the previous ones back, so a scan inside a
//   gsgc_scan_all_slots walk leaves them as they were.
// - A weak long vector scanned with the weak flag: elements that verify as
//   live references (class 4 or more) reach the slot procedure, those that
//   name nothing (below 3) become nil, class 3 stays; its mark is cleared.
#include "kernel/gc/scavenger/heap_walkers.h"

#include "global_table.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/heap_walk.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/verifier.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
// gsgc_sas_cons and gsgc_sas_other have no parameter for these procedures and read them here, so
// both must stay set until the walk that uses them has ended.
gsgc_slot_proc gsgc_sas_slotproc = nullptr, gsgc_sas_retproc = nullptr;
// Headers of the last three objects visited, newest in _1.
uint64_t GsScanHist_gsa_1 = 0, GsScanHist_gsa_2 = 0, GsScanHist_gsa_3 = 0;
}

namespace {

constexpr uint8_t kWeakMark = 0x80;  // header byte 1 of a weak long vector

// Shifts the oldest entry first; copying _1 into _2 before _2 into _3 would lose one.
void remember(uint64_t object) {
  GsScanHist_gsa_3 = GsScanHist_gsa_2;
  GsScanHist_gsa_2 = GsScanHist_gsa_1;
  GsScanHist_gsa_1 = object;
}

void each_slot(uint64_t* first, uint64_t count, gsgc_slot_proc slot) {
  for (uint64_t k = 0; k < count; ++k) slot(first + k);
}

// The length word is a fixnum: h[1] = 40 gives n = 5, and the elements are h[2] to h[6]. An
// element is classified before the slot procedure gets a chance to rewrite it.
void weak_elements(uint64_t* h, gsgc_slot_proc slot) {
  uint64_t n = h[1] >> 3;
  int current = InScavenge ? 0 : 1;
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t* e = &h[2 + k];
    int c = verify_slot(e, 0, current);
    if (c >= 4) slot(e);
    else if (c < 3) *e = nilval;
  }
  // Clears 0x8000 in the header word, so a later scan with the weak flag treats the vector as an
  // ordinary one.
  h[0] &= ~(uint64_t{kWeakMark} << 8);
}

// Carries the caller's procedures through the walk's single context pointer; record is what the
// cons procedure receives.
struct general_cx {
  gsgc_cons_proc cons;
  uint64_t record[3];
  gsgc_other_proc other;
  uint64_t other_data;
  gsgc_area_proc area;
  uint64_t area_data;
};

}  // namespace

extern "C" {

uint64_t gsscan_cons_end(uint64_t page) { return heapwalk::cons_end(page); }

uint64_t c_funcall_proc_addr(uint64_t (*proc)(uint64_t), uint64_t argument) { return proc(argument); }

// The procedure gets the address of the local copy of data, so it can carry a value from object to
// object, but the caller does not get that value back. A bad size ends the walk early and is not
// reported.
void gsgc_scan_others(uint64_t start, uint64_t end, int mode, gsgc_other_proc other, uint64_t data, int flag) {
  auto visit = [&](uint64_t h) {
    remember(h);
    if (other) other(h, &data, flag);
  };
  if (mode == 1)
    heapwalk::new_others(start, end, visit);
  else
    heapwalk::old_others(start, end, mode == 2, nilval, visit);
}

void gsgc_scan_all_general(gsgc_cons_proc cons, uint64_t cons_data, gsgc_other_proc other, uint64_t other_data,
                           gsgc_area_proc area, uint64_t area_data, int64_t which, int with_new, int cons_end) {
  general_cx g{cons, {0, 0, cons_data}, other, other_data, area, area_data};
  heapwalk::walk_callbacks cb;
  cb.cx = &g;
  // Installed even without an area procedure, because record[1] must name the current area before
  // its conses are visited.
  cb.area = [](uint64_t a, int phase, void* cx) {
    auto* gc = static_cast<general_cx*>(cx);
    gc->record[1] = a;
    if (gc->area) gc->area(a, gc->area_data, phase);
  };
  // Left empty when there is no cons procedure, so the walk skips the cons pages altogether.
  if (cons)
    cb.cons = [](uint64_t c, uint64_t page, uint64_t, void* cx) {
      auto* gc = static_cast<general_cx*>(cx);
      gc->record[0] = page;
      gc->cons(c, gc->record);
    };
  if (other)
    cb.other = [](uint64_t h, uint64_t, void* cx) {
      auto* gc = static_cast<general_cx*>(cx);
      remember(h);
      gc->other(h, &gc->other_data, 0);
    };
  heapwalk::walk_heap(which, with_new != 0, cons_end != 0, cb);
}

void gsgc_scan_all(gsgc_cons_proc cons, uint64_t cons_data, gsgc_other_proc other, uint64_t other_data,
                   int64_t which, int with_new, int cons_end) {
  gsgc_scan_all_general(cons, cons_data, other, other_data, nullptr, 0, which, with_new, cons_end);
}

// Words that need special treatment go first; then all forms but the sysvector continue to the
// weak test and the general reference words below.
void gsgc_scan_other_slots(uint64_t header, gsgc_slot_proc retaddr, gsgc_slot_proc slot, gsgc_range_proc range,
                           int weak) {
  uint64_t* h = P(header);
  uint8_t type = header_type(h[0]);
  const type_info& ti = type_info_of(type);
  if (ti.form == object_form::invalid) gserror1(header + 0x12);
  switch (ti.refs) {
    case ref_rule::symbol: slot(&h[1]); break;
    case ref_rule::function:
    case ref_rule::closure:
      // A null retaddr leaves the entry word unvisited.
      if (retaddr) retaddr(&h[1]);
      break;
    case ref_rule::sysvector:
      if (h[1] != make_fixnum(1)) gserror2(header + 0x12, 0);
      // The count is a fixnum and the references begin at h[4]: h[2] = 24 covers h[4] to h[6].
      if (h[2] >> 3) range(&h[4], h[2] >> 3, slot);
      return;
    default: break;
  }
  // Weak elements bypass range, since the verdict differs from element to element. Without the
  // flag the vector is scanned like any other and keeps its mark.
  if (weak && type == TYPE_LONG_GENERAL_VECTOR && (header_flags(h[0]) & kWeakMark)) {
    weak_elements(h, slot);
    return;
  }
  reference_words r = reference_words_of(h);
  if (r.count != 0) range(&h[r.first], r.count, slot);
}

void gsgc_sas_slots(uint64_t* first, uint64_t count, gsgc_slot_proc slot) { each_slot(first, count, slot); }

void gsgc_sas_cons(uint64_t cons, uint64_t*) {
  gsgc_sas_slotproc(P(cons));
  gsgc_sas_slotproc(P(cons + 8));
}

void gsgc_sas_other(uint64_t header, uint64_t*, int flag) {
  gsgc_scan_other_slots(header, gsgc_sas_retproc, gsgc_sas_slotproc, gsgc_sas_slots, flag);
}

// Only the slot global is swapped; retaddr travels as an argument, and gsgc_sas_retproc keeps its
// outer value.
void gsgc_scan_other_object(uint64_t header, gsgc_slot_proc slot, gsgc_slot_proc retaddr) {
  gsgc_slot_proc outer = gsgc_sas_slotproc;
  gsgc_sas_slotproc = slot;
  gsgc_scan_other_slots(header, retaddr, slot, gsgc_sas_slots, 0);
  gsgc_sas_slotproc = outer;
}

// Both globals are swapped because gsgc_sas_other reads both. An object of 3 units returns 48; one
// of size 0 is not scanned and returns 0, so a caller cannot step past it.
uint64_t scan_lifo_object_return_size(uint64_t header, gsgc_slot_proc slot, gsgc_slot_proc retaddr) {
  gsgc_slot_proc outer_slot = gsgc_sas_slotproc, outer_ret = gsgc_sas_retproc;
  gsgc_sas_slotproc = slot;
  gsgc_sas_retproc = retaddr;
  remember(header);
  uint64_t units = ausize_other(P(header));
  if (units != 0) gsgc_sas_other(header, nullptr, 1);
  gsgc_sas_slotproc = outer_slot;
  gsgc_sas_retproc = outer_ret;
  return units * 16;
}

uint64_t gsgc_scan_stacks(uint64_t (*proc)(uint64_t header)) {
  uint64_t found = 0;
  heapwalk::new_others(GsNewOther1, gs_bump_cell(), [&](uint64_t h) {
    // new_others cannot be stopped from here, so after a hit the remaining objects are stepped
    // over without being recorded or passed to proc.
    if (found != 0) return;
    GsScanHist3 = GsScanHist2;
    GsScanHist2 = GsScanHist1;
    GsScanHist1 = h;
    found = proc(h);
  });
  return found;
}

void gsgc_scan_all_slots(gsgc_slot_proc slot, gsgc_slot_proc retaddr, int verify) {
  gsgc_sas_slotproc = slot;
  gsgc_sas_retproc = retaddr;
  scan_stacks(slot, retaddr, 0, verify);
  // which = 1 selects all the old areas, and cons_end = 0 ends an old cons page at its
  // CONS_PAGE_FILL_OFFSET word.
  gsgc_scan_all(gsgc_sas_cons, 0, gsgc_sas_other, 0, 1, 1, 0);
  scan_global_slots(slot, retaddr, 0);
  scan_external_slots(slot);
  // scan_lispstatic takes a plain function pointer, so the lambda can capture nothing and depends
  // on the globals set above. This walk also clears the lispstatic marks.
  scan_lispstatic([](uint64_t* header, uint64_t, uint64_t) { gsgc_sas_other(uint64_t(header), nullptr, 0); });
}

}  // extern "C"
