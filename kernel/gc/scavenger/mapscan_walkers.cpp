// The state walkers: every root and heap slot reported to the callbacks of
// one mapscan_state (mapscan_walkers.h).
//
// Invariants:
// - Each slot is reported once per walk: lispstatic objects are walked with
//   the heap only (mapscan_all_slots does not walk them a second time), the
//   image-write slot once, as the slot itself.
// - A cons or other-object callback that sets the skip word suppresses the
//   slot callbacks of that one cons or object; the word is cleared before
//   each such callback.
// - Words 7-9 hold the last three objects visited, newest first; word 4 the
//   current cons page (heap) or thread record (stacks); word 5 the current
//   area (0 in new space) or, in a stack walk, the frame whose words are
//   being reported (for a call record's words, the newest frame it names).
// - A conservative stack word reaches the slot callback only when it
//   verifies as a live heap or lispstatic reference.
// Calling context: world stopped, one walk at a time.
#include "kernel/gc/scavenger/mapscan_walkers.h"

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/frames.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/heap_walk.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/gc/scavenger/thread_roots.h"
#include "kernel/gc/scavenger/verifier.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

namespace {

void slot_of(mapscan_state* s, uint64_t* w) {
  if (s->slot_proc) s->slot_proc(s, w);
}

void remember(mapscan_state* s, uint64_t object) {
  s->history[2] = s->history[1];
  s->history[1] = s->history[0];
  s->history[0] = object;
}

void visit_cons(mapscan_state* s, uint64_t c) {
  if (s->cons_proc) {
    s->skip = 0;
    s->cons_proc(s, c);
    if (s->skip) return;
  }
  if (s->slot_proc) mapscan_cons_slots(s, c);
}

struct stack_cx {
  mapscan_state* state;
  int verify;
};

void stack_slot(uint64_t* w, void* cx) { slot_of(static_cast<stack_cx*>(cx)->state, w); }
void stack_verified(uint64_t* w, void* cx) {
  auto* c = static_cast<stack_cx*>(cx);
  mapscan_verified_slotproc_funcall(c->state, w, c->verify);
}
void stack_retaddr(uint64_t* w, void* cx) {
  mapscan_state* s = static_cast<stack_cx*>(cx)->state;
  if (s->retaddr_proc) s->retaddr_proc(s, w);
}
uint64_t stack_lifo(uint64_t header, void* cx) {
  return mapscan_lifo_other_return_size(static_cast<stack_cx*>(cx)->state, header);
}
// Word 5 names the frame whose words are being reported, so that a callback
// can tell where on the stack a slot lies.
void stack_frame(uint64_t frame, void* cx) { static_cast<stack_cx*>(cx)->state->area_or_frame = frame; }

}  // namespace

