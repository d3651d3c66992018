// zylmalloc: a segregated-fit allocator over the zylmalloc heap.
//
// Invariants:
// - A block belongs to one bucket for ever; it is never split, merged or
//   given back to the heap. Every block lies within [malloc_low_water,
//   malloc_high_water) and starts on a 32-byte boundary.
// - A block is either free (first word = link, so no marker) or allocated
//   (marker 'Z'), never both. A free block sits on exactly one list: its
//   bucket's free list or one cache of that bucket (for a moment, while its
//   freeing thread links it into its cache, on none).
// - Of two frees of one block exactly one succeeds. A page carved from a
//   thread cache's run is owned by that cache (zylmalloc_chunks.h) until
//   another thread frees a block on it: the owner frees blocks of its own
//   pages inside an owner section with a plain check of the marker and a
//   plain store of the link, as nothing else writes their first words.
//   Every other free of a block moves it from allocated to free by one
//   compare-and-swap of its first word (from the marker to a link). Before
//   its first such free on an owned page, a thread makes the page shared
//   for good (or its own, when no live thread uses the owner): it marks the
//   page revoking, passes a process-wide barrier and waits until the owner
//   is outside an owner section; from then on the old owner frees blocks of
//   that page as any other thread. (The owner reads the page's entry inside
//   its section, after storing inside: the barrier orders that load after
//   the mark, or the store before the wait.) A shared page stays shared.
// - A block is handed out or freed only where it lies on a block boundary of
//   a chunk carved for the bucket its header names (zylmalloc_chunks.h), so
//   a pointer into a live record is never taken for a block.
// - Each thread keeps a small cache of free blocks for each of the buckets
//   up to 4096 bytes, and a private run of the heap (64 KB to 1 MB, taken
//   from the break at once) from which it carves its chunks of those
//   buckets, so that threads' blocks do not share pages. Blocks move between
//   a cache and its bucket in batches under the bucket's lock. When a thread
//   ends, its cache (blocks and run) is parked for the next thread that
//   starts; beyond a few parked caches, it goes back to the buckets.
// - A cache is touched by its owner, inside an owner section, or by a
//   flusher (zylmalloc_flush_caches, the heap's reset) while the owner is
//   outside one. The handshake costs the owner no fenced instruction:
//     owner:   inside = 1; if (flushing) { inside = 0; wait; retry } ...
//              work ... inside = 0 (release)
//     flusher: flushing = 1; process-wide barrier; wait for inside == 0
//              (acquire); work; flushing = 0 (release)
//   The barrier makes every owner's earlier store of inside visible, or
//   its later load of flushing see 1; flushers hold the registry's mutex.
//   flushing is one bit of the cache's divert word, whose other bits (a
//   break hook armed, an image's state waiting, no cache at all) also send
//   the fast paths to the slow ones: one load tells them all.
// - Lock order: the cache registry's mutex, an owner section, a bucket's
//   lock, the heap's commit mutex. Each of them (owner sections too) is a
//   region that defers suspension (suspend_deferral.h): a thread is never
//   suspended inside one, so a suspender may allocate, free and flush. So
//   is a page's revoking mark, from its setting to the page's new owner:
//   every other free on the page waits for it as for a lock. A
//   cache's inside word is its owner's defer word, so the fast paths' owner
//   sections defer suspension by their store of it alone.
// - Each bucket's shared state (free-list head, count of blocks off the
//   list, i.e. allocated or cached) sits on a cache line of its own with the
//   bucket's lock. nmalloc is that count less the cached blocks; nextf and
//   nmalloc are the form the image keeps: zylmalloc_publish_state fills them
//   after flushing the caches (the image writer's malloc_v_marsh does so
//   first), and state read back from an image is taken over before the
//   allocator's next operation on the buckets (a thread's cache does not
//   need it). A thread's run past its carved chunks holds no block and is
//   not in the image.
// - A pointer the allocator did not hand out is never written through, and
//   its header is read only when it lies inside the water marks or on a page
//   the chunk map names (a carved page).
// - The pop from a thread's cache and the push onto it are straight-line
//   paths that call nothing but their slow paths, in tail position; any case
//   they do not take (an empty or full bin, a flusher at the cache, a page
//   the map does not know, a block outside the water marks as the owner last
//   read them) is redone whole by the slow path.
// Any thread may allocate and free; buckets proceed in parallel. Refills move
// the heap's break by compare-and-swap (heap_growth.cpp), so a refill never
// waits for another bucket.
#include "kernel/startup/zylmalloc.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <new>
#include <thread>

#include "kernel/startup/heaps.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/pending_entries.h"
#include "kernel/startup/zylmalloc_chunks.h"
#include "platform/suspend_deferral.h"
#include "platform/win32_memory.h"
#include "platform/win32_threads.h"

extern "C" {
uint64_t nextf[zylmalloc_bucket_count];
uint64_t nmalloc[zylmalloc_bucket_count];
uint64_t zylmalloc_smp_initialized;
uint64_t malloc_low_water = ~0ull;
uint64_t malloc_high_water = 0;
uint64_t malloc_reloc;
uint64_t malloc_no_reloc;
uint64_t realloc_srchlen = 4;
uint64_t malloccount;
uint64_t malloccountmatch;
malloc_bpt_hook_fn malloc_bpt_hook;
malloc_sbrk_hook_fn malloc_sbrk_hook;
void* malloctracing;
uint64_t malloclink;
uint64_t delta_malloc_bytes;
uint64_t notify_malloc_bytes;
uint64_t total_malloc_bytes;
uint64_t zylmalloc_frees;
}

namespace {

constexpr uint64_t refill_chunk = 4096;

// Waits for a spin lock word to be released. A waiter that lost waits
// longer each time, so that a release is not met by every waiter at once;
// after a while it yields instead.
[[gnu::noinline]] void wait_for_release(std::atomic<uint32_t>& held) {
  unsigned backoff = 1, rounds = 0;
  do {
    do {
      if (++rounds > 64) {
        std::this_thread::yield();
      } else {
        for (unsigned i = 0; i < backoff; ++i) __builtin_ia32_pause();
        if (backoff < 256) backoff *= 2;
      }
    } while (held.load(std::memory_order_relaxed));
  } while (held.exchange(1, std::memory_order_acquire));
}

// A bucket's lock. Its critical sections are short and
// never wait for a suspended thread, so a waiter spins a little and then
// yields its processor rather than sleeping in the host (a sleep costs
// system calls on both sides; with host mutexes the benchmark ran about
// twice as slow under contention). Holder and waiter cannot be suspended
// (the region begins before the wait): a suspended holder would leave every
// other thread of the bucket spinning, its suspender too.
class spin_lock {
 public:
  void lock() {
    platform::suspend_defer_enter();
    if (held_.exchange(1, std::memory_order_acquire)) [[unlikely]]
      wait_for_release(held_);
  }
  void unlock() {
    held_.store(0, std::memory_order_release);
    platform::suspend_defer_leave();
  }

 private:
  std::atomic<uint32_t> held_{0};
};

// A host mutex whose holder cannot be suspended.
class deferring_mutex {
 public:
  void lock() {
    platform::suspend_defer_enter();
    mutex_.lock();
  }
  bool try_lock() {
    platform::suspend_defer_enter();
    if (mutex_.try_lock()) return true;
    platform::suspend_defer_leave();
    return false;
  }
  void unlock() {
    mutex_.unlock();
    platform::suspend_defer_leave();
  }

