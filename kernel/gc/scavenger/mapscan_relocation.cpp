// Moving references during a heap relocation walk: the mapscan callbacks
// that add a range's displacement to every word lying strictly inside one
// of the state's three ranges, and the thread preparation that runs such a
// walk from Lisp, and the walk itself over the three ranges.
//
// Invariants:
// - Fixnums and immediates (low four bits 0, 8 or 6) are never moved by the
//   slot callback; the return-address callback moves any raw address.
// - Ranges are open at both ends; a range given as [-1, 0) never applies.
// - Range 3 moves by its table: one displacement for all, or (word 0 = -1)
//   the first of at most 50 pieces whose inclusive upper bound is at or
//   above the value; a value above every piece stays.
// - The walk resets every symbol value vector to its first element before
//   its slots are moved, so each word moves once.
// - rms_offset, rms_offset2 and rms_offset3 hold the distances only while a
//   walk runs, and are 0 after it.
// Calling context: world stopped or no other Lisp thread yet.
#include <atomic>

#include "global_table.h"
#include "kernel/calls/frames.h"
#include "kernel/gc/scavenger/mapscan_walkers.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

namespace {

constexpr uint64_t kPiecesMax = 50;

bool inside(const uint64_t* range, uint64_t v) { return range[0] < v && v < range[1]; }

void relocate(mapscan_state* s, uint64_t* slot) {
  uint64_t v = *slot;
  if (inside(s->range1, v)) {
    *slot = v + s->range1[2];
  } else if (inside(s->range2, v)) {
    *slot = v + s->range2[2];
  } else if (inside(s->range3, v) && s->range3_table != nullptr) {
    if (s->range3_table[0] == ~uint64_t{0})
      mapscan_relocate_runsys(slot, v, s->range3_table);
    else
      *slot = v + s->range3_table[0];
  }
}

}  // namespace

extern "C" {

void mapscan_relocate_runsys(uint64_t* slot, uint64_t value, const uint64_t* table) {
  uint64_t n = table[1] < kPiecesMax ? table[1] : kPiecesMax;
  for (uint64_t i = 0; i < n; ++i) {
    if (table[2 + i] >= value) {
      *slot = value + table[2 + kPiecesMax + i];
      return;
    }
  }
}

void mapscan_rms_slotproc(mapscan_state* s, uint64_t* slot) {
  unsigned tag = unsigned(*slot & 15);
  if (tag == 0 || tag == 8 || tag == 6) return;
  relocate(s, slot);
}

void mapscan_rms_retproc(mapscan_state* s, uint64_t* slot) { relocate(s, slot); }

void mapscan_rms_otherproc(mapscan_state*, uint64_t header, mapscan_state*) {
  auto* h = reinterpret_cast<uint64_t*>(header);
  if (header_type(h[0]) != TYPE_SYMBOL_VALUE_VECTOR) return;
  uint64_t n = uint64_t(fixnum_value(h[1]));
  for (uint64_t k = 1; k < n; ++k) h[2 + k] = h[2];
}

void gc_relocate_memory_section(uint64_t pure_low, uint64_t pure_high, int64_t pure_distance, uint64_t heap_low,
                                uint64_t heap_high, int64_t distance, uint64_t static_low, uint64_t static_high,
                                uint64_t* static_record) {
  mapscan_state s{};
  s.other_proc = mapscan_rms_otherproc;
  s.slot_proc = mapscan_rms_slotproc;
  s.retaddr_proc = mapscan_rms_retproc;
  s.range1[0] = pure_low;
  s.range1[1] = pure_high;
  s.range1[2] = uint64_t(pure_distance);
  s.range2[0] = heap_low;
  s.range2[1] = heap_high;
  s.range2[2] = uint64_t(distance);
  s.range3[0] = static_low;
  s.range3[1] = static_high;
  s.range3_table = static_record;
  rms_offset = uint64_t(pure_distance);
  rms_offset2 = uint64_t(distance);
  rms_offset3 = 0;
  mapscan_rms(&s);
  rms_offset = rms_offset2 = rms_offset3 = 0;
}

void mapscan_rms_preinit2(mapscan_state* s) {
  uint64_t tb = get_tls_thread();
  if (tb != 0) {
    // No interrupt runs and no Lisp stack is walked while slots move.
    *reinterpret_cast<uint64_t*>(tb + THREAD_BLOCK_INTERRUPT_WORD_OFFSET) = INTERRUPT_DEFERRED;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    *reinterpret_cast<int64_t*>(tb + THREAD_BLOCK_CLINK_OFFSET) = -1;
  }
  mapscan_rms(s);
}

__attribute__((visibility("default"))) void mapscan_rms_preinit(mapscan_state* s) {
  global_cell(nilval, GC_TLS_OFFSET) = lisp_tls_index;
  rs_set_tls_thread(int64_t(lisp_tls_index), dummy_thread);
  mapscan_rms_preinit2(s);
}
}
