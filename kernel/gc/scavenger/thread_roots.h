// The per-thread roots every root walker visits in the same order: each
// active thread record's Lisp slots and its binding stack's entries (a
// location rewritten by the walker keeps the symbol tag the binding code
// expects), then the first slot of the ready and waiting queue headers.
// Also the objects of the static function vector, in element order.
// Calling context: world stopped; the registry mutex is taken inside.
#pragma once
#include <cstdint>
#include <type_traits>

#include "global_table.h"
#include "kernel/calls/binding_stack.h"
#include "kernel/calls/frames.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "threadctl.h"
#include "type_table.h"

namespace thread_roots {

// The first (top / 16) entries of a binding stack: symbol, then location.
template <class Slot>
void each_bindvec_slot(lisp_obj vector, uint64_t top, Slot&& slot) {
  if (!lisp::otherp(vector)) return;
  uint64_t* v = lisp::object_words(vector);
  uint64_t entries = top / 16;
  uint64_t room = binding_stack::capacity(vector);
  if (entries > room) entries = room;
  for (uint64_t i = 0; i < entries; ++i) {
    uint64_t* e = &v[binding_stack::kEntriesWord + 2 * i];
    slot(&e[0]);
    slot(&e[1]);
    e[1] = (e[1] & ~lisp::TAG_MASK) | lisp::TAG_SYMBOL;
  }
}

template <class Slot>
void each_thread_root(Slot&& slot) {
  gs_for_each_thread(
      [](uint64_t tb, void* cx) {
        Slot& fn = *static_cast<std::remove_reference_t<Slot>*>(cx);
        threadctl* r = threadctl_from_block(tb);
        for (unsigned k = 0; k < THREADCTL_LISP_SLOTS; ++k) fn(&threadctl_slot(r, k));
        if (r->bindstack != nilval) each_bindvec_slot(r->bindstack, r->bindstack_top, fn);
      },
      &slot);
  for (uint64_t h : {ready_thread_header_aligned, waiting_thread_header_aligned})
    if (h != 0) slot(reinterpret_cast<uint64_t*>(h + 8));
}

}  // namespace thread_roots

namespace static_function_roots {

// The header address of each object of the static function vector (cell
// nil - 0x811), moved by rms_offset while a heap relocation runs.
template <class Fn>
void each_object(Fn&& fn) {
  lisp_obj statics = lisp::global_cell(nilval, GC_STATIC_FUNCTION_VECTOR);
  if (!lisp::otherp(statics)) return;
  uint64_t* v = lisp::object_words(statics);
  uint64_t n = lisp::vector_length(v);
  uint64_t* data = lisp::long_form_p(lisp::header_type(v[0])) ? &v[2] : &v[1];
  for (uint64_t i = 0; i < n; ++i)
    if (lisp::otherp(data[i])) fn(((data[i] - 16) & ~uint64_t{15}) + rms_offset);
}

}  // namespace static_function_roots