 private:
  std::mutex mutex_;
};

// One bucket's live state, on a cache line of its own.
struct alignas(64) bucket_slot {
  spin_lock mutex;
  uint64_t head = 0;         // free list; under mutex (refills push by CAS)
  uint64_t used = 0;         // blocks off the list (allocated or cached); under mutex
  uint64_t allocations = 0;  // not yet added to malloccount; under mutex
};
bucket_slot bucket_locks[zylmalloc_bucket_count];

// Set when an image's allocator state has been read into nextf and nmalloc
// and not yet taken over.
std::atomic<bool> image_state_pending{false};
deferring_mutex adoption_mutex;

void forget_cached_runs();
void set_image_pending(bool pending);

void adopt_image_state() {
  std::lock_guard once(adoption_mutex);
  if (!image_state_pending.load(std::memory_order_acquire)) return;
  // The runs lay in the heap the image replaced.
  forget_cached_runs();
  zylmalloc_chunks::trust_from(std::atomic_ref(malloc_high_water).load(std::memory_order_relaxed));
  for (int bucket = 0; bucket < zylmalloc_bucket_count; ++bucket) {
    std::lock_guard hold(bucket_locks[bucket].mutex);
    bucket_locks[bucket].head = nextf[bucket];
    bucket_locks[bucket].used = nmalloc[bucket];
  }
  set_image_pending(false);
}

inline void take_over_image_state() {
  if (image_state_pending.load(std::memory_order_acquire)) [[unlikely]]
    adopt_image_state();
}

malloc_bpt_hook_fn armed_hook() {
  return std::atomic_ref(malloc_bpt_hook).load(std::memory_order_acquire);
}

std::atomic_ref<uint64_t> head(int bucket) { return std::atomic_ref(bucket_locks[bucket].head); }
std::atomic_ref<uint64_t> low_water() { return std::atomic_ref(malloc_low_water); }
std::atomic_ref<uint64_t> high_water() { return std::atomic_ref(malloc_high_water); }

// The first word of a block: the link while free, marker and bucket while
// allocated. Read and written atomically, since a racing free may look at
// it before it holds the lock.
std::atomic_ref<uint64_t> first_word(uint64_t header) {
  return std::atomic_ref(*reinterpret_cast<uint64_t*>(header));
}
uint64_t marked(int bucket) { return zylmalloc_chunks::chunk_field(bucket); }
bool is_marked(uint64_t word) { return (word & 0xff) == zylmalloc_marker && ((word >> 8) & 0xff) < zylmalloc_bucket_count; }
int bucket_of(uint64_t word) { return static_cast<int>((word >> 8) & 0xff); }
uint64_t& requested_of(uint64_t header) {
  return reinterpret_cast<zylmalloc_header*>(header)->requested;
}

// A user pointer that may be one of our blocks: inside the water marks and
// on a block boundary. Only then may its header be read.
inline bool inside_heap(uint64_t pointer) {
  return pointer != 0 && pointer % 32 == 0 &&
         pointer - zylmalloc_header_size >= low_water().load(std::memory_order_relaxed) &&
         pointer < high_water().load(std::memory_order_relaxed);
}

// The exported functions are reached through the PLT even from this file,
// so what the fast paths need is defined here, inline.
constexpr int bucket_for(uint64_t size) {
  if (size > ~uint64_t{0} - zylmalloc_header_size - 7) [[unlikely]]
    return -1;
  uint64_t n = (size + zylmalloc_header_size + 7) & ~uint64_t{7};
  uint64_t c;
  if (n <= 4096) [[likely]]
    c = (n - 1) >> 4;
  else if (n <= 12288)
    c = (n - 1025) >> 3;
  else
    c = (n - 4097) >> 3;
  int bucket = c == 0 ? 0 : std::bit_width(c) - 1;
  return bucket < zylmalloc_bucket_count ? bucket : -1;
}

bool plausible_block(uint64_t block) {
  return block != 0 && block % 32 == 0 && block >= low_water().load(std::memory_order_relaxed) &&
         block < high_water().load(std::memory_order_relaxed);
}

uint64_t chunk_for(int bucket) {
  if (bucket <= 7) return refill_chunk;
  if (bucket <= 9) return 4 * bucketsize(bucket);
  return bucketsize(bucket);
}

// --- Thread caches.
//
// The buckets up to 4096 bytes, where nearly all allocations fall, are
// served from a per-thread cache, so that a thread allocating and freeing
// small records shares no lock and no cache line with other threads.
// A cache holds at most 16 KB of blocks per bucket (8 to 128 blocks) and
// trades half of that with its bucket at a time. When its bucket has no free
// block, a bin is filled from chunks carved from the thread's own run.
constexpr int cached_buckets = 8;
constexpr uint32_t cache_limit[cached_buckets] = {128, 128, 128, 64, 32, 16, 8, 8};
// A thread's first run, and the largest: a thread that carves much gets
// longer runs, one that carves little wastes little.
constexpr uint64_t first_run = 64 * 1024;
constexpr uint64_t largest_run = 1024 * 1024;
static_assert(first_run % refill_chunk == 0 && largest_run % refill_chunk == 0);

// Why a cache's fast paths step aside for the slow ones (thread_cache's
// divert word): a flusher is at the cache, a break hook is armed (counted
// exactly, in malloccount), or an image's allocator state waits to be
// taken over.
constexpr uint32_t divert_flush = 1;
constexpr uint32_t divert_hook = 2;
constexpr uint32_t divert_image = 4;
// Borne by the stand-in for a missing cache alone (no_cache).
constexpr uint32_t divert_no_cache = 8;

// On cache lines of its own: caches of threads running at once must not
// share a line. What both fast paths touch lies on the first three lines.
struct alignas(64) thread_cache {
  // The handshake that guards the bins and the run (see the top of the file).
  std::atomic<uint32_t> inside{0};  // stored by the owner alone
  // divert_* bits, set and cleared by others (under cache_registry_mutex),
  // read by the owner.
  std::atomic<uint32_t> divert{0};
  // The number its pages bear in the owner map; 0 (shared) once the
  // numbers ran out: its pages then have no owner.
  uint16_t id = 0;
  // Whether a live thread uses it (not parked or spare); a hint only.
  std::atomic<bool> attached{false};
  // The water marks as the owner last read them (0 and 0 when unknown): a
  // popped block in [low_seen, low_seen + span_seen) needs no look at the
  // globals.
  uint64_t low_seen = 0;
  uint64_t span_seen = 0;
  // Each bin's tally: below tally_room_bits the room left in the bin (its
  // bucket's cache_limit less its blocks), above them the blocks handed out
  // from it, so that a pop counts both with one add. Read by get_nextf and
  // the fold of the counts without the owner, so atomic; written by the
  // owner (or a flusher, with the owner out).
  alignas(64) std::atomic<uint64_t> tally[cached_buckets] = {
      cache_limit[0], cache_limit[1], cache_limit[2], cache_limit[3],
      cache_limit[4], cache_limit[5], cache_limit[6], cache_limit[7]};
  // Each bin's free blocks, linked through their first words, and the last
  // of them while there are any.
  uint64_t heads[cached_buckets] = {};
  uint64_t tails[cached_buckets] = {};
  uint64_t run_next = 0;  // the uncarved rest of the thread's run
  uint64_t run_end = 0;
  uint64_t run_size = 0;  // of the last run taken
  uint64_t folded = 0;                 // part of allocations in malloccount; under cache_registry_mutex
  thread_cache* next = nullptr;        // under cache_registry_mutex
  thread_cache* spare_next = nullptr;  // under cache_registry_mutex

