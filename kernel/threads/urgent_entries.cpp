// The C++ side of the entries a redirected thread runs (urgent_entries.S):
// a fault of native code becomes a call of the synchronous-signal function;
// an urgent interrupt raises internal error 20 (not continuable); an urgent
// safepoint calls the Lisp world's interrupt function.
//
// Invariants:
// - Runs on the redirected thread, outside any signal handler, on its own
//   stack below the interrupted code's red zone or interrupt frame.
// - Lisp is reached through the native-callable entry, which takes the heap
//   back when the native code had released it and gives it up again after.
// - The leaf forms make the leaf state an ordinary c_call_record for the
//   length of the call (the record at +0x30 of the leaf area, linked as the
//   newest) and put the leaf state back when the call returns, so that the
//   leaf routine resumes exactly as it was.
// - inhibitprof is 0 before any urgent entry calls Lisp.
#include <cstdint>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/leaf_record.h"
#include "kernel/calls/native_entry.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/signals.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/trap_words.h"
#include "runtime_entry.h"

namespace {

enum : int { FAULT = 0, INTERRUPT = 1, SAFEPOINT = 2 };

void act(uint64_t block, threadctl* r, int what, lisp_obj kind) {
  lisp_obj nil = globs[1];
  if (what == FAULT) {
    lisp_obj args[2] = {kind, nil - GC_T_SYMBOL_REF};
    zyl_call_lisp(lisp::global_cell(nil, GC_SYNCHRONOUS_SIGNAL_SYMBOL), 2, args, nullptr);
    return;
  }
  inhibitprof = 0;
  if (what == INTERRUPT) {
    take_pending_urgent(r);
    raise_internal_error(block, InternalError::UrgentInterrupt, {lisp::make_fixnum(5)});
    return;
  }
  lisp_obj sym = lisp::global_cell(nil, GC_INTERRUPT_FUNCTION_SYMBOL);
  if (lisp::tag_of(sym) == lisp::TAG_SYMBOL && sym != nil) zyl_call_lisp(sym, 0, nullptr, nullptr);
}

}  // namespace

extern "C" void native_redirect_body(uint64_t block, int which) {
  threadctl* r = threadctl_from_block(block);
  lisp_obj nil = globs[1];
  const lisp_obj kind = trap_words_of(r).kind;  // read before Lisp runs
  const int what = which >> 1;
  if (!(which & 1)) {
    act(block, r, what, kind);
    return;
  }
  lisp_obj leaf_area = enter_leaf_record(r, nil);
  act(block, r, what, kind);
  leave_leaf_record(r, leaf_area);
}

extern "C" lisp_obj urgent_entry_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  act(block, threadctl_from_block(block), int(lisp::fixnum_value(f->arg(0))), nil);
  return nil;
}
