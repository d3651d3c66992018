// Lispstatic objects (lispstatic.h): the table, registration and deletion,
// marking and freeing, the walks and the native scan exports.
#include "kernel/gc/scavenger/lispstatic.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/os_locks.h"
#include "lisp_object.h"
#include "mapscan_state.h"
#include "platform/win32.h"

using namespace lisp;

extern "C" {
// lispstatic_frees counts explicit deletions and collector frees together; lispstatic_gc_frees
// counts the collector's share alone.
uint64_t lispstatic_adds = 0, lispstatic_frees = 0, lispstatic_gc_frees = 0;
// Thread id of the lock's holder, 0 when it is free; the other two keep the holder and the
// releaser of the latest release made by a different thread.
uint64_t lispstatic_locker = 0, lispstatic_kicked = 0, lispstatic_kicker = 0;
}

namespace {

HANDLE lispstatic_lock = nullptr;
std::once_flag lock_made;

// Runs from both initialize_lispstatic and lock_lispstatic, so the lock exists whichever comes
// first. The semaphore starts at 0 and the release raises it to 1, its maximum: one holder at a
// time.
void make_lock() {
  std::call_once(lock_made, [] {
    lispstatic_lock = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    if (lispstatic_lock == nullptr) zylsyserror("Could not create the lispstatic lock", 0, 1, 1);
    ReleaseSemaphore(lispstatic_lock, 1, nullptr);
  });
}

// Holds the lock for a scope, so early returns release it too. The semaphore is not recursive: a
// function that holds it must not call another that takes it.
struct hold {
  hold() { lock_lispstatic(); }
  ~hold() { unlock_lispstatic(); }
  hold(const hold&) = delete;
  hold& operator=(const hold&) = delete;
};

// zyl_lispstatic_state holds the table: entries in the segment array, segments in use, the array's
// address, and the first free index in the low 32 bits of the last word.
uint64_t& capacity() { return zyl_lispstatic_state[0]; }
uint64_t& in_use() { return zyl_lispstatic_state[1]; }
lispstatic_segment** segments() { return reinterpret_cast<lispstatic_segment**>(zyl_lispstatic_state[2]); }
void set_segments(lispstatic_segment** array) { zyl_lispstatic_state[2] = reinterpret_cast<uint64_t>(array); }
// An index counts slots across all segments. The free head may name a slot in a segment that does
// not exist yet; add_lispstatic then makes that segment.
uint64_t free_head() { return zyl_lispstatic_state[3] & 0xffffffff; }
void set_free_head(uint64_t d) { zyl_lispstatic_state[3] = d & 0xffffffff; }

uint64_t header_of(uint64_t ref) { return object_start(ref); }
// The index word: 16 bytes before the header, in the zylmalloc block header.
uint64_t& index_word(uint64_t header) { return *reinterpret_cast<uint64_t*>(header - 16); }

// The slot of a registered object, or null. Reads the index word only of an
// allocated zylmalloc block, and trusts it only when its segment and slot
// exist and the slot holds `ref`.
uint64_t* registered_slot(uint64_t ref, uint8_t** mark = nullptr) {
  if (tag_of(ref) != TAG_OTHER) return nullptr;
  uint64_t header = header_of(ref);
  if (!malloc_verify_object(reinterpret_cast<void*>(header))) return nullptr;
  // Only the low half is the index. With 1000 slots to a segment, for example, index 2005 would be
  // slot 5 of segment 2.
  uint64_t d = index_word(header) & 0xffffffff;
  uint64_t s = d / kLispstaticSegmentSlots;
  if (s >= in_use() || s >= capacity() || segments() == nullptr) return nullptr;
  lispstatic_segment* seg = segments()[s];
  if (seg == nullptr) return nullptr;
  uint64_t i = d % kLispstaticSegmentSlots;
  // The deciding test: a block that was not registered can hold any index, but the slot it leads
  // to does not hold this reference.
  if (seg->slots[i] != ref) return nullptr;
  if (mark) *mark = &seg->marks[i];
  return &seg->slots[i];
}

// A cheap filter before the table lookup. Deletion does not narrow the bounds, so a reference
// inside them may still be unregistered; free_dead_lispstatic tightens them again.
bool in_bounds(uint64_t ref) {
  return Gslispstatic_count > 0 && ref >= Gslispstatic_min && ref <= Gslispstatic_max;
}

void widen(lispstatic_segment* seg, uint64_t ref) {
  if (ref < seg->lowest) seg->lowest = ref;
  if (ref > seg->highest) seg->highest = ref;
}

void widen_globals(uint64_t ref) {
  if (ref < Gslispstatic_min) Gslispstatic_min = ref;
  if (ref > Gslispstatic_max) Gslispstatic_max = ref;
}

// Makes segment s with all slots free, first growing the array until it has an entry for s. The
// caller holds the lock.
lispstatic_segment* make_segment(uint64_t s) {
  while (s >= capacity()) reallocate_lispstatic_segments();
  auto* seg = static_cast<lispstatic_segment*>(
      zylmalloc_or_die(sizeof(lispstatic_segment), "zylmalloc a new lispstatic segment"));
  seg->live = 0;
  // An empty range: the first widen() sets both ends.
  seg->lowest = ~uint64_t{0};
  seg->highest = 0;
  std::memset(seg->marks, 0, sizeof seg->marks);
  uint64_t first = s * kLispstaticSegmentSlots;
  // A free slot holds the next free index shifted left by 3, so tag_of tells it from a registered
  // reference. The last slot links to the first index of the following segment, which is made when
  // the chain gets there.
  for (uint64_t i = 0; i < kLispstaticSegmentSlots; ++i) seg->slots[i] = (first + i + 1) << 3;
  segments()[s] = seg;
  if (in_use() < s + 1) in_use() = s + 1;
  return seg;
}

// Objects marked but not yet scanned, with the group procedure to scan them
// by: marking a chain of lispstatic objects never recurses.
struct pending_scan {
  uint64_t header;
  void (*group)(uint64_t*, uint64_t);
};
// Work list of mark_lispstatic; draining is true while an outer call is emptying it.
std::vector<pending_scan> pending;
bool draining = false;

// Stand in for the function and slot procedures of scan_other_item while marking, where only the
// group procedure does any work.
void ignore_function(uint64_t*) {}
void ignore_slot(uint64_t*) {}

// The caller holds the lock and must itself turn the slot into a free link; only the block and the
// counts change here.
void free_object(lispstatic_segment* seg, uint64_t header) {
  zylmalloc_frees += zylfree(reinterpret_cast<void*>(header), 0);
  lispstatic_frees += 1;
  seg->live -= 1;
  // Read without the lock by the barrier and the scan exports.
  __atomic_fetch_sub(&Gslispstatic_count, 1, __ATOMIC_RELEASE);
}

// The callbacks of scan_other_item carry no context argument, so the current walk's state is
// passed through this global.
mapscan_state* walk_state = nullptr;
void walk_group(uint64_t* base, uint64_t count) {
  // Counts from 1: the word at base itself is not visited, and count = 3 visits base + 1 to base +
  // 3.
  for (uint64_t k = 1; k <= count; ++k) walk_state->slot_proc(walk_state, base + k);
}
void walk_slot(uint64_t* slot) { walk_state->slot_proc(walk_state, slot); }
void walk_code(uint64_t* slot) {
  if (walk_state->retaddr_proc) walk_state->retaddr_proc(walk_state, slot);
}
void walk_function(uint64_t* header) { scan_function_words(header, walk_slot, walk_code); }

}  // namespace

