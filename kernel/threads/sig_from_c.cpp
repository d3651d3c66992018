// sig_from_c_body: the C++ side of handle_sig_from_c(_leaf) (sig_from_c.S):
// a fault of native code on a Lisp thread becomes a call of the
// synchronous-signal function with the signal class and t, made through the
// native-callable entry as if the native code had called it.
//
// Invariants:
// - Runs on the faulting thread, outside the signal handler, on the stack
//   below the native code's red zone.
// - The leaf form makes the leaf state an ordinary c_call_record for the
//   length of the call (the record at +0x30 of the leaf area, linked as the
//   newest) and puts the leaf state back when the call returns, so that the
//   leaf routine resumes exactly as it was.
#include <cstdint>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/leaf_record.h"
#include "kernel/calls/native_entry.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/trap_words.h"

extern "C" void sig_from_c_body(uint64_t block, int leaf) {
  threadctl* r = threadctl_from_block(block);
  lisp_obj nil = globs[1];
  lisp_obj args[2] = {trap_words_of(r).kind, nil - GC_T_SYMBOL_REF};
  if (!leaf) {
    zyl_call_lisp(lisp::global_cell(nil, GC_SYNCHRONOUS_SIGNAL_SYMBOL), 2, args, nullptr);
    return;
  }
  lisp_obj leaf_area = enter_leaf_record(r, nil);
  zyl_call_lisp(lisp::global_cell(nil, GC_SYNCHRONOUS_SIGNAL_SYMBOL), 2, args, nullptr);
  leave_leaf_record(r, leaf_area);
}
