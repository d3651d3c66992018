// Thread interrupts: Lisp functions queued on another thread (code 21) and
// run by that thread at its next safepoint (code 17), urgent ones first,
// each queue in arrival order.
//
// Invariants:
// - A pending interrupt is a cons (function . arguments). interrupt_queue
//   and urgent_interrupt_queue change only under the thread's interrupts
//   lock, taken inside the registry mutex (get_thread_interrupts_lock); an
//   interrupt for a thread that is not running is dropped.
// - While one runs, the thread's arrest reasons, wait function, arguments
//   and object are set aside and put back afterwards (arrest reasons added
//   meanwhile are kept); without run reasons it runs with a marker run
//   reason, removed afterwards. The saved values live in the entry's root
//   words across the call, where the collector finds them.
#include "kernel/calls/heap_hooks.h"
#include "kernel/calls/native_entry.h"
#include "kernel/threads/gates.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"
#include "global_table.h"
#include "runtime_entry.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
}

using namespace lisp;

namespace {

lisp_obj& car(lisp_obj c) { return reinterpret_cast<uint64_t*>(c - 0x11)[0]; }
lisp_obj& cdr(lisp_obj c) { return reinterpret_cast<uint64_t*>(c - 0x11)[1]; }

lisp_obj new_cons(uint64_t block, lisp_obj a, lisp_obj d) { return calls_new_cons(block, a, d); }

// Pops the next interrupt (urgent first), or nil.
lisp_obj pop_interrupt(threadctl* r) {
  lisp_obj me = thread_object_of(r);
  if (!get_thread_interrupts_lock(me)) return nilval;
  lisp_obj item = nilval;
  for (lisp_obj* q : {&r->urgent_interrupt_queue, &r->interrupt_queue}) {
    if (consp(*q)) {
      item = car(*q);
      calls_store_barrier(me, q, cdr(*q));
      break;
    }
  }
  release_thread_interrupts_lock(me);
  return item;
}

enum saved_root { ARREST, RUN, WAIT_FN, WAIT_ARGS, MARKER, ITEM };

}  // namespace

extern "C" {

lisp_obj op_schedule_thread_interrupt(lisp_obj thread, lisp_obj urgent_and_list) {
  threadctl* r = threadctl_from_object(thread);
  if (mp_logging) mp_log_event(0x84, uint64_t(r->thread_index));
  if (!get_thread_interrupts_lock(thread)) return nilval;
  lisp_obj list = cdr(urgent_and_list);
  if (car(urgent_and_list) != nilval) {
    calls_store_barrier(thread, &r->urgent_interrupt_queue, list);
  } else if (!consp(r->interrupt_queue)) {
    calls_store_barrier(thread, &r->interrupt_queue, list);
  } else {
    lisp_obj last = r->interrupt_queue;
    while (consp(cdr(last))) last = cdr(last);
    calls_store_barrier(last, &cdr(last), list);
  }
  release_thread_interrupts_lock(thread);
  smp_interrupt_thread(thread, 1);
  smp_thread_post(thread);
  return nilval;
}

lisp_obj process_pending_thread_interrupts(entry_frame* f, uint64_t block) {
  if (mp_logging) mp_log_event(0x80, 0);
  threadctl* r = threadctl_from_block(block);
  for (;;) {
    lisp_obj item = pop_interrupt(r);
    if (item == nilval) return nilval;
    f->root(ITEM) = item;
    f->root(ARREST) = r->arrest_reasons;
    f->root(RUN) = r->run_reasons;
    f->root(WAIT_FN) = r->wait_function;
    f->root(WAIT_ARGS) = r->wait_arguments;
    uint64_t wait_object = r->wait_object;
    r->arrest_reasons = r->wait_function = r->wait_arguments = nilval;
    r->wait_object = 0;
    f->root(MARKER) = nilval;
    if (f->root(RUN) == nilval) {
      lisp_obj thread_symbol = global_cell(nilval, GC_THREAD_SYMBOL);
      lisp_obj marker = new_cons(block, thread_symbol, nilval);
      f->root(MARKER) = marker;
      lisp_obj cell = new_cons(block, f->root(MARKER), nilval);
      calls_store_barrier(thread_object_of(r), &r->run_reasons, cell);
    }
    // Apply the function to its arguments (up to 16 here).
    lisp_obj args[16];
    size_t n = 0;
    for (lisp_obj a = cdr(f->root(ITEM)); consp(a) && n < 16; a = cdr(a)) args[n++] = car(a);
    zyl_call_lisp(car(f->root(ITEM)), n, args, nullptr);
    r->wait_function = f->root(WAIT_FN);
    r->wait_arguments = f->root(WAIT_ARGS);
    r->wait_object = wait_object;
    lisp_obj saved_arrest = f->root(ARREST);
    if (saved_arrest != nilval) {
      if (r->arrest_reasons == nilval) {
        r->arrest_reasons = saved_arrest;
      } else {
        // Push each saved element, in order, onto the front.
        for (lisp_obj a = f->root(ARREST); consp(a); a = cdr(a)) {
          lisp_obj cell = new_cons(block, car(a), r->arrest_reasons);
          calls_store_barrier(thread_object_of(r), &r->arrest_reasons, cell);
        }
      }
    }
    if (f->root(MARKER) != nilval) {
      lisp_obj* link = &r->run_reasons;
      while (consp(*link) && car(*link) != f->root(MARKER)) link = &cdr(*link);
      if (consp(*link)) *link = cdr(*link);
    }
  }
}

}  // extern "C"
