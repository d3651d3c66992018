// Moving a restored Lisp heap (heap_relocation.cpp): after the areas were
// placed D bytes from their saved addresses and the kernel data came back,
// every pointer into the saved range is moved by D.
#pragma once
#include <cstdint>

extern "C" {
// old_start and old_end bound the saved heap (reservation included).
void gc_relocate_heap(uint64_t old_start, uint64_t old_end, int64_t distance);
// Every non-zero link of a chain through the first word of each element is
// moved by distance; *tail (when given) receives the last link's address.
void update_pfx_chain(uint64_t* head, uint64_t** tail, int64_t distance);
}
