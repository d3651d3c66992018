// The roots of a scavenge (scavenger_roots.h).
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/scavenger_roots.h"

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/alloc/cons_pages.h"
#include "kernel/calls/binding_stack.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/gc/scavenger/thread_roots.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/threads/thread_registry.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;


namespace {


struct procs_cx {
  gs_slot_fn slot;
  gs_slot_fn retaddr;
  int verify;
};

void scan_slot(uint64_t* w, void* cx) { static_cast<procs_cx*>(cx)->slot(w); }
void scan_ret(uint64_t* w, void* cx) {
  gs_slot_fn r = static_cast<procs_cx*>(cx)->retaddr;
  if (r) r(w);
}
// A conservative word: classified first against from-space; valid heap
// references go to the slot procedure, bad ones are cleared only when
// zero_bad_pointers is set.
void scan_verified(uint64_t* w, void* cx) {
  verified_funcall(w, 0, static_cast<procs_cx*>(cx)->slot);
}

gs_thread_enumerator extra_threads = nullptr;

bool registered(uint64_t tb) {
  for (threadctl* r = threadctl_active; r != nullptr; r = r->registry_link)
    if (thread_block_of(r) == tb) return true;
  return false;
}

}  // namespace

extern "C" {

void gs_set_thread_enumerator(gs_thread_enumerator e) { extra_threads = e; }

void gs_for_each_thread(void (*fn)(uint64_t, void*), void* cx) {
  if (extra_threads != nullptr) {
    extra_threads(fn, cx);
    return;
  }
  if (thread_registry_initialized_p) {
    grab_registry_mutex();
    for (threadctl* r = threadctl_active; r != nullptr; r = r->registry_link) fn(thread_block_of(r), cx);
    release_registry_mutex();
  }
  if (gs_requesting_thread != 0 && !(thread_registry_initialized_p && registered(gs_requesting_thread)))
    fn(gs_requesting_thread, cx);
}

uint64_t prelink_native_stacks(void) {
  uint64_t bad = 0;
  gs_for_each_thread(
      [](uint64_t tb, void* cx) {
        uint64_t& first = *static_cast<uint64_t*>(cx);
        if (first == 0) first = prelink_thread_stack(tb, nilval);
      },
      &bad);
  return bad;
}

void prelink_stacks(void) {
  setGsNewFrom();
  uint64_t bad = prelink_native_stacks();
  if (bad != 0) {
    zylsyserror("Bad stack frame on stack, addr = 0x%llx", bad, 1, 0);
  }
}

uint64_t rs_ggc_latescan_stackspace(uint64_t tb, gs_slot_fn slot, gs_slot_fn retaddr) {
  procs_cx cx{slot, retaddr, 0};
  // Every word the precise scan would verify goes to the procedure as it is.
  stack_scan_procs p{scan_slot, scan_slot, scan_ret, &cx};
  return rs_scan_stackspace(tb, nilval, p);
}

// The precise scan with verification while precise_r_verify is set (every
// scavenge), else the late scan of the global collector's passes.
void scan_stacks(gs_slot_fn slot, gs_slot_fn retaddr, int, int verify) {
  procs_cx cx{slot, retaddr, verify};
  gs_for_each_thread(
      [](uint64_t tb, void* c) {
        uint64_t clink = thread_block_clink(tb);
        if (!clink_has_lisp_stack(clink)) return;
        auto* pc = static_cast<procs_cx*>(c);
        uint64_t bad;
        if (precise_r_verify) {
          stack_scan_procs p{scan_slot, scan_verified, scan_ret, c};
          bad = rs_scan_stackspace(tb, nilval, p);
        } else {
          bad = rs_ggc_latescan_stackspace(tb, pc->slot, pc->retaddr);
        }
        if (bad != 0) zylsyserror("Bad stack frame on stack, addr = 0x%llx", bad, 1, 0);
      },
      &cx);
}

void gc_scan_bindvec(lisp_obj vector, gs_slot_fn slot, uint64_t top) {
  thread_roots::each_bindvec_slot(vector, top, slot);
}

uint64_t gc_scan_thread_registry(gs_slot_fn slot) {
  thread_roots::each_thread_root(slot);
  return 0;
}

uint64_t scan_global_slots(gs_slot_fn slot, gs_slot_fn retaddr, uint64_t) {
  lisp_obj nil = nilval;
  static_function_roots::each_object([slot, retaddr](uint64_t header) {
    uint64_t* f = P(header);
    if (header_type(f[0]) == TYPE_FUNCTION || header_type(f[0]) == TYPE_CLOSURE) retaddr(&f[1]);
    reference_words r = reference_words_of(f);
    for (uint64_t k = 0; k < r.count; ++k) slot(&f[r.first + k]);
  });
  // A pending image write's prefix string: the global itself is the slot
  // (it holds the tagged string), visited once, here.
  if (smp_dumplisp_hpiheader != nullptr) slot(reinterpret_cast<uint64_t*>(&smp_dumplisp_hpiheader));
  for (size_t i = ROOT_CELL_COUNT; i-- > 0;) slot(&global_cell(nil, ROOT_CELLS[i]));
  // A pending support-trace request names its vector: kept and moved with it.
  if (tether_ctl != 0) slot(&tether_ctl);
  return gc_scan_thread_registry(slot);
}

uint64_t scavenge_globals(void) {
  scan_global_slots(checknslot, checkretaddr, 0);
  lisp_obj v = global_cell(nilval, GC_OBLIST_VECTOR);
  oblist = otherp(v) ? reinterpret_cast<uint64_t*>(v - 2) : nullptr;
  return uint64_t(oblist);
}

void scavenge_per_thread_setup(void) {
  gs_for_each_thread(
      [](uint64_t tb, void*) {
        threadctl* r = threadctl_from_block(tb);
        // The region and cons page lie in the half being evacuated: the
        // region is emptied and the page released (its used part ends at the
        // thread's next free cons); the thread takes fresh ones afterwards.
        r->small_other_next = r->small_other_base;
        gs_release_cons_page(tb);
        if (otherp(r->bindstack)) object_words(r->bindstack)[binding_stack::kTopWord] = r->bindstack_top;
        lisp_obj mv = r->mv_vector;
        for (unsigned hops = 0; otherp(mv) && hops < 64; ++hops) {
          uint64_t* v = object_words(mv);
          uint64_t n = vector_length(v);
          uint64_t* data = long_form_p(header_type(v[0])) ? &v[2] : &v[1];
          if (n < 2) break;
          lisp_obj next = data[1];
          data[0] = make_fixnum(1);
          data[1] = nilval;
          if (hops == 0)
            for (uint64_t i = 1; i < n; ++i) data[i] = nilval;
          mv = next;
        }
      },
      nullptr);
}
}
