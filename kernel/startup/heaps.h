// The two heaps of the kernel, the Lisp heap and the zylmalloc heap: their
// reservation at preferred addresses, their growth by a lock-free break, and
// the memory-map dump written when a heap or mapping step fails.
//
// Calling context: setup_heaps, try_setup_heap and setup_heap run during
// single-threaded start-up. The sbrk family may be called from any thread.
#pragma once
#include <cstdint>
#include <cstdio>

#include "heap_descriptor.h"

extern "C" {

extern heap_descriptor lisp_heap;
extern heap_descriptor zylmalloc_heap;
// Granularity of heap pieces: the host's allocation granularity, at least 8192.
extern uint64_t ChunkSize;
// Why the last growth failed: 1 the commit failed, 2 the reservation could
// not be extended.
extern int GsSbrkFailCode;
extern uint64_t maxheapsize;

// Preferred places and sizes used when setup_heaps gets zeros.
inline constexpr uint64_t default_lisp_heap_start = 0x200000000ull;
inline constexpr uint64_t default_lisp_heap_size = 0xf000000ull;
inline constexpr uint64_t default_zylmalloc_heap_start = 0x8000000000ull;
inline constexpr uint64_t default_zylmalloc_heap_size = 0x1000000ull;

// virtual_alloc kinds.
enum : int {
  va_reserve = 1,
  va_commit = 2,
  va_reserve_commit = 3,
  va_reserve_too = 4,
};
inline constexpr uint64_t va_failed = ~0ull;

// 1 on success, 0 on failure after a message on the standard error stream.
int setup_heaps(uint64_t lisp_start, uint64_t lisp_size, uint64_t zylmalloc_start,
                uint64_t zylmalloc_size, uint64_t minimum_lisp_size, int use_pll);
int try_setup_heap(const char* name, heap_descriptor* heap, uint64_t start, uint64_t size,
                   uint64_t minimum);
// start 0 reserves anywhere. Returns the start obtained, or 0.
uint64_t setup_heap(heap_descriptor* heap, uint64_t start, uint64_t size, uint64_t minimum);
uint64_t scale_reserve(uint64_t address, uint64_t size);
// The address, or va_failed.
uint64_t virtual_alloc(uint64_t address, uint64_t size, int kind);
// Non-zero when [start, end) lies inside one free region of the address space.
int ok_to_map(uint64_t start, uint64_t end);

// Growth. Each returns the old break (aligned) or -1 as all ones.
uint64_t heap_sbrk_aligned(heap_descriptor* heap, int64_t delta, uint64_t alignment);
int heap_sbrk_adjust_commit(heap_descriptor* heap, uint64_t end);
int heap_sbrk_adjust_commit_basic(heap_descriptor* heap, uint64_t end);
uint64_t heap_gssbrk(int64_t delta);
uint64_t heap_csbrk(int64_t delta);
uint64_t heap_csbrk_align(uint64_t alignment);
uint64_t heap_csbrk_aligned(int64_t delta, uint64_t alignment);
// (The C library's sbrk and brk keep their names: the kernel's aliases of
// heap_csbrk and heap_cbrk would replace them for the whole process.)
int heap_cbrk(uint64_t address);

__attribute__((visibility("default"))) void disclaim_memory(uint64_t address, uint64_t size);
__attribute__((visibility("default"))) void lisp_free_heap(heap_descriptor* heap);
__attribute__((visibility("default"))) void free_heaps(int unmap_pll);

// Memory-map dump.
__attribute__((visibility("default"))) void memory_status_dump(const char* path);
void fmemory_status_dump(FILE* stream, uint64_t desired_start, uint64_t desired_end);
void zyl_map_failure(const char* text);
void sun4_zylmalloc_heap_alert(void);

}  // extern "C"
