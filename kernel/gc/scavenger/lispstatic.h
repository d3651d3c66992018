// Lispstatic objects: Lisp other objects (tag 2) whose storage is a zylmalloc
// block outside the heap. They never move; a collection marks those it
// reaches and scans their reference words, and a scavenge frees every
// registered object it did not reach.
//
// Invariants:
// - The table (zyl_lispstatic_state) is an array of segments of 1024 slots;
//   a slot holds its object's reference (tag 2) or, when free, the next free
//   global index << 3. A registered object keeps its global index in the low
//   32 bits of the word 16 bytes before its header (a word of the zylmalloc
//   header the allocator never writes); the word after it is the allocator's
//   size, so no flags are ever read there.
// - An object counts as registered only when its index names an existing
//   segment and slot and that slot holds exactly its reference: index words
//   of unregistered blocks (thread binding vectors) are never trusted.
// - Gslispstatic_min/max bound every registered reference (they may be
//   wider); a reference outside them is never looked up.
// - Mark bits are set only during a collection and are all clear again when
//   free_dead_lispstatic, scan_lispstatic or clear_lispstatic_marks returns.
// - Marking scans from an explicit stack: chains of lispstatic objects never
//   recurse.
// Locking: registration, deletion, other_from_static of a registered object,
// the native scan exports and free_dead_lispstatic take lispstatic_lock (a
// platform semaphore). None of them allocates on the Lisp heap or requests a
// collection while holding it. Marking and the other walks run with the world
// stopped and take no lock.
#pragma once
#include <cstdint>

struct mapscan_state;

extern "C" {
inline constexpr uint64_t kLispstaticSegmentSlots = 1024;
inline constexpr uint64_t kLispstaticArrayGrowth = 2048;

struct lispstatic_segment {
  uint64_t live;                            // registered objects in it
  uint64_t lowest, highest;                 // references, all ones / 0 when empty
  uint64_t slots[kLispstaticSegmentSlots];  // reference, or next free index << 3
  uint8_t marks[kLispstaticSegmentSlots];   // bit 0: reached by this collection
};

// Record of the native scan exports: object found, only-marked flag,
// segment number, slot number.
struct lispstatic_scan_record {
  uint64_t object, only_marked, segment, slot;
};

extern uint64_t lispstatic_adds, lispstatic_frees, lispstatic_gc_frees;
extern uint64_t lispstatic_locker, lispstatic_kicked, lispstatic_kicker;

// Creates the lock, unlocked. Also done on first use.
void initialize_lispstatic(void);
void lock_lispstatic(void);
void unlock_lispstatic(void);

// Registers `ref`: its low four bits when it is not tag 2, 0 when it is not
// an allocated zylmalloc block, `ref` when already registered, else non-zero.
uint64_t add_lispstatic(uint64_t ref);
// Unregisters and frees `ref`; nothing unless it is registered.
void delete_lispstatic(uint64_t ref);
// The system-call form: delete when `second` is nil, else add.
uint64_t lispstatic_syscall(uint64_t ref, uint64_t second, uint64_t nil);
int valid_lispstatic(uint64_t ref, int check_table);
uint8_t* lispstatic_mark_byte_address(uint64_t ref);
// World stopped: marks a registered unmarked object and visits the runs of
// reference words of it, and of every object marked meanwhile, with `group`.
void mark_lispstatic(uint64_t ref, void (*group)(uint64_t* base, uint64_t count));
// 1 when `ref` is a registered object the running collection has not
// reached: it is freed at the collection's end.
int lispstatic_unreached(uint64_t ref);
void free_dead_lispstatic(void);
void scan_lispstatic(void (*proc)(uint64_t* header, uint64_t, uint64_t));
void mapscan_lispstatic(mapscan_state* state);
void clear_lispstatic_marks(void);
void reallocate_lispstatic_segments(void);
// Calls visit(header) for every registered object in index order, with the
// world stopped (verifier, walkers).
void each_lispstatic(void (*visit)(uint64_t* header, void* data), void* data);

__attribute__((visibility("default"))) int start_lispstatic_scan(lispstatic_scan_record* record,
                                                                 uint64_t only_marked);
__attribute__((visibility("default"))) int continue_lispstatic_scan(lispstatic_scan_record* record);

// Storage for a lispstatic object of `bytes`, new (old = 0) or grown from
// the object whose header is at `old`; the header goes at the block's
// start. 0 when no block can be had. A registered object keeps its slot.
uint64_t other_from_static(uint64_t bytes, uint64_t old);
}
