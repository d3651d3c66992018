// The layout of a thread's binding stack, shared by the binding code and the
// collector.
//
// Invariants:
// - A sysvector outside the heap: word 0 the header (data bytes in its count
//   field), word 1 fixnum 1, word 2 the top a scavenge last saw (0 when
//   made), word 3 the binding index of the thread it serves, 16-byte entries
//   (symbol, previous value cell) from word 4.
// - Whether the storage came from the runtime library (before zylmalloc has
//   a heap) is kept apart from the object: word 2 belongs to the scavenger.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "type_table.h"

namespace binding_stack {

constexpr uint64_t kTopWord = 2;
constexpr uint64_t kIndexWord = 3;
constexpr uint64_t kEntriesWord = 4;

// Data words (after the header) of a stack holding `entries` entries.
constexpr uint64_t data_words_for(uint64_t entries) { return kEntriesWord - 1 + 2 * entries; }

// Entries the stack can hold.
inline uint64_t capacity(lisp_obj b) {
  if (!lisp::otherp(b)) return 0;
  uint64_t data_words = lisp::header_count(lisp::object_words(b)[0]) / 8;
  return data_words < kEntriesWord - 1 ? 0 : (data_words - (kEntriesWord - 1)) / 2;
}

// `element` the old content of a thread's element `index` of a symbol's
// newest value vector, just overwritten: the older vectors' elements it
// chained to are hidden now and get fixnum 0 (read as the symbol), so no
// vector keeps a locative of a binding no longer in force.
inline void clear_hidden_chain(lisp_obj element, uint64_t index) {
  while ((element & 1) == 0 && lisp::otherp(element)) {
    uint64_t* w = lisp::object_words(element);
    if (lisp::header_type(w[0]) != lisp::TYPE_SYMBOL_VALUE_VECTOR) return;
    if (index >= uint64_t(lisp::fixnum_value(w[1]))) return;
    element = w[2 + index];
    w[2 + index] = 0;
  }
}

// The value word current for the thread whose binding index selects element
// `index` of a symbol's value vectors: the element is the symbol itself or a
// value locative (tag 0xb, its value at the symbol's value displacement); an
// older vector is looked up at the same index; an index beyond a vector's
// length, or anything else, means no binding: the symbol's own value word.
inline uint64_t* value_word(lisp_obj symbol, uint64_t index) {
  uint64_t* own = lisp::object_words(symbol) + 1;
  lisp_obj cell = lisp::object_words(symbol)[6];
  for (;;) {
    if (!lisp::otherp(cell)) return own;
    uint64_t* w = lisp::object_words(cell);
    if (lisp::header_type(w[0]) != lisp::TYPE_SYMBOL_VALUE_VECTOR) return own;
    if (!lisp::fixnump(w[1]) || index >= uint64_t(lisp::fixnum_value(w[1]))) return own;
    cell = w[2 + index];
    if (lisp::tag_of(cell) == lisp::TAG_SYMBOL) return lisp::object_words(cell) + 1;
  }
}

}  // namespace binding_stack

extern "C" {
// Storage of a binding stack from the runtime library: remembered so that
// release_binding_stack_storage gives it back to the library, not zylmalloc.
void note_library_binding_stack(void* storage);
// Frees a binding stack's storage where it came from.
void release_binding_stack_storage(void* storage);
}