extern "C" {

void initialize_lispstatic(void) { make_lock(); }

void lock_lispstatic(void) {
  make_lock();
  semaphore_get(lispstatic_lock);
  __atomic_store_n(&lispstatic_locker, uint64_t(GetCurrentThreadId()), __ATOMIC_RELAXED);
}

// A release by a thread other than the recorded holder is noted in lispstatic_kicked and
// lispstatic_kicker, and the lock is released all the same.
void unlock_lispstatic(void) {
  uint64_t me = GetCurrentThreadId();
  uint64_t holder = __atomic_load_n(&lispstatic_locker, __ATOMIC_RELAXED);
  if (holder != me) {
    lispstatic_kicked = holder;
    lispstatic_kicker = me;
  }
  // Cleared before the post; afterwards it could wipe out the id of the next holder.
  __atomic_store_n(&lispstatic_locker, uint64_t{0}, __ATOMIC_RELAXED);
  semaphore_post(lispstatic_lock);
}

void reallocate_lispstatic_segments(void) {
  uint64_t old = capacity(), grown = old + kLispstaticArrayGrowth;
  lispstatic_segment** array;
  if (segments() == nullptr) {
    array = static_cast<lispstatic_segment**>(
        zylmalloc_or_die(grown * sizeof(void*), "zylmalloc a lispstatic structure array"));
  } else {
    array = static_cast<lispstatic_segment**>(zylrealloc(segments(), grown * sizeof(void*), 0));
    if (array == nullptr) {
      zyl_map_failure("zylrealloc the lispstatic structure array");
      gserror("Could not expand lispstatic structure array in zylmalloc-heap", 0, 1);
    }
  }
  // A null entry means no segment, which lookups and walks test for, so the new part must be
  // cleared before the larger capacity is set.
  for (uint64_t s = old; s < grown; ++s) array[s] = nullptr;
  set_segments(array);
  capacity() = grown;
}

// Returns the tag bits of a reference that is not TAG_OTHER, 0 when its header is not an allocated
// zylmalloc block, the reference itself when it is already registered, and 1 when it is newly
// registered.
uint64_t add_lispstatic(uint64_t ref) {
  if (tag_of(ref) != TAG_OTHER) return ref & 0xf;
  uint64_t header = header_of(ref);
  if (!malloc_verify_object(reinterpret_cast<void*>(header))) return 0;
  hold locked;
  if (registered_slot(ref) != nullptr) return ref;
  lispstatic_adds += 1;
  // With nothing registered the old bounds are stale, so they restart at this object instead of
  // being widened.
  if (Gslispstatic_count == 0) {
    Gslispstatic_min = Gslispstatic_max = ref;
  } else {
    widen_globals(ref);
  }
  uint64_t d = free_head(), s = d / kLispstaticSegmentSlots;
  lispstatic_segment* seg = s < in_use() && s < capacity() ? segments()[s] : nullptr;
  if (seg == nullptr) seg = make_segment(s);
  uint64_t& slot = seg->slots[d % kLispstaticSegmentSlots];
  // The slot still holds the link to the next free index, which must be read before the reference
  // replaces it. In a new first segment, slot 0 holds 8, so the head becomes 1.
  set_free_head(slot >> 3);
  slot = ref;
  // Only the low half of the word is replaced; the upper 32 bits of the block header stay as they
  // were.
  index_word(header) = (index_word(header) & ~uint64_t{0xffffffff}) | d;
  seg->marks[d % kLispstaticSegmentSlots] = 0;
  seg->live += 1;
  widen(seg, ref);
  // Published last: the barrier and the collector test the count first.
  __atomic_fetch_add(&Gslispstatic_count, 1, __ATOMIC_RELEASE);
  return 1;
}

// An unregistered reference is ignored. The freed slot goes to the front of the free chain, so the
// next registration reuses it.
void delete_lispstatic(uint64_t ref) {
  hold locked;
  uint8_t* mark = nullptr;
  uint64_t* slot = registered_slot(ref, &mark);
  if (slot == nullptr) return;
  uint64_t header = header_of(ref);
  // Read before free_object, because the index lives in the block about to be freed.
  uint64_t d = index_word(header) & 0xffffffff;
  *slot = free_head() << 3;
  set_free_head(d);
  *mark = 0;
  free_object(segments()[d / kLispstaticSegmentSlots], header);
}

uint64_t lispstatic_syscall(uint64_t ref, uint64_t second, uint64_t nil) {
  if (second == nil) {
    delete_lispstatic(ref);
    return 0;
  }
  return add_lispstatic(ref);
}

// With check_table 0 an allocated block of the right tag is enough; otherwise the object must also
// be in the table.
int valid_lispstatic(uint64_t ref, int check_table) {
  if (tag_of(ref) != TAG_OTHER) return 0;
  if (!malloc_verify_object(reinterpret_cast<void*>(header_of(ref)))) return 0;
  return !check_table || registered_slot(ref) != nullptr ? 1 : 0;
}

uint8_t* lispstatic_mark_byte_address(uint64_t ref) {
  uint8_t* mark = nullptr;
  return registered_slot(ref, &mark) ? mark : nullptr;
}

// The mark bit is set before the object is queued, so cycles end: if A and B refer to each other,
// scanning B finds A already marked.
void mark_lispstatic(uint64_t ref, void (*group)(uint64_t*, uint64_t)) {
  if (!in_bounds(ref)) return;
  uint8_t* mark = nullptr;
  if (registered_slot(ref, &mark) == nullptr || (*mark & 1)) return;
  *mark |= 1;
  pending.push_back({header_of(ref), group});
  // Reached when a group procedure calls back in here during a scan; the outer loop will take the
  // new entry.
  if (draining) return;
  draining = true;
  while (!pending.empty()) {
    // Copied and popped before the scan, which may push more entries and move the vector's
    // storage.
    pending_scan p = pending.back();
    pending.pop_back();
    scan_other_item(reinterpret_cast<uint64_t*>(p.header), p.group, ignore_function, ignore_slot);
  }
  draining = false;
}

// Answers 1 only for a registered object with a clear mark; 0 therefore also covers references
// that are not lispstatic at all.
int lispstatic_unreached(uint64_t ref) {
  if (!in_bounds(ref)) return 0;
  uint8_t* mark = nullptr;
  return registered_slot(ref, &mark) != nullptr && (*mark & 1) == 0;
}

void free_dead_lispstatic(void) {
  // Nothing registered, nothing marked: no lock to take. A registration
  // under way publishes its count last and is seen by the next collection.
  if (__atomic_load_n(&Gslispstatic_count, __ATOMIC_ACQUIRE) == 0) return;
  hold locked;
  // Tested again because the last object may have been deleted before the lock was obtained.
  if (Gslispstatic_count == 0) return;
  uint64_t min = ~uint64_t{0}, max = 0;
  for (uint64_t s = in_use(); s-- > 0;) {
    lispstatic_segment* seg = segments()[s];
    if (seg == nullptr) continue;
    // A copy, since free_object lowers seg->live during the loop. It ends the search once the
    // segment's registered objects have all been seen.
    uint64_t left = seg->live;
    for (uint64_t i = 0; i < kLispstaticSegmentSlots && left > 0; ++i) {
      if (tag_of(seg->slots[i]) != TAG_OTHER) continue;
      left -= 1;
      if (seg->marks[i] & 1) {
        // A marked object survives, and its mark is cleared ready for the next collection.
        seg->marks[i] = 0;
        continue;
      }
      free_object(seg, header_of(seg->slots[i]));
      lispstatic_gc_frees += 1;
      // Zero does not carry TAG_OTHER, so the pass below takes the slot as free. It is written
      // after the free, which still needs the reference.
      seg->slots[i] = 0;
    }
  }
  // The free chain, lowest index first; the last link names the first index
  // past the segments in use, so the next registration there makes one.
  uint64_t* link = nullptr;
  // Stays the head when no slot is free, so the next registration makes a new segment.
  uint64_t head = in_use() * kLispstaticSegmentSlots;
  for (uint64_t s = 0; s < in_use(); ++s) {
    lispstatic_segment* seg = segments()[s];
    if (seg == nullptr) continue;
    seg->lowest = ~uint64_t{0};
    seg->highest = 0;
    for (uint64_t i = 0; i < kLispstaticSegmentSlots; ++i) {
      uint64_t v = seg->slots[i];
      if (tag_of(v) == TAG_OTHER) {
        widen(seg, v);
        if (v < min) min = v;
        if (v > max) max = v;
        continue;
      }
      uint64_t d = s * kLispstaticSegmentSlots + i;
      // With slots 2 and 5 free in a single segment, head becomes 2, slot 2 holds 5 << 3 = 40, and
      // slot 5 gets the final link below.
      if (link) *link = d << 3;
      else head = d;
      link = &seg->slots[i];
    }
  }
  if (link) *link = (in_use() * kLispstaticSegmentSlots) << 3;
  set_free_head(head);
  // With no survivors the bounds are left inverted, which no reference can satisfy; the next
  // registration sets them afresh.
  Gslispstatic_min = min;
  Gslispstatic_max = max;
}

// Takes no lock and leaves the marks alone, unlike scan_lispstatic.
void each_lispstatic(void (*visit)(uint64_t* header, void* data), void* data) {
  for (uint64_t s = 0; s < in_use(); ++s) {
    lispstatic_segment* seg = segments()[s];
    if (seg == nullptr) continue;
    for (uint64_t i = 0; i < kLispstaticSegmentSlots; ++i)
      if (tag_of(seg->slots[i]) == TAG_OTHER)
        visit(reinterpret_cast<uint64_t*>(header_of(seg->slots[i])), data);
  }
}

// Clears the mark of each registered object after its visit; a null proc makes this a pure
// clearing pass.
void scan_lispstatic(void (*proc)(uint64_t* header, uint64_t, uint64_t)) {
  for (uint64_t s = 0; s < in_use(); ++s) {
    lispstatic_segment* seg = segments()[s];
    if (seg == nullptr) continue;
    for (uint64_t i = 0; i < kLispstaticSegmentSlots; ++i) {
      if (tag_of(seg->slots[i]) != TAG_OTHER) continue;
      if (proc) proc(reinterpret_cast<uint64_t*>(header_of(seg->slots[i])), 0, 0);
      seg->marks[i] = 0;
    }
  }
}

void mapscan_lispstatic(mapscan_state* state) {
  for (uint64_t s = 0; s < in_use(); ++s) {
    lispstatic_segment* seg = segments()[s];
    if (seg == nullptr) continue;
    for (uint64_t i = 0; i < kLispstaticSegmentSlots; ++i) {
      if (tag_of(seg->slots[i]) != TAG_OTHER) continue;
      uint64_t header = header_of(seg->slots[i]);
      // Marks are cleared when state is null or has an other_proc; a walk with only a slot_proc
      // leaves them as they are.
      if (state == nullptr || state->other_proc != nullptr) {
        if (state) state->other_proc(state, header, state);
        seg->marks[i] = 0;
      }
      if (state != nullptr && state->slot_proc != nullptr) {
        // Saved and restored so that a walk started from within slot_proc does not leave this one
        // with the wrong state.
        mapscan_state* outer = walk_state;
        walk_state = state;
        scan_other_item(reinterpret_cast<uint64_t*>(header), walk_group, walk_function, walk_slot);
        walk_state = outer;
      }
    }
  }
}

void clear_lispstatic_marks(void) { mapscan_lispstatic(nullptr); }

// Returns 0 with the next object in the record, or 16 with object 0 at the end. The lock is held
// for one call only, so an object registered between calls in a slot already passed is not
// reported.
int continue_lispstatic_scan(lispstatic_scan_record* record) {
  hold locked;
  record->object = 0;
  while (record->segment < capacity() && record->segment < in_use()) {
    lispstatic_segment* seg = segments()[record->segment];
    if (seg != nullptr && seg->live > 0) {
      while (record->slot < kLispstaticSegmentSlots) {
        // Advanced before the slot is tested, so the next call resumes behind the object returned
        // here.
        uint64_t i = record->slot++;
        uint64_t v = seg->slots[i];
        if (tag_of(v) != TAG_OTHER) continue;
        if (record->only_marked == 0 || (seg->marks[i] & 1)) {
          record->object = v;
          return 0;
        }
      }
    }
    record->segment += 1;
    record->slot = 0;
  }
  return 16;
}

// Returns 24 when nothing is registered; otherwise the result is that of the first step.
int start_lispstatic_scan(lispstatic_scan_record* record, uint64_t only_marked) {
  *record = {0, only_marked, 0, 0};
  if (__atomic_load_n(&Gslispstatic_count, __ATOMIC_ACQUIRE) <= 0) return 24;
  return continue_lispstatic_scan(record);
}

uint64_t other_from_static(uint64_t bytes, uint64_t old) {
  // Rounds up to 16 and adds 16 more bytes: 40 becomes 48 + 16 = 64. If the sum wraps, the size
  // comes out below bytes and the request fails with 0.
  uint64_t size = ((bytes + 15) & ~uint64_t{15}) + 16;
  if (size < bytes) return 0;
  // A new block is not registered here; that takes a later add_lispstatic.
  if (old == 0) return reinterpret_cast<uint64_t>(zylmalloc(size, 1, 0));
  // A registered object that moves takes its index and slot along.
  hold locked;
  uint64_t ref = old + 0x10 + TAG_OTHER;
  uint64_t* slot = in_bounds(ref) ? registered_slot(ref) : nullptr;
  // Read before zylrealloc, after which the old block may no longer exist.
  uint64_t index = slot ? index_word(old) : 0;
  void* block = zylrealloc(reinterpret_cast<void*>(old), size, 1);
  // On failure the table still names the old object; an unregistered one has no slot to update.
  if (block == nullptr || slot == nullptr) return reinterpret_cast<uint64_t>(block);
  uint64_t moved = reinterpret_cast<uint64_t>(block);
  if (moved != old) {
    index_word(moved) = index;
    uint64_t new_ref = moved + 0x10 + TAG_OTHER;
    *slot = new_ref;
    // The bounds must cover the new address, or in_bounds would turn the moved object away and it
    // would not be marked.
    widen(segments()[(index & 0xffffffff) / kLispstaticSegmentSlots], new_ref);
    widen_globals(new_ref);
  }
  return moved;
}
}
