// The heap descriptor: one contiguous address reservation committed from its
// start as it grows. The kernel keeps two, `lisp_heap` and `zylmalloc_heap`;
// both are saved in the image header and come back with the image.
//
// | Word | Offset | Field              | Meaning                                     |
// |------|--------|--------------------|---------------------------------------------|
// | 0    | 0x00   | start              | first address of the reservation            |
// | 1    | 0x08   | brk                | end of the part in use (moved by CAS)       |
// | 2    | 0x10   | committed_end      | end of the read-write-execute part          |
// | 3    | 0x18   | desired_end        | start + the size that was asked for         |
// | 4    | 0x20   | reserved_end       | end of what is really reserved              |
// | 5    | 0x28   | spare              | zero, carried with the descriptor           |
//
// Invariants: start <= brk <= committed_end <= reserved_end; every field but
// brk is a multiple of ChunkSize. brk is written only by compare-and-swap;
// committed_end, reserved_end and desired_end only under the commit mutex
// (or during single-threaded set-up).
#pragma once
#include "heap_descriptor_offsets.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct heap_descriptor {
  uint64_t start;
  uint64_t brk;
  uint64_t committed_end;
  uint64_t desired_end;
  uint64_t reserved_end;
  uint64_t spare;
};

static_assert(std::is_standard_layout_v<heap_descriptor>);
static_assert(sizeof(heap_descriptor) == HEAP_DESCRIPTOR_SIZE);
static_assert(offsetof(heap_descriptor, start) == HEAP_DESCRIPTOR_START_OFFSET);
static_assert(offsetof(heap_descriptor, brk) == HEAP_DESCRIPTOR_BRK_OFFSET);
static_assert(offsetof(heap_descriptor, committed_end) == HEAP_DESCRIPTOR_COMMITTED_END_OFFSET);
static_assert(offsetof(heap_descriptor, desired_end) == HEAP_DESCRIPTOR_DESIRED_END_OFFSET);
static_assert(offsetof(heap_descriptor, reserved_end) == HEAP_DESCRIPTOR_RESERVED_END_OFFSET);
static_assert(offsetof(heap_descriptor, spare) == HEAP_DESCRIPTOR_SPARE_OFFSET);
#endif
