// New-space allocation of every object but conses: the 16-byte prefix before
// each object, the thread's small-object region carved from the top down, the
// shared bump pointer and budget taken by compare-and-swap, the page map kept
// exact as space is taken, and the collection request raised when the budget
// would go negative.
//
// Calling context: every function here *may allocate* (it may stop for a
// collection): callers hold Lisp references only in frame words the stack
// scan visits (entry_frame::arg/root), and re-read them afterwards.
#pragma once
#include <cstdint>

#include "lisp_object.h"

// newspace_prefix flags (16 bits at prefix + 0xa).
enum : uint16_t {
  kPrefixOrdinary = 0,
  kPrefixForwarded = 1,
  kPrefixNeverTenure = 2,
  kPrefixWeak = 4,
  kPrefixFinalization = 8,
  kPrefixWeakKeys = 0x10,
  kPrefixHole = 0xffff,
};

constexpr uint64_t kPrefixBytes = 16;
constexpr uint64_t kSmallObjectMax = 64;   // rounded size of the small path's objects
constexpr uint64_t kRefillBytes = 0x1f50;  // one small-object region
constexpr uint64_t kRefillFillerLength = 0x1f30;
// Sizes at or above this are negative read as signed: no allocator takes them.
constexpr uint64_t kLargestObjectBytes = (uint64_t{1} << 63) - 0x40;

// Prefix address -> reference and back.
constexpr lisp_obj prefix_reference(uint64_t prefix) { return prefix + 0x22; }
constexpr uint64_t reference_prefix(lisp_obj ref) { return (ref & ~uint64_t{15}) - 0x20; }

// May allocate. An object of `size` bytes (header on) in new space, its
// prefix written with the current stamp (or 0 when stamp_zero) and `flags`;
// returns the prefix address, or 0 when size is kLargestObjectBytes or more
// (the caller raises internal error 56).
uint64_t gs_allocate_prefix(uint64_t thread_block, uint64_t size, uint16_t flags,
                            bool stamp_zero = false);
// May allocate. Always the large path (a block taken whole from the shared
// bump pointer); returns its prefix address (prefix written as above).
uint64_t gs_allocate_large(uint64_t thread_block, uint64_t total_with_prefix, uint16_t flags,
                           bool stamp_zero = false);
// May allocate. b bytes of shared space, budget first; the hook's byte
// argument is hook_bytes. Returns the start.
uint64_t gs_take_shared(uint64_t thread_block, uint64_t bytes, uint64_t hook_bytes);
// The space profiler's page hook, when set and no scavenge runs, with
// (kind, bytes), as a native call that keeps the heap.
void gs_call_page_hook(uint64_t kind, uint64_t bytes);
// May allocate. The budget step alone (retrying through collections).
void gs_take_budget(uint64_t thread_block, uint64_t bytes);
// The page-map entry of the prefix's page lowered to it when it lies above
// (unsigned); returns whether it changed.
bool gs_lower_new_pagemap_entry(uint64_t prefix);

// Byte sizes from counts: base + n * unit_bytes, false when it wraps or is
// kLargestObjectBytes or more. Checked before rounding.
bool gs_checked_size(uint64_t base, uint64_t n, uint64_t unit_bytes, uint64_t* out);
// The same for element widths in bits (rounded up to bytes).
bool gs_checked_bits_size(uint64_t base, uint64_t n, uint64_t bits, uint64_t* out);

// Debug builds (and the stress tree): fatal unless the thread may allocate
// here, that is it stands behind a call record whose Lisp frames the stack
// scan visits. Free otherwise.
void gs_check_may_allocate(uint64_t thread_block);

// The datum of internal error 56 for a refused size.
lisp_obj gs_size_datum(uint64_t size);
// May allocate. The calling core's allocation hook (heap_hooks.h).
uint64_t gs_calls_allocate(uint64_t thread_block, uint64_t bytes, unsigned tag);