  constexpr explicit thread_cache(uint32_t divert_bits = 0) : divert(divert_bits) {}
};
static_assert(cached_buckets == 8, "tally's initialiser names every cached bucket");
static_assert(offsetof(thread_cache, heads) == 128, "the fast paths' words lie on three lines");

// Every cache ever made, of live threads, parked and spare, for the flush,
// the statistics and the fold of the allocation counts. Caches are never
// freed: their numbers stay in the owner map. Taken before any owner
// section.
deferring_mutex cache_registry_mutex;
thread_cache* cache_registry;
// Caches of ended threads beyond the parked ones, emptied, for the next
// threads to start. Under cache_registry_mutex.
thread_cache* spare_caches;
// The cache each owner number names; written once, before the cache's
// first page is carved.
std::atomic<thread_cache*> cache_by_id[zylmalloc_chunks::largest_owner + 1];
uint16_t caches_numbered;  // under cache_registry_mutex
// Caches of ended threads, with their blocks and runs, each taken whole by
// the next thread that starts: its blocks then come from one thread's run,
// not from chunks that other running threads use too. A cache beyond these
// goes back to the buckets; and a bin whose bucket runs dry takes a parked
// cache's bin before the heap grows. Under cache_registry_mutex (the
// count is also read without it).
constexpr int parked_slots = 16;
thread_cache* parked[parked_slots];
std::atomic<int> parked_count{0};

// What a thread without a cache uses as one: its divert word sends both fast
// paths to the slow ones, so that they need no test for a missing cache.
// Only its inside word is written (by any thread, atomically); it is in no
// registry, so no flusher looks at it.
constinit thread_cache no_cache(divert_no_cache);

// The calling thread's cache: no_cache until its first allocation or free
// in a cached bucket, and again once the thread's cache has been returned.
thread_local constinit thread_cache* current_cache
    __attribute__((tls_model("initial-exec"))) = &no_cache;

// The calling thread's cache, or null when it has none.
thread_cache* own_cache() { return current_cache == &no_cache ? nullptr : current_cache; }
thread_local constinit bool cache_retired __attribute__((tls_model("initial-exec"))) = false;

// The divert bits a cache must bear now. Under cache_registry_mutex.
uint32_t divert_now() {
  return (armed_hook() ? divert_hook : 0) |
         (image_state_pending.load(std::memory_order_relaxed) ? divert_image : 0);
}

// Gives every cache the divert bit when on, takes it away when not. Under
// cache_registry_mutex.
void mark_caches(uint32_t bit, bool on) {
  for (thread_cache* cache = cache_registry; cache; cache = cache->next)
    if (on)
      cache->divert.fetch_or(bit, std::memory_order_release);
    else
      cache->divert.fetch_and(~bit, std::memory_order_release);
}

void set_image_pending(bool pending) {
  std::lock_guard registry(cache_registry_mutex);
  image_state_pending.store(pending, std::memory_order_release);
  mark_caches(divert_image, pending);
}

constexpr int tally_room_bits = 8;
constexpr uint64_t tally_room = (uint64_t{1} << tally_room_bits) - 1;
// What a pop adds to its bin's tally: one block handed out, one more room.
constexpr uint64_t tally_pop = (uint64_t{1} << tally_room_bits) + 1;
static_assert(cache_limit[0] <= tally_room);

uint64_t owner_load(const std::atomic<uint64_t>& word) {
  return word.load(std::memory_order_relaxed);
}
// The blocks in a bin.
uint32_t count_of(const thread_cache* cache, int bucket) {
  return cache_limit[bucket] - static_cast<uint32_t>(owner_load(cache->tally[bucket]) & tally_room);
}
void set_count(thread_cache* cache, int bucket, uint32_t count) {
  uint64_t tally = owner_load(cache->tally[bucket]);
  cache->tally[bucket].store((tally & ~tally_room) | (cache_limit[bucket] - count),
                             std::memory_order_relaxed);
}
// The blocks the cache has handed out.
uint64_t allocations_of(const thread_cache* cache) {
  uint64_t made = 0;
  for (const std::atomic<uint64_t>& tally : cache->tally)
    made += tally.load(std::memory_order_relaxed) >> tally_room_bits;
  return made;
}

// A flusher is at the cache: step out, wait for it to finish, step in again.
bool flusher_at(const thread_cache* cache) {
  return (cache->divert.load(std::memory_order_acquire) & divert_flush) != 0;
}

[[gnu::noinline]] void wait_out_flusher(thread_cache* cache) {
  do {
    cache->inside.store(0, std::memory_order_release);
    for (unsigned rounds = 0; flusher_at(cache); ++rounds)
      if (rounds > 64)
        std::this_thread::yield();
      else
        __builtin_ia32_pause();
    cache->inside.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } while (flusher_at(cache));
}

// The owner's use of its cache: no flusher touches it meanwhile, and the
// thread cannot be suspended (a flusher may be its suspender).
class owner_section {
 public:
  explicit owner_section(thread_cache* cache) : cache_(cache) {
    platform::suspend_defer_enter();
    cache->inside.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (flusher_at(cache)) [[unlikely]]
      wait_out_flusher(cache);
  }
  ~owner_section() {
    cache_->inside.store(0, std::memory_order_release);
    platform::suspend_defer_leave();
  }
  owner_section(const owner_section&) = delete;
  owner_section& operator=(const owner_section&) = delete;

