// The kernel's allocator for records that live in the zylmalloc heap (and so
// travel with saved images): 59 buckets of equal-sized blocks, each block
// led by a 32-byte header that names its bucket.
//
// Block header, directly before the pointer handed out:
//
// | Offset | Width | Field     | Meaning                                    |
// |--------|-------|-----------|--------------------------------------------|
// | 0      | 1     | marker    | 'Z' while the block is allocated           |
// | 1      | 1     | bucket    | 0 .. 58                                    |
// | 2      | 22    | reserved  | not used by the allocator                  |
// | 24     | 8     | requested | the size asked for at the last allocation  |
//
// While a block is free its first word links it to the next free block of its
// bucket; blocks are 32-byte aligned, so the link's low byte is never 'Z'.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr int zylmalloc_bucket_count = 59;
inline constexpr uint64_t zylmalloc_header_size = 32;
inline constexpr uint8_t zylmalloc_marker = 'Z';

struct zylmalloc_header {
  uint8_t marker;
  uint8_t bucket;
  uint8_t reserved[22];
  uint64_t requested;
};
static_assert(std::is_standard_layout_v<zylmalloc_header>);
static_assert(sizeof(zylmalloc_header) == zylmalloc_header_size);
static_assert(offsetof(zylmalloc_header, bucket) == 1);
static_assert(offsetof(zylmalloc_header, requested) == 24);
static_assert(zylmalloc_header_size % 32 == 0 && (zylmalloc_marker & 31) != 0,
              "a free block's link must never look like the marker");

typedef void (*malloc_bpt_hook_fn)(void* block, uint64_t size);
typedef void (*malloc_sbrk_hook_fn)(int bucket);

extern "C" {

// --- State saved with the image (see malloc_v_marsh), then the rest.
// nextf and nmalloc are the image's form of the free-list heads and the
// counts of allocated blocks; the live state is kept per bucket. They are
// current after zylmalloc_publish_state (malloc_v_marsh calls it first).
extern uint64_t nextf[zylmalloc_bucket_count];
extern uint64_t nmalloc[zylmalloc_bucket_count];
extern uint64_t zylmalloc_smp_initialized;
extern uint64_t malloc_low_water;
extern uint64_t malloc_high_water;
extern uint64_t malloc_reloc;
extern uint64_t malloc_no_reloc;
extern uint64_t realloc_srchlen;
extern uint64_t malloccount;
extern uint64_t malloccountmatch;
extern malloc_bpt_hook_fn malloc_bpt_hook;
extern malloc_sbrk_hook_fn malloc_sbrk_hook;
extern void* malloctracing;
extern uint64_t malloclink;
extern uint64_t delta_malloc_bytes;
extern uint64_t notify_malloc_bytes;
extern uint64_t total_malloc_bytes;
extern uint64_t zylmalloc_frees;

// use_runtime_library: the C library's malloc instead. Null when the heap
// cannot grow. May be called from any thread.
void* zylmalloc(uint64_t size, uint64_t ignored, int use_runtime_library);
void* zylmalloc_ngc(uint64_t size);
void* zylmalloc_basic(uint64_t size, uint64_t ignored, int use_runtime_library);
// Never null: a failure writes the memory-map dump and ends the process.
void* zylmalloc_or_die(uint64_t size, const char* purpose);
// The block's requested size, or 0 (and nothing changed) for a pointer that
// is not an allocated zylmalloc block.
uint64_t zylfree(void* block, int use_runtime_library);
// Null (and the block left alone) when no block can be had, or when the
// pointer is neither an allocated block nor one on a free list.
void* zylrealloc(void* block, uint64_t size, uint64_t ignored);
int malloc_verify_object(void* block);
uint64_t bucketsize(int bucket);
// The bucket a size lands in, or -1 when it is too large.
int zylmalloc_bucket_for(uint64_t size);
int findbucket(void* header, uint64_t count);
int pdm_morecore(int bucket);
int pdm_morecore_scavenge(int bucket, int flag);
void zylmalloc_smp_init(void);
void update_water_marks(uint64_t address, uint64_t size);
void disclaim_free_zylmalloc_heap(void);
// Blocks in threads' caches count as free; the figures are exact when no
// other thread allocates or frees meanwhile.
void get_nextf(uint64_t* free_bytes, uint64_t* used_bytes);
// Writes or reads the allocator's image data, with the world stopped (the
// threads' caches are flushed first). After a read, nextf and
// nmalloc are taken over at the allocator's next operation (or by
// zylmalloc_adopt_image_state), so an image restore that moves the heap
// relocates nextf and the free-list links before that.
void malloc_v_marsh(void* stream);
// Returns every thread's cache of free blocks to the buckets' free lists,
// one cache at a time under its lock, while the owners go on allocating.
// An ending thread's cache is kept for the next thread that starts (a few
// at most; the others go back to the buckets at once).
void zylmalloc_flush_caches(void);
// Fills nextf and nmalloc from the live per-bucket state, after flushing
// the caches; exact when no other thread allocates meanwhile (image save).
void zylmalloc_publish_state(void);
// Takes nextf and nmalloc as the live state (after an image restore).
void zylmalloc_adopt_image_state(void);
__attribute__((visibility("default"))) uint64_t malloccnt(uint64_t count);
__attribute__((visibility("default"))) void mallocbrk(malloc_bpt_hook_fn hook, uint64_t count);
__attribute__((visibility("default"))) uint64_t malloctrace(void* on);
void start_malloc_space_profile(uint64_t delta);
void zylmalloc_corruption(void* block);
int zylmalloc_heap_relocatable(void);
// The zylmalloc heap was released: forget every block of it, those in
// threads' caches too (no other thread may be inside the allocator).
void zylmalloc_forget_heap(void);
// Calls visit(bucket, user pointer) for every block on the free lists, each
// bucket under its lock, after flushing the caches; exact when no other
// thread allocates meanwhile. For verification.
void zylmalloc_walk_free_lists(void (*visit)(int bucket, void* block, void* data), void* data);

}  // extern "C"
