// The mark pass of a global collection: every live object of the collected
// range (the open old areas and new space) gets all its granules set in the
// mark bitmap, from the roots (thread records, stacks, binding stacks, the
// global root cells, the static function objects, external slots and every
// object of the closed old areas).
//
// Phases of one round, in order (the coordinator is the gc controller):
//   1. hand-out protocol begins: stale done posts drained, own task counted,
//      workers topped up; the coordinator takes its first scan packet;
//   2. roots, on the coordinator only (stack and thread walks never leave it);
//   3. area tasks (closed areas; in a rescan round also every open area and
//      new space), to workers when a packet can be had, else inline;
//   4. the coordinator scans its own packet and ends its task; with no worker
//      it serves the queue itself; then it waits for every task.
// A round that ran out of packets leaves objects marked and unscanned; the
// next round rescans every marked object, so each round reaches at least one
// more level. Finalization records are settled between rounds.
//
// A marker whose packet has gathered a few items while some worker sleeps
// for want of work queues the packet at once, partly filled, when another
// can be had under the packet limit; else packets are queued when full.
//
// Workers read the heap and write only mark bits, their own packets, the
// chains (compare-and-swap on the head) and the monitor counters (atomic).
// Weak vectors in new space are marked but not scanned (their owner element
// excepted) and end on GsWeakChain; a finalization record's word 1 is never
// marked by the record itself.
#pragma once
#include <cstdint>

#include "kernel/gc/global/gc_packets.h"

struct ggc_mark_control {
  ggc_packet* packet;  // being filled, or null when none could be had
  uint64_t limit;      // packet end - 8
  bool rescan;
  uint64_t share_at = 0;  // fill at which idle workers are next looked for
  int64_t marked[2] = {0, 0};  // objects and conses marked, not yet counted
};

extern "C" {
extern uint64_t ggc_mark_rounds;
// The whole pass; 1 on success.
void rsggc_pass_mark(void);
void ggc_pass_clean_weak(void);
void ggc_pass_clean_bindstacks(void);
// 0 state unchanged (immediate, outside), 1 dead, 2 live or never collected.
int ggc_slot_contents_mark_state(const uint64_t* slot);
// T-like: 1 when the value names an unmarked object of the collected range.
int rs_lval_is_unmarked(uint64_t value);
// The object (header address) whose bytes hold `address`, or 0: old areas by
// their page maps, new space prefix by prefix.
uint64_t ggc_object_containing(uint64_t address);
uint64_t rsggc_total_size(uint64_t header);  // bytes, 0 for an invalid type
// The mark's walk of one thread's stack: mapped slots, verified words,
// return addresses and stack-allocated objects. A stack-allocated general
// vector flagged as not yet initialised has each element marked when it
// verifies and cleared when it names no object inside the heap, and loses
// the flag. World stopped, coordinator only. 0, or the first bad frame.
uint64_t ggc_mark_stackrefs(uint64_t thread_block);
}

// The dormant single-threaded marker over the same bitmap: marks everything
// reachable from the same roots, recursively with an explicit stack. Kept as
// the parallel mark's oracle; nothing in a collection calls it.
void ggc_dormant_mark(void);

// Formats `bytes` at `position` as filler objects (64-bit vectors of type
// 0xe1), chunks of at most 2^59 bytes, adding their number to *count;
// returns the position after the last. Kept beside the dormant marker.
extern "C" uint64_t ggc_mark_hole(uint64_t position, uint64_t bytes, uint64_t* count);