 private:
  thread_cache* cache_;
};

// Puts the count blocks first .. last (linked) at the head of the bucket's
// free list.
void give_to_bucket(int bucket, uint64_t first, uint64_t last, uint64_t count) {
  bucket_slot& slot = bucket_locks[bucket];
  std::lock_guard hold(slot.mutex);
  first_word(last).store(slot.head, std::memory_order_relaxed);
  head(bucket).store(first, std::memory_order_release);
  slot.used -= count;
}

// Returns all of a cache's blocks to their buckets. The owner, or a flusher
// with the owner out.
void flush_cache(thread_cache* cache) {
  for (int bucket = 0; bucket < cached_buckets; ++bucket) {
    if (cache->heads[bucket] == 0) continue;
    give_to_bucket(bucket, cache->heads[bucket], cache->tails[bucket],
                   count_of(cache, bucket));
    cache->heads[bucket] = 0;
    set_count(cache, bucket, 0);
  }
}

// Calls work(cache) for every live thread's cache while its owner stays
// out of it. Under cache_registry_mutex.
template <class Work>
void with_owners_out(Work work) {
  if (!cache_registry) return;
  for (thread_cache* cache = cache_registry; cache; cache = cache->next)
    cache->divert.fetch_or(divert_flush, std::memory_order_relaxed);
  FlushProcessWriteBuffers();
  for (thread_cache* cache = cache_registry; cache; cache = cache->next) {
    for (unsigned rounds = 0; cache->inside.load(std::memory_order_acquire); ++rounds)
      if (rounds > 64)
        std::this_thread::yield();
      else
        __builtin_ia32_pause();
    work(cache);
    cache->divert.fetch_and(~divert_flush, std::memory_order_release);
  }
}

void fold_cache_allocations(thread_cache* cache) {
  uint64_t made = allocations_of(cache);
  std::atomic_ref(malloccount).fetch_add(made - cache->folded, std::memory_order_relaxed);
  cache->folded = made;
}

// malloccount is the sum of its own value and the buckets' and caches'
// counts; a running total shared by every thread would make all threads
// contend for one cache line. While a break hook is armed the count is kept in
// malloccount alone, exactly, so the hook fires at its allocation.
void fold_allocation_counts() {
  {
    std::lock_guard registry(cache_registry_mutex);
    for (thread_cache* cache = cache_registry; cache; cache = cache->next)
      fold_cache_allocations(cache);
  }
  for (bucket_slot& slot : bucket_locks) {
    std::lock_guard hold(slot.mutex);
    std::atomic_ref(malloccount).fetch_add(slot.allocations, std::memory_order_relaxed);
    slot.allocations = 0;
  }
}

// Forgets every cache's run, and how long its runs grew: the heap they lay
// in was released or replaced by an image's.
void forget_cached_runs() {
  std::lock_guard registry(cache_registry_mutex);
  with_owners_out([](thread_cache* cache) {
    cache->run_next = cache->run_end = cache->run_size = 0;
    cache->low_seen = cache->span_seen = 0;
  });
}

// Room for a new cache, from pages mapped for caches alone: never the C
// heap, whose lock a suspended thread may hold while its suspender
// allocates. Null when no pages can be had. Under cache_registry_mutex.
thread_cache* new_cache_record() {
  constexpr uint64_t slab = 64 * 1024;
  static uint64_t slab_next, slab_end;
  if (slab_end - slab_next < sizeof(thread_cache)) {
    void* pages = VirtualAlloc(nullptr, slab, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!pages) return nullptr;
    slab_next = reinterpret_cast<uint64_t>(pages);
    slab_end = slab_next + slab;
  }
  void* room = reinterpret_cast<void*>(slab_next);
  slab_next += sizeof(thread_cache);
  return new (room) thread_cache;
}

// Returns the thread's cache when it ends; it runs on that thread, as the
// destructor of a thread-specific key (registering a thread_local's
// destructor would take the C heap on the thread's first allocation).
void return_cache(void* value) {
  auto* cache = static_cast<thread_cache*>(value);
  cache_retired = true;
  current_cache = &no_cache;
  // Before the cache passes to another thread, whose sections must not
  // defer this one's suspensions.
  platform::suspend_defer_word = nullptr;
  cache->attached.store(false, std::memory_order_relaxed);
  // Flushers hold the registry's mutex: none can be at the cache.
  std::lock_guard registry(cache_registry_mutex);
  fold_cache_allocations(cache);
  if (int n = parked_count.load(std::memory_order_relaxed); n < parked_slots) {
    parked[n] = cache;
    parked_count.store(n + 1, std::memory_order_relaxed);
    return;
  }
  flush_cache(cache);
  cache->spare_next = spare_caches;
  spare_caches = cache;
}
pthread_key_t cache_key;
// False until the library's initialisation, or when no key could be had:
// threads then allocate from the buckets alone.
const bool cache_key_made = pthread_key_create(&cache_key, return_cache) == 0;

// The calling thread's cache, made on first use; null once the thread is
// ending (its blocks then go straight to the buckets).
[[gnu::noinline]] thread_cache* make_cache() {
  if (cache_retired || !cache_key_made) return nullptr;
  thread_cache* cache = nullptr;
  {
    std::lock_guard hold(cache_registry_mutex);
    if (int n = parked_count.load(std::memory_order_relaxed); n > 0) {
      cache = parked[n - 1];
      parked_count.store(n - 1, std::memory_order_relaxed);
    } else if (spare_caches) {
      cache = spare_caches;
      spare_caches = cache->spare_next;
    } else {
      if (!(cache = new_cache_record())) return nullptr;
      cache->divert.store(divert_now(), std::memory_order_relaxed);
      if (caches_numbered < zylmalloc_chunks::largest_owner) {
        cache->id = ++caches_numbered;
        cache_by_id[cache->id].store(cache, std::memory_order_release);
      }
      cache->next = cache_registry;
      cache_registry = cache;
    }
  }
  // A key below the first block of keys (nearly every process) keeps its
  // value without the C heap.
  pthread_setspecific(cache_key, cache);
  cache->attached.store(true, std::memory_order_relaxed);
  platform::suspend_defer_word = &cache->inside;
  current_cache = cache;
  return cache;
}

// Makes the count blocks first .. last (linked) an empty bin's content.
void fill_bin(thread_cache* cache, int bucket, uint64_t first, uint64_t last, uint64_t count) {
  cache->heads[bucket] = first;
  cache->tails[bucket] = last;
  set_count(cache, bucket, static_cast<uint32_t>(count));
}

// Moves up to half a cache's worth of blocks from the bucket's free list
// into an empty bin. False when the list is empty.
bool take_from_bucket(thread_cache* cache, int bucket) {
  bucket_slot& slot = bucket_locks[bucket];
  uint64_t first, last, count = 1;
  {
    std::lock_guard hold(slot.mutex);
    if ((first = head(bucket).load(std::memory_order_acquire)) == 0) return false;
    // The batch ends early at a link that cannot be a block (a damaged
    // list): that link stays the list's head, as a single pop would leave it.
    last = first;
    for (uint64_t next; count < cache_limit[bucket] / 2 &&
                        plausible_block(next = first_word(last).load(std::memory_order_relaxed));
         last = next)
      ++count;
    head(bucket).store(first_word(last).load(std::memory_order_relaxed), std::memory_order_relaxed);
    first_word(last).store(0, std::memory_order_relaxed);
    slot.used += count;
  }
  fill_bin(cache, bucket, first, last, count);
  return true;
}

// Carves a chunk from the thread's run into an empty bin. False when the
// run has no room left. In an owner section.
bool carve_from_run(thread_cache* cache, int bucket) {
  if (cache->run_end - cache->run_next < refill_chunk) return false;
  uint64_t size = bucketsize(bucket);
  uint64_t chunk = cache->run_next;
  cache->run_next += refill_chunk;
  update_water_marks(chunk, refill_chunk);
  zylmalloc_chunks::record(chunk, refill_chunk, bucket, cache->id);
  uint64_t count = refill_chunk / size;
  uint64_t last = chunk + (count - 1) * size;
  for (uint64_t block = chunk; block < last; block += size)
    first_word(block).store(block + size, std::memory_order_relaxed);
  first_word(last).store(0, std::memory_order_relaxed);
  {
    std::lock_guard hold(bucket_locks[bucket].mutex);
    bucket_locks[bucket].used += count;
  }
  fill_bin(cache, bucket, chunk, last, count);
  if (malloc_sbrk_hook) malloc_sbrk_hook(bucket);
  return true;
}

// Gives the thread a new run from the heap's break, longer than its last
// one up to the largest. False when the heap cannot grow by a chunk.
bool take_new_run(thread_cache* cache) {
  uint64_t run = cache->run_size == 0 ? first_run : cache->run_size * 2;
  if (run > largest_run) run = largest_run;
  uint64_t start = heap_csbrk_aligned(static_cast<int64_t>(run), refill_chunk);
  if (start == ~0ull) {
    // Near the end of the heap: one chunk may still fit.
    run = refill_chunk;
    if ((start = heap_csbrk_aligned(static_cast<int64_t>(run), refill_chunk)) == ~0ull)
      return false;
  }
  cache->run_next = start;
  cache->run_end = start + run;
  cache->run_size = run;
  return true;
}

// Makes the pages of the count blocks from block on that the parked cache
// numbered from owns the pages of the cache numbered to. No thread uses a
// parked cache, and none can take it meanwhile (the caller holds the
// registry's mutex), so none is inside its owner section: the owner field
// changes by one compare-and-swap, which a thread making the page shared
// meanwhile may win instead. A shared page stays shared.
void adopt_pages(uint64_t block, uint32_t count, uint16_t from, uint16_t to) {
  using namespace zylmalloc_chunks;
  if (from == shared || to == shared) return;
  for (; block != 0 && count > 0; --count, block = first_word(block).load(std::memory_order_relaxed)) {
    uint64_t page = page_of(block);
    if (page >= map_pages) continue;
    uint32_t seen = entry(page).load(std::memory_order_relaxed);
    if (owner_of(seen) == from)
      entry(page).compare_exchange_strong(seen, with_owner(seen, to), std::memory_order_relaxed);
  }
}

// Moves a parked cache's blocks of a bucket into the thread's empty bin,
// with their pages (adopt_pages), so that the thread frees them later as
// blocks of its own pages: passed through the bucket's list to whichever
// thread came next, they made their pages shared for good as soon as the
// parked cache was taken up again. Only when the registry's mutex is free
// at once: the caller is in an owner section, and a flusher holding the
// mutex may be waiting for it to leave.
bool take_parked_blocks(thread_cache* cache, int bucket) {
  if (parked_count.load(std::memory_order_relaxed) == 0 || !cache_registry_mutex.try_lock())
    return false;
  bool moved = false;
  for (int i = 0; i < parked_count.load(std::memory_order_relaxed) && !moved; ++i) {
    thread_cache* from = parked[i];
    if (from->heads[bucket] == 0) continue;
    uint32_t count = count_of(from, bucket);
    adopt_pages(from->heads[bucket], count, from->id, cache->id);
    fill_bin(cache, bucket, from->heads[bucket], from->tails[bucket], count);
    from->heads[bucket] = 0;
    set_count(from, bucket, 0);
    moved = true;
  }
  cache_registry_mutex.unlock();
  return moved;
}

// Fills an empty bin: from the bucket's free list, else from a parked
// cache's bin, else from a chunk of the thread's run, taking a new run when
// that one is used up. False when the heap cannot grow. In an owner
// section.
bool refill_bin(thread_cache* cache, int bucket) {
  return take_from_bucket(cache, bucket) || take_parked_blocks(cache, bucket) ||
         carve_from_run(cache, bucket) ||
         (take_new_run(cache) && carve_from_run(cache, bucket));
}

// Returns the older half of a full bin to its bucket; the blocks freed last
// are the warmest and stay.
[[gnu::noinline]] void give_half_to_bucket(thread_cache* cache, int bucket) {
  uint32_t keep = cache_limit[bucket] / 2;
  uint32_t count = count_of(cache, bucket) - keep;
  uint64_t split = cache->heads[bucket];
  for (uint32_t i = 1; i < keep; ++i) split = first_word(split).load(std::memory_order_relaxed);
  uint64_t first = first_word(split).load(std::memory_order_relaxed);
  give_to_bucket(bucket, first, cache->tails[bucket], count);
  first_word(split).store(0, std::memory_order_relaxed);
  cache->tails[bucket] = split;
  set_count(cache, bucket, keep);
}

// Pops a block of a non-empty bin and hands it out. In an owner section.
inline void* hand_out(thread_cache* cache, int bucket, uint64_t size) {
  uint64_t block = cache->heads[bucket];
  cache->heads[bucket] = first_word(block).load(std::memory_order_relaxed);
  cache->tally[bucket].store(owner_load(cache->tally[bucket]) + tally_pop, std::memory_order_relaxed);
  uint64_t low = low_water().load(std::memory_order_relaxed);
  uint64_t high = high_water().load(std::memory_order_relaxed);
  cache->low_seen = low;
  cache->span_seen = high > low ? high - low : 0;
  if (block - low >= cache->span_seen) [[unlikely]]
    zylmalloc_corruption(reinterpret_cast<void*>(block));
  requested_of(block) = size;
  first_word(block).store(marked(bucket), std::memory_order_release);
  return reinterpret_cast<void*>(block + zylmalloc_header_size);
}

// The header of a user pointer that is an allocated block, and its first
// word; 0 for anything else. Only a pointer inside the water marks has its
// header read.
inline uint64_t allocated_header(uint64_t user, uint64_t& word) {
  if (!inside_heap(user)) return 0;
  uint64_t header = user - zylmalloc_header_size;
  word = first_word(header).load(std::memory_order_acquire);
  if (!is_marked(word) || !zylmalloc_chunks::holds_block(header, bucket_of(word))) return 0;
  return header;
}

}  // namespace

