// The root bits: one bit per 8 KB card of the Lisp heap in setf_protect_bmap,
// counted from card_base_page (global cell nil - 0x311).
//
// Invariants:
// - A set bit means the card may hold a slot referring to new space or to a
//   lispstatic object; a clear bit means it holds none, except while a
//   scavenge consumes bits (world stopped).
// - Bits are set only by atomic read-modify-write (lock bts, fetch_or), so
//   marks of neighbouring cards sharing a word are never lost; they are
//   cleared only with the world stopped.
// - The value store precedes the bit, and no safepoint lies between them.
// - A card index below 0 (global cells, memory below the heap) or past the
//   bitmap's coverage is ignored: those slots are roots scanned in full or
//   lie outside the heap.
// - maxheapsize names the heap size the bitmap covers:
//   (setf_protect_bmap_size - 2) * 64 * 8192.
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
// Written only with the world stopped (or at start-up).
extern uint64_t* setf_protect_bmap;
extern uint64_t setf_protect_bmap_size;
// The lispstatic bounds the barrier reads (written under the lispstatic lock).
extern int64_t Gslispstatic_count;
extern uint64_t Gslispstatic_min;
extern uint64_t Gslispstatic_max;

// Any thread; may not allocate.
void noteroot(uint64_t* slot);
void cnoteroot(uint64_t* slot);
void notelispstatic(uint64_t* slot);
void fasl_protect(uint64_t* slot);
// The C++ body of gc_setf_protect: store, then mark. Any thread.
void gc_store_barrier(uint64_t* slot, lisp_obj value);

// Start-up: a zeroed bitmap covering maxheapsize bytes from card_base_page.
void init_setf_protect_bmap(void);
// World stopped: grow the bitmap to cover `heap_size` bytes. 1 done, 0 out
// of memory (the old bitmap and maxheapsize kept).
int allocate_new_bmap(uint64_t heap_size);
// Whether card `k` (counted from card_base_page) is marked; -1 outside.
int root_bit(int64_t card);
// Card index of an address.
int64_t card_index(uint64_t address);
// World stopped: the bits between two addresses (8 KB aligned).
uint64_t rootscan_count_bits(uint64_t first_page, uint64_t end);
// Clears and returns the first marked card address in [first_page, end), 0 if none.
uint64_t rootscan_next_dirty_page(uint64_t first_page, uint64_t end);
}
