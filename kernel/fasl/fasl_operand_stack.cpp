// The fasl operand stack (contract in fasl_operand_stack.h) and its runtime
// entries do_fasl_push(object, thread) and do_fasl_pop(thread). The thread
// argument names the calling thread, whose stack is the one used.
#include "kernel/fasl/fasl_operand_stack.h"

#include "kernel/alloc/cons_pages.h"
#include "kernel/alloc/new_space.h"
#include "kernel/calls/heap_hooks.h"
#include "runtime_entry.h"
#include "threadctl.h"

using namespace lisp;

namespace {

lisp_obj* car_slot(lisp_obj c) { return reinterpret_cast<lisp_obj*>(c + word_displacement(TAG_CONS, 0)); }
lisp_obj* cdr_slot(lisp_obj c) { return reinterpret_cast<lisp_obj*>(c + word_displacement(TAG_CONS, 1)); }

}  // namespace

lisp_obj fasl_push(uint64_t tb, const rooted& item, lisp_obj nil) {
  threadctl* r = threadctl_from_block(tb);
  lisp_obj cell = r->fasl_free_conses;
  if (consp(cell)) {
    r->fasl_free_conses = *cdr_slot(cell);
    calls_store_barrier(cell, car_slot(cell), item.get());
    calls_store_barrier(cell, cdr_slot(cell), r->fasl_operand_stack);
  } else {
    gs_check_may_allocate(tb);
    uint64_t at = gs_cons_cell(tb);  // may collect: the item is rooted
    auto* words = reinterpret_cast<lisp_obj*>(at);
    words[0] = item.get();
    words[1] = r->fasl_operand_stack;
    cell = tagged_reference(at, TAG_CONS);
  }
  (void)nil;
  r->fasl_operand_stack = cell;
  return cell;
}

lisp_obj fasl_pop(uint64_t tb, lisp_obj nil) {
  threadctl* r = threadctl_from_block(tb);
  lisp_obj cell = r->fasl_operand_stack;
  if (!consp(cell)) return nil;
  lisp_obj item = *car_slot(cell);
  r->fasl_operand_stack = *cdr_slot(cell);
  *car_slot(cell) = nil;  // nil is no heap reference: no barrier needed
  calls_store_barrier(cell, cdr_slot(cell), r->fasl_free_conses);
  r->fasl_free_conses = cell;
  return item;
}

extern "C" lisp_obj do_fasl_push_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return fasl_push(tb, rooted(f->arg(0)), nil);
}

extern "C" lisp_obj do_fasl_pop_body(entry_frame*, uint64_t tb, lisp_obj nil) {
  return fasl_pop(tb, nil);
}