extern "C" uint64_t bucketsize(int bucket) {
  uint64_t b = uint64_t{1} << (bucket + 5);
  if (b <= 4096) return b;
  return b / 2 <= 8192 ? b / 2 + 1024 : b / 2 + 4096;
}

extern "C" int zylmalloc_bucket_for(uint64_t size) { return bucket_for(size); }

extern "C" void zylmalloc_smp_init(void) {
  // The bucket locks exist from load time; the flag records that the
  // allocator has been entered in this process.
  uint64_t expected = 0;
  std::atomic_ref(zylmalloc_smp_initialized)
      .compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

extern "C" void update_water_marks(uint64_t address, uint64_t size) {
  uint64_t low = low_water().load(std::memory_order_relaxed);
  while (address < low && !low_water().compare_exchange_weak(low, address)) {
  }
  uint64_t end = address + size;
  uint64_t high = high_water().load(std::memory_order_relaxed);
  while (end > high && !high_water().compare_exchange_weak(high, end)) {
  }
}

extern "C" int pdm_morecore(int bucket) {
  if (head(bucket).load(std::memory_order_acquire) != 0) return 1;
  uint64_t size = bucketsize(bucket);
  uint64_t chunk_size = chunk_for(bucket);
  if (chunk_size > static_cast<uint64_t>(INT64_MAX)) return 0;
  uint64_t chunk = heap_csbrk_aligned(static_cast<int64_t>(chunk_size), refill_chunk);
  if (chunk == ~0ull) return 0;
  update_water_marks(chunk, chunk_size);
  zylmalloc_chunks::record(chunk, chunk_size, bucket, zylmalloc_chunks::shared);
  for (uint64_t block = chunk; block + size <= chunk + chunk_size; block += size) {
    uint64_t top = head(bucket).load(std::memory_order_relaxed);
    do {
      first_word(block).store(top, std::memory_order_relaxed);
    } while (!head(bucket).compare_exchange_weak(top, block, std::memory_order_release));
  }
  return 1;
}

extern "C" int pdm_morecore_scavenge(int bucket, int) {
  if (!pdm_morecore(bucket)) return 0;
  if (malloc_sbrk_hook) malloc_sbrk_hook(bucket);
  return 1;
}

extern "C" void zylmalloc_corruption(void*) {}

namespace {

// Everything but a pop from the thread's cache: a cache to make or fill, a
// bucket that is not cached, an armed break hook (counted exactly, in
// malloccount), a thread that is ending.
[[gnu::noinline]] void* allocate_slowly(uint64_t size, int bucket) {
  take_over_image_state();
  if (!std::atomic_ref(zylmalloc_smp_initialized).load(std::memory_order_acquire))
    zylmalloc_smp_init();
  if (bucket < 0) return nullptr;
  if (bucket < cached_buckets && !armed_hook()) {
    thread_cache* cache = own_cache();
    if (!cache) cache = make_cache();
    if (cache) {
      owner_section section(cache);
      if (cache->heads[bucket] == 0 && !refill_bin(cache, bucket)) return nullptr;
      return hand_out(cache, bucket, size);
    }
  }

  uint64_t block;
  uint64_t count = 0;
  {
    std::lock_guard hold(bucket_locks[bucket].mutex);
    while ((block = head(bucket).load(std::memory_order_acquire)) == 0)
      if (!pdm_morecore_scavenge(bucket, 0)) return nullptr;
    head(bucket).store(first_word(block).load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (block < low_water().load(std::memory_order_relaxed) ||
        block >= high_water().load(std::memory_order_relaxed))
      zylmalloc_corruption(reinterpret_cast<void*>(block));
    ++bucket_locks[bucket].used;
    if (armed_hook())
      count = std::atomic_ref(malloccount).fetch_add(1, std::memory_order_relaxed) + 1;
    else
      ++bucket_locks[bucket].allocations;
    requested_of(block) = size;
    first_word(block).store(marked(bucket), std::memory_order_release);
  }
  void* user = reinterpret_cast<void*>(block + zylmalloc_header_size);
  malloc_bpt_hook_fn hook = armed_hook();
  if (hook && count != 0 && count == malloccountmatch)
    hook(user, (size + zylmalloc_header_size + 7) & ~uint64_t{7});
  return user;
}

// Frees a block whose first word was seen as marked, straight onto its
// bucket's list.
[[gnu::noinline]] uint64_t free_to_bucket(uint64_t header, uint64_t word) {
  int bucket = bucket_of(word);
  std::lock_guard hold(bucket_locks[bucket].mutex);
  // Another free of the same block may have won meanwhile.
  if (!first_word(header).compare_exchange_strong(word, head(bucket).load(std::memory_order_relaxed),
                                                  std::memory_order_acq_rel))
    return 0;
  head(bucket).store(header, std::memory_order_release);
  --bucket_locks[bucket].used;
  return requested_of(header);
}

[[gnu::noinline]] void finish_deferred() { platform::suspend_run_deferred(); }

// A fast path's owner section. Its inside word is the thread's defer word
// (make_cache), so storing it defers a suspension as a guarded region does;
// the stand-in no_cache is no thread's defer word, and no flusher waits for
// it.
[[gnu::always_inline]] inline void enter_owner_section(thread_cache* cache) {
  cache->inside.store(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Ends a fast path's owner section without calling out: true when a
// suspension arrived meanwhile and must now be taken (finish_deferred).
[[gnu::always_inline]] inline bool leave_owner_section(thread_cache* cache) {
  cache->inside.store(0, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return platform::suspend_deferred != nullptr && platform::suspend_guard_depth == 0;
}

[[gnu::noinline]] void* allocate_after_leaving(uint64_t size, int bucket, bool deferred) {
  if (deferred) finish_deferred();
  return allocate_slowly(size, bucket);
}

[[gnu::noinline]] void* allocate_fully(uint64_t size) {
  if (size == 0 || size + zylmalloc_header_size + 7 < size) gsbp();
  return allocate_slowly(size, bucket_for(size));
}

[[gnu::noinline]] void* finish_allocation(uint64_t block) {
  finish_deferred();
  return reinterpret_cast<void*>(block + zylmalloc_header_size);
}

// The bits of a page's chunk field that make it a page of a cached bucket's
// chunk: the marker, and the bucket's bits above those of cached_buckets - 1.
constexpr uint32_t cached_chunk_mask = 0xff | (0xff & ~uint32_t{cached_buckets - 1}) << 8;
static_assert(std::has_single_bit(unsigned{cached_buckets}) &&
              (zylmalloc_chunks::chunk_field(cached_buckets - 1) & cached_chunk_mask) ==
                  zylmalloc_marker &&
              (zylmalloc_chunks::chunk_field(cached_buckets) & cached_chunk_mask) != zylmalloc_marker &&
              (zylmalloc_chunks::continued & cached_chunk_mask) != zylmalloc_marker);

// Where a block of each cached bucket may start: its size's multiples.
constexpr auto block_mask = [] {
  std::array<uint64_t, cached_buckets> masks{};
  for (int bucket = 0; bucket < cached_buckets; ++bucket) masks[bucket] = (uint64_t{32} << bucket) - 1;
  return masks;
}();

// Sizes the fast path serves: those of buckets 1 to 7 (bucket 0 is reached
// by a size of 0 alone).
constexpr uint64_t largest_cached_size = 4096 - zylmalloc_header_size;

// The bucket of each size the fast path serves, by its count of 8-byte
// words rounded up, less one: a header plus a size rounded to 8 is what
// bucket_for measures.
constexpr auto bucket_by_words = [] {
  std::array<uint8_t, largest_cached_size / 8> table{};
  for (uint64_t words = 1; words <= table.size(); ++words)
    table[words - 1] = static_cast<uint8_t>(bucket_for(8 * words));
  return table;
}();
static_assert(largest_cached_size % 8 == 0 && bucket_by_words[0] == 1 &&
              bucket_by_words.back() == cached_buckets - 1);

// The fast path: a pop from the calling thread's cache, calling nothing but
// the slow paths, each in tail position. The divert word sends it to the
// slow path when a flusher is at the cache, a break hook is armed, an
// image's state waits (the slow path takes it over first) or the thread has
// no cache yet.
[[gnu::always_inline]] inline void* allocate(uint64_t size) {
  thread_cache* cache = current_cache;
  // Sizes 1 .. largest_cached_size: 8-byte words less one below the table's end.
  uint64_t words = (size - 1) / 8;
  if (words >= bucket_by_words.size()) [[unlikely]]
    return allocate_fully(size);
  size_t bucket = bucket_by_words[words];
  enter_owner_section(cache);
  if (cache->divert.load(std::memory_order_acquire) != 0) [[unlikely]]
    return allocate_after_leaving(size, bucket, leave_owner_section(cache));
  // An empty bin, or a block outside the water marks as last seen (the
  // slow path reads them again, and reports a block outside them).
  uint64_t block = cache->heads[bucket];
  if (block - cache->low_seen >= cache->span_seen) [[unlikely]]
    return allocate_after_leaving(size, bucket, leave_owner_section(cache));
  cache->heads[bucket] = first_word(block).load(std::memory_order_relaxed);
  cache->tally[bucket].store(owner_load(cache->tally[bucket]) + tally_pop, std::memory_order_relaxed);
  requested_of(block) = size;
  first_word(block).store(marked(bucket), std::memory_order_release);
  if (leave_owner_section(cache)) [[unlikely]]
    return finish_allocation(block);
  return reinterpret_cast<void*>(block + zylmalloc_header_size);
}

// Makes the page of a block shared, unless it is already or it is the given
// cache's own (see the top of the file). A page whose owner no live thread
// uses (a parked or spare cache's) becomes the given cache's own instead,
// by the same handshake: the next thread to use the old owner meets a page
// that is no longer its own. Outside any owner section and holding no lock:
// it waits for the owner to leave its section.
[[gnu::noinline]] void share_page(uint64_t header, const thread_cache* cache) {
  using namespace zylmalloc_chunks;
  uint64_t page = page_of(header);
  // A page the map does not know has no owner.
  if (page >= map_pages) return;
  std::atomic_ref<uint32_t> slot = entry(page);
  for (unsigned rounds = 0;; ++rounds) {
    uint32_t seen = slot.load(std::memory_order_acquire);
    uint16_t owner = owner_of(seen);
    if (owner == zylmalloc_chunks::shared || (cache && owner == cache->id)) return;
    if (owner == zylmalloc_chunks::revoking) {
      // Another thread is making it shared.
      if (rounds > 64)
        std::this_thread::yield();
      else
        __builtin_ia32_pause();
      continue;
    }
    // From the mark to the page's new owner this thread cannot be
    // suspended: every free of a block on the page waits for the mark to
    // go, its suspender's too.
    platform::suspend_defer_enter();
    if (!slot.compare_exchange_strong(seen, with_owner(seen, revoking), std::memory_order_acq_rel)) {
      platform::suspend_defer_leave();
      continue;
    }
    FlushProcessWriteBuffers();
    const thread_cache* holder = cache_by_id[owner].load(std::memory_order_acquire);
    for (unsigned waits = 0; holder && holder->inside.load(std::memory_order_acquire); ++waits)
      if (waits > 64)
        std::this_thread::yield();
      else
        __builtin_ia32_pause();
    bool take_over = cache && holder && !holder->attached.load(std::memory_order_relaxed);
    slot.store(with_owner(seen, take_over ? cache->id : zylmalloc_chunks::shared),
               std::memory_order_release);
    platform::suspend_defer_leave();
    return;
  }
}

// zylfree for every case the fast path does not take: the C library's
// heap, a bucket not cached, a thread without a cache, a block on a page
// the chunk map does not know, a full bin, a flusher at the cache, and
// anything that is not an allocated block.
[[gnu::noinline]] uint64_t free_slowly(void* pointer, int use_runtime_library) {
  if (use_runtime_library) {
    std::free(pointer);
    return 0;
  }
  take_over_image_state();
  uint64_t word;
  uint64_t header = allocated_header(reinterpret_cast<uint64_t>(pointer), word);
  if (header == 0) return 0;
  int bucket = bucket_of(word);
  if (bucket >= cached_buckets) return free_to_bucket(header, word);
  thread_cache* cache = own_cache();
  if (!cache) cache = make_cache();
  // Another cache's page becomes shared before the swap below.
  share_page(header, cache);
  if (!cache) return free_to_bucket(header, word);
  // The block becomes free by one swap of its first word from the marker to
  // an empty link: a racing free of it finds the marker gone. Its size is
  // read first: once in the bin, a flush may pass it on to another thread.
  uint64_t requested = requested_of(header);
  if (!first_word(header).compare_exchange_strong(word, 0, std::memory_order_acq_rel)) return 0;
  owner_section section(cache);
  uint32_t count = count_of(cache, bucket);
  if (count >= cache_limit[bucket]) [[unlikely]] {
    give_half_to_bucket(cache, bucket);
    count = count_of(cache, bucket);
  }
  first_word(header).store(cache->heads[bucket], std::memory_order_relaxed);
  if (count == 0) cache->tails[bucket] = header;
  cache->heads[bucket] = header;
  set_count(cache, bucket, count + 1);
  return requested;
}

// A free of the zylmalloc heap that the fast path does not take. (One
// argument, so that the fast path keeps no register for a second.)
[[gnu::noinline]] uint64_t free_missed(void* pointer) { return free_slowly(pointer, 0); }

[[gnu::noinline]] uint64_t free_after_leaving(void* pointer, bool deferred) {
  if (deferred) finish_deferred();
  return free_slowly(pointer, 0);
}

[[gnu::noinline]] uint64_t finish_free(uint64_t requested) {
  finish_deferred();
  return requested;
}

// Ends a free of the fast path: links the block, whose first word now holds
// the bin's head, in front of the bin, leaves the owner section and returns
// the block's size.
[[gnu::always_inline]] inline uint64_t push_and_leave(thread_cache* cache, unsigned bucket,
                                                      uint64_t header, uint64_t head,
                                                      uint64_t tally) {
  if (head == 0) cache->tails[bucket] = header;
  cache->heads[bucket] = header;
  cache->tally[bucket].store(tally - 1, std::memory_order_relaxed);
  // Still the caller's size: until the section ends no flush can pass the
  // block on.
  uint64_t requested = requested_of(header);
  if (leave_owner_section(cache)) [[unlikely]]
    return finish_free(requested);
  return requested;
}

// The fast path's free of a block on a shared page: one swap of its first
// word from the marker it was seen with to the bin's head. In the owner
// section, which it leaves.
[[gnu::noinline]] uint64_t free_on_shared_page(thread_cache* cache, unsigned bucket,
                                               uint64_t header, uint64_t word, uint64_t tally) {
  uint64_t head = cache->heads[bucket];
  if (!first_word(header).compare_exchange_strong(word, head, std::memory_order_acq_rel)) {
    // Another free took it first.
    if (leave_owner_section(cache)) return finish_free(0);
    return 0;
  }
  return push_and_leave(cache, bucket, header, head, tally);
}

// The fast path of zylfree: a block of a cached bucket on a page the chunk
// map knows, pushed onto the calling thread's bin, all inside the owner
// section so that no flusher sees the bin meanwhile. The page's entry is
// read inside the section (see the top of the file), and before the header:
// a page it names was carved, so the header may then be read. On the
// cache's own page the block is linked by a plain store; on a shared page it
// is taken by one swap of its first word from the marker it was seen with to
// the bin's head (a racing free of it finds the marker gone). Calls nothing
// but the slow paths, each in tail position.
[[gnu::always_inline]] inline uint64_t free_block(uint64_t header) {
  using namespace zylmalloc_chunks;
  // Only the slow paths need the pointer itself.
  void* pointer = reinterpret_cast<void*>(header + zylmalloc_header_size);
  uint64_t page = page_of(header);
  thread_cache* cache = current_cache;
  if (page >= map_pages) [[unlikely]]
    return free_missed(pointer);
  enter_owner_section(cache);
  if (cache->divert.load(std::memory_order_acquire) != 0) [[unlikely]]
    return free_after_leaving(pointer, leave_owner_section(cache));
  // A page of a cached bucket's chunk: its chunk field is the marker and a
  // bucket below cached_buckets; the header has that field while allocated.
  uint32_t seen = entry(page).load(std::memory_order_relaxed);
  unsigned bucket = (seen >> 8) & 0xff;
  if ((seen & cached_chunk_mask) != zylmalloc_marker || (header & block_mask[bucket]) != 0)
      [[unlikely]]
    return free_after_leaving(pointer, leave_owner_section(cache));
  uint64_t word = first_word(header).load(std::memory_order_acquire);
  uint64_t tally = owner_load(cache->tally[bucket]);
  if (static_cast<uint16_t>(word) != static_cast<uint16_t>(seen) || (tally & tally_room) == 0)
      [[unlikely]]
    return free_after_leaving(pointer, leave_owner_section(cache));
  uint16_t owner = owner_of(seen);
  if (owner != cache->id) [[unlikely]] {
    if (owner == shared) return free_on_shared_page(cache, bucket, header, word, tally);
    // Another cache's page: made shared on the slow path.
    return free_after_leaving(pointer, leave_owner_section(cache));
  }
  // Our own page: no other thread writes the first word, so the marker seen
  // above still stands.
  uint64_t head = cache->heads[bucket];
  first_word(header).store(head, std::memory_order_relaxed);
  return push_and_leave(cache, bucket, header, head, tally);
}

}  // namespace

extern "C" void* zylmalloc_basic(uint64_t size, uint64_t, int use_runtime_library) {
  if (use_runtime_library) return std::malloc(size);
  return allocate(size);
}

extern "C" void* zylmalloc(uint64_t size, uint64_t, int use_runtime_library) {
  if (use_runtime_library) return std::malloc(size);
  return allocate(size);
}

extern "C" void* zylmalloc_ngc(uint64_t size) { return allocate(size); }

extern "C" void* zylmalloc_or_die(uint64_t size, const char* purpose) {
  void* block = allocate(size);
  if (!block) {
    zyl_map_failure(purpose);
    zyl_process_exit(1);
  }
  return block;
}

extern "C" uint64_t zylfree(void* pointer, int use_runtime_library) {
  if (use_runtime_library) [[unlikely]]
    return free_slowly(pointer, use_runtime_library);
  return free_block(reinterpret_cast<uint64_t>(pointer) - zylmalloc_header_size);
}

extern "C" int findbucket(void* header, uint64_t count) {
  take_over_image_state();
  uint64_t wanted = reinterpret_cast<uint64_t>(header);
  for (int bucket = 0; bucket < zylmalloc_bucket_count; ++bucket) {
    // The calling thread's cache is the front of its free lists.
    if (thread_cache* cache = own_cache(); cache && bucket < cached_buckets) {
      owner_section section(cache);
      uint64_t block = cache->heads[bucket];
      for (uint64_t seen = 0; block != 0 && seen < count; ++seen) {
        if (block == wanted) return bucket;
        block = first_word(block).load(std::memory_order_relaxed);
      }
    }
    std::lock_guard hold(bucket_locks[bucket].mutex);
    uint64_t block = head(bucket).load(std::memory_order_acquire);
    for (uint64_t seen = 0; block != 0 && seen < count; ++seen) {
      if (block == wanted) return bucket;
      block = first_word(block).load(std::memory_order_relaxed);
    }
  }
  return -1;
}

extern "C" void* zylrealloc(void* pointer, uint64_t size, uint64_t) {
  if (!pointer) return zylmalloc_basic(size, 0, 0);
  take_over_image_state();
  uint64_t user = reinterpret_cast<uint64_t>(pointer);
  // Not one of our blocks: there is nothing to copy from, so refuse rather
  // than hand back a block that lost the caller's data.
  if (!inside_heap(user)) return nullptr;
  uint64_t word = 0;
  uint64_t header = allocated_header(user, word);
  bool known = header != 0;
  if (!known) header = user - zylmalloc_header_size;
  int bucket;
  if (known) {
    bucket = bucket_of(word);
  } else {
    // A block freed a moment ago may still be near the head of its list.
    bucket = findbucket(reinterpret_cast<void*>(header), 1);
    if (bucket < 0) bucket = findbucket(reinterpret_cast<void*>(header), realloc_srchlen);
    if (bucket < 0) return nullptr;
  }
  uint64_t capacity = bucketsize(bucket) - zylmalloc_header_size;
  int64_t keep_above = (int64_t{1} << (bucket + 2)) - static_cast<int64_t>(zylmalloc_header_size);
  if (known && size <= capacity && static_cast<int64_t>(size) > keep_above) {
    std::lock_guard hold(bucket_locks[bucket].mutex);
    if (first_word(header).load(std::memory_order_acquire) == word) requested_of(header) = size;
    return pointer;
  }
  void* moved = zylmalloc_basic(size, 0, 0);
  if (!moved) return nullptr;
  if (moved != pointer) std::memcpy(moved, pointer, size < capacity ? size : capacity);
  if (known) zylfree(pointer, 0);
  return moved;
}

extern "C" int malloc_verify_object(void* pointer) {
  uint64_t word;
  return allocated_header(reinterpret_cast<uint64_t>(pointer), word) != 0 ? 1 : 0;
}

extern "C" void disclaim_free_zylmalloc_heap(void) {
  take_over_image_state();
  for (int bucket = 0; bucket < zylmalloc_bucket_count; ++bucket) {
    uint64_t size = bucketsize(bucket);
    if (size <= 2 * 0x10000) continue;
    uint64_t capacity = size - zylmalloc_header_size;
    std::lock_guard hold(bucket_locks[bucket].mutex);
    for (uint64_t block = head(bucket).load(std::memory_order_acquire); block != 0;
         block = first_word(block).load(std::memory_order_relaxed)) {
      uint64_t used = requested_of(block);
      disclaim_memory(block + zylmalloc_header_size, used < capacity ? used : capacity);
    }
  }
}

extern "C" void get_nextf(uint64_t* free_bytes, uint64_t* used_bytes) {
  take_over_image_state();
  free_bytes[0] = 5;
  used_bytes[0] = 32;
  // Blocks in threads' caches are free. The sums are exact when no other
  // thread is allocating meanwhile.
  std::lock_guard registry(cache_registry_mutex);
  uint64_t cached[cached_buckets] = {};
  for (thread_cache* cache = cache_registry; cache; cache = cache->next)
    for (int bucket = 0; bucket < cached_buckets; ++bucket)
      cached[bucket] += count_of(cache, bucket);
  uint64_t free_total = 0, used_total = 0;
  for (int bucket = 0; bucket < zylmalloc_bucket_count; ++bucket) {
    used_bytes[bucket + 32] = 0;
    uint64_t capacity = bucketsize(bucket) - zylmalloc_header_size;
    uint64_t free_blocks = 0, used_blocks;
    {
      std::lock_guard hold(bucket_locks[bucket].mutex);
      for (uint64_t block = head(bucket).load(std::memory_order_acquire); block != 0;
           block = first_word(block).load(std::memory_order_relaxed))
        ++free_blocks;
      used_blocks = bucket_locks[bucket].used;
    }
    if (bucket < cached_buckets) {
      uint64_t in_caches = cached[bucket] < used_blocks ? cached[bucket] : used_blocks;
      free_blocks += in_caches;
      used_blocks -= in_caches;
    }
    free_bytes[bucket + 1] = free_blocks * capacity;
    used_bytes[bucket + 1] = used_blocks * capacity;
    free_total += free_bytes[bucket + 1];
    used_total += used_bytes[bucket + 1];
  }
  free_bytes[60] = free_total;
  used_bytes[60] = used_total;
}

extern "C" void malloc_v_marsh(void* stream) {
  zylmalloc_publish_state();
  uint64_t heads[zylmalloc_bucket_count], used[zylmalloc_bucket_count];
  std::memcpy(heads, nextf, sizeof heads);
  std::memcpy(used, nmalloc, sizeof used);
  marsh(stream, nextf, sizeof nextf);
  marsh(stream, &malloc_low_water, sizeof malloc_low_water);
  marsh(stream, &malloc_high_water, sizeof malloc_high_water);
  marsh(stream, nmalloc, sizeof nmalloc);
  marsh(stream, &malloc_no_reloc, sizeof malloc_no_reloc);
  marsh(stream, &malloc_reloc, sizeof malloc_reloc);
  // Read back from an image: taken over before the next operation, so that
  // a restore may still move the heap and its links first.
  if (std::memcmp(heads, nextf, sizeof heads) != 0 || std::memcmp(used, nmalloc, sizeof used) != 0)
    set_image_pending(true);
}

extern "C" uint64_t malloccnt(uint64_t count) {
  fold_allocation_counts();
  return std::atomic_ref(malloccount).exchange(count, std::memory_order_relaxed);
}

extern "C" void mallocbrk(malloc_bpt_hook_fn hook, uint64_t count) {
  fold_allocation_counts();
  malloccountmatch = count;
  std::lock_guard registry(cache_registry_mutex);
  std::atomic_ref(malloc_bpt_hook).store(hook, std::memory_order_release);
  mark_caches(divert_hook, hook != nullptr);
}

extern "C" uint64_t malloctrace(void* on) {
  malloctracing = on;
  if (on) malloclink = 0;
  return malloclink;
}

extern "C" void start_malloc_space_profile(uint64_t delta) {
  delta_malloc_bytes = delta;
  notify_malloc_bytes = total_malloc_bytes;
}

extern "C" int zylmalloc_heap_relocatable(void) { return 1; }

extern "C" void zylmalloc_forget_heap(void) {
  {
    std::lock_guard registry(cache_registry_mutex);
    with_owners_out([](thread_cache* cache) {
      for (int bucket = 0; bucket < cached_buckets; ++bucket) {
        cache->heads[bucket] = 0;
        set_count(cache, bucket, 0);
      }
    });
  }
  forget_cached_runs();
  zylmalloc_chunks::forget();
  for (int bucket = 0; bucket < zylmalloc_bucket_count; ++bucket) {
    std::lock_guard hold(bucket_locks[bucket].mutex);
    bucket_locks[bucket].head = 0;
    bucket_locks[bucket].used = 0;
    nextf[bucket] = 0;
    nmalloc[bucket] = 0;
  }
  malloc_low_water = ~0ull;
  malloc_high_water = 0;
  set_image_pending(false);
}

extern "C" void zylmalloc_flush_caches(void) {
  std::lock_guard registry(cache_registry_mutex);
  with_owners_out(flush_cache);
}

extern "C" void zylmalloc_publish_state(void) {
  take_over_image_state();
  zylmalloc_flush_caches();
  for (int bucket = 0; bucket < zylmalloc_bucket_count; ++bucket) {
    std::lock_guard hold(bucket_locks[bucket].mutex);
    nextf[bucket] = bucket_locks[bucket].head;
    nmalloc[bucket] = bucket_locks[bucket].used;
  }
}

extern "C" void zylmalloc_adopt_image_state(void) {
  set_image_pending(true);
  adopt_image_state();
}

extern "C" void zylmalloc_walk_free_lists(void (*visit)(int bucket, void* block, void* data),
                                          void* data) {
  take_over_image_state();
  zylmalloc_flush_caches();
  for (int bucket = 0; bucket < zylmalloc_bucket_count; ++bucket) {
    std::lock_guard hold(bucket_locks[bucket].mutex);
    for (uint64_t block = head(bucket).load(std::memory_order_acquire); block != 0;
         block = first_word(block).load(std::memory_order_relaxed))
      visit(bucket, reinterpret_cast<void*>(block + zylmalloc_header_size), data);
  }
}
