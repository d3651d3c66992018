// Object sizes and reference words as the collectors read them: the size of
// any non-cons object in 16-byte units, and one visit of its reference words.
// Both follow include/type_table.h, the one copy of the layout rules.
//
// Invariants:
// - ausize_other of a valid object is its size; of an invalid type code it
//   is a fatal collector error inside a collection ("Unknown object type at
//   (0x...)") and 0 outside one, so a walker never steps by a bad size.
// - scan_other_item visits every reference word exactly once: runs through
//   the group procedure (base, count: base + 1 .. base + count), a function
//   object (0x88) through the function procedure, a symbol's word 1 through
//   the slot procedure.
// Calling context: world stopped, or a thread that owns the object.
#pragma once
#include <cstdint>

extern "C" {
using gs_group_proc = void (*)(uint64_t* base, uint64_t count);
using gs_function_proc = void (*)(uint64_t* header);
using gs_slot_proc = void (*)(uint64_t* slot);

// Size in 16-byte units of the object whose header is at `header`.
__attribute__((visibility("default"))) uint64_t ausize_other(const uint64_t* header);
// Visits the reference words; returns the size in 16-byte units.
uint64_t scan_other_item(uint64_t* header, gs_group_proc group, gs_function_proc function,
                         gs_slot_proc slot);
// The words of a function object the function procedures check: word 3,
// words 5 .. H + 8 (through `each`), then word 4 (through `code`).
void scan_function_words(uint64_t* header, gs_slot_proc each, gs_slot_proc code);
}