extern "C" {

void mapscan_cons_slots(mapscan_state* s, uint64_t cons) {
  slot_of(s, P(cons));
  slot_of(s, P(cons + 8));
}

void mapscan_nonheap_slots(void) {}

void mapscan_other_slots(mapscan_state* s, uint64_t header) {
  uint64_t* h = P(header);
  const type_info& ti = type_info_of(header_type(h[0]));
  if (ti.form == object_form::invalid) gserror1(header + 0x12);
  switch (ti.refs) {
    case ref_rule::symbol: slot_of(s, &h[1]); break;
    case ref_rule::function:
    case ref_rule::closure:
      if (s->retaddr_proc) s->retaddr_proc(s, &h[1]);
      break;
    case ref_rule::sysvector:
      if (h[1] != make_fixnum(1)) gserror2(header + 0x12, 0);
      for (uint64_t k = 0; k < (h[2] >> 3); ++k) slot_of(s, &h[4 + k]);
      return;
    default: break;
  }
  reference_words r = reference_words_of(h);
  for (uint64_t k = 0; k < r.count; ++k) slot_of(s, &h[r.first + k]);
}

void mapscan_other_object(mapscan_state* s, uint64_t header) {
  remember(s, header);
  if (s->other_proc) {
    s->skip = 0;
    s->other_proc(s, header, s);
    if (s->skip) return;
  }
  if (s->slot_proc || s->retaddr_proc) mapscan_other_slots(s, header);
}

uint64_t mapscan_lifo_other_return_size(mapscan_state* s, uint64_t header) {
  uint64_t units = ausize_other(P(header));
  if (units == 0) return 0;
  mapscan_other_object(s, header);
  return units * 16;
}

void mapscan_verified_slotproc_funcall(mapscan_state* s, uint64_t* slot, int flag) {
  if (verify_slot(slot, flag, 1) > 6) slot_of(s, slot);
}
void c_slotproc_funcall_pscanner_addr(mapscan_state* s, uint64_t* slot) { slot_of(s, slot); }
void c_retproc_funcall_pscanner_addr(mapscan_state* s, uint64_t* slot) {
  if (s->retaddr_proc) s->retaddr_proc(s, slot);
}

void mapscan_old_area_others(mapscan_state* s, uint64_t start, uint64_t end) {
  if (!s->other_proc && !s->slot_proc) return;
  heapwalk::old_others(start, end, false, 0, [&](uint64_t h) { mapscan_other_object(s, h); });
}

void mapscan_new_area_others(mapscan_state* s) {
  if (!s->other_proc && !s->slot_proc) return;
  s->area_or_frame = 0;
  heapwalk::new_others(GsNewOther1, gs_bump_cell(), [&](uint64_t h) { mapscan_other_object(s, h); });
}

namespace {
heapwalk::walk_callbacks callbacks_of(mapscan_state* s) {
  heapwalk::walk_callbacks cb;
  cb.cx = s;
  cb.area = [](uint64_t area, int, void* cx) { static_cast<mapscan_state*>(cx)->area_or_frame = area; };
  if (s->cons_proc || s->slot_proc)
    cb.cons = [](uint64_t c, uint64_t page, uint64_t, void* cx) {
      auto* st = static_cast<mapscan_state*>(cx);
      st->page_or_thread = page;
      visit_cons(st, c);
    };
  if (s->other_proc || s->slot_proc)
    cb.other = [](uint64_t h, uint64_t, void* cx) { mapscan_other_object(static_cast<mapscan_state*>(cx), h); };
  return cb;
}
}  // namespace

void mapscan_old_areas(mapscan_state* s, uint64_t first, uint64_t end, int cons_end) {
  heapwalk::walk_callbacks cb = callbacks_of(s);
  for (uint64_t a = first; a != 0 && a != end; a = area_at(a).next) {
    s->area_or_frame = a;
    heapwalk::walk_old_area(a, cons_end != 0, cb);
  }
}

void mapscan_heap(mapscan_state* s, int64_t which, int with_new, int cons_end) {
  heapwalk::walk_heap(which, with_new != 0, cons_end != 0, callbacks_of(s));
  if (which != -1 && with_new) mapscan_lispstatic(s);
}

uint64_t mapscan_stackspace(uint64_t thread_block, mapscan_state* s, uint64_t, uint64_t fourth, uint64_t,
                            int verify) {
  s->stack_arg = fourth;
  return rs_mapscan_stackspace(thread_block, s, verify);
}

uint64_t rs_mapscan_stackspace(uint64_t thread_block, mapscan_state* s, int verify) {
  stack_cx cx{s, verify};
  stack_scan_procs p{stack_slot, stack_verified, stack_retaddr, &cx};
  p.lifo = stack_lifo;
  p.frame = stack_frame;
  return rs_scan_stackspace(thread_block, nilval, p);
}

void mapscan_stacks(mapscan_state* s, uint64_t, int verify) {
  stack_cx cx{s, verify};
  gs_for_each_thread(
      [](uint64_t tb, void* c) {
        auto* sc = static_cast<stack_cx*>(c);
        if (!clink_has_lisp_stack(thread_block_clink(tb))) return;
        sc->state->page_or_thread = uint64_t(threadctl_from_block(tb));
        uint64_t bad = mapscan_stackspace(tb, sc->state, 0, 0, 0, sc->verify);
        if (bad != 0) zylsyserror("Bad stack frame on stack, addr = 0x%llx", bad, 1, 0);
      },
      &cx);
}

void gc_mapscan_bindvec(lisp_obj vector, mapscan_state* s, uint64_t top) {
  thread_roots::each_bindvec_slot(vector, top, [s](uint64_t* w) { slot_of(s, w); });
}

void gc_mapscan_thread_registry(mapscan_state* s) {
  thread_roots::each_thread_root([s](uint64_t* w) { slot_of(s, w); });
}

void mapscan_global_table_slots(mapscan_state* s) {
  if (smp_dumplisp_hpiheader != nullptr) slot_of(s, reinterpret_cast<uint64_t*>(&smp_dumplisp_hpiheader));
  lisp_obj nil = nilval;
  for (size_t i = ROOT_CELL_COUNT; i-- > 0;) slot_of(s, &global_cell(nil, ROOT_CELLS[i]));
}

void mapscan_global_slots(mapscan_state* s) {
  mapscan_global_table_slots(s);
  // Read after its cell was visited: a relocation has moved it by now.
  static_function_roots::each_object([s](uint64_t header) { mapscan_other_object(s, header); });
  gc_mapscan_thread_registry(s);
}

void mapscan_all_slots(mapscan_state* s, int stack_mode) {
  mapscan_heap(s, 1, 1, 0);
  if (stack_mode == 1) mapscan_stacks(s, 0, 0);
  if (stack_mode == 2) mapscan_stacks(s, 0, 1);
  mapscan_global_slots(s);
  mapscan_external_slots(s);
}

void mapscan_rms(mapscan_state* s) { mapscan_all_slots(s, 0); }

}  // extern "C"
