// list_nreverse: a proper list reversed in place, one pass, each cdr stored
// through the store barrier (the collector's hook; a plain store until one is
// installed). Nothing is allocated, so the cells stay where they are.
#include "kernel/calls/heap_hooks.h"
#include "runtime_entry.h"

extern "C" lisp_obj list_nreverse_body(entry_frame* f, uint64_t, lisp_obj nil) {
  lisp_obj previous = nil;
  lisp_obj cell = f->arg(0);
  while (lisp::consp(cell)) {
    lisp_obj* cdr = lisp::object_words(cell) + 1;
    const lisp_obj next = *cdr;
    calls_store_barrier(cell, cdr, previous);
    previous = cell;
    cell = next;
  }
  return previous;
}
