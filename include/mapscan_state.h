// mapscan_state: the record of every state walk of roots and heap (twenty
// words, built by the caller). Callbacks run with the world stopped.
//
//   word  content
//   0     cons callback (state, cons address) or null
//   1     other-object callback (state, header address, state) or null
//   2     slot callback (state, slot address) or null
//   3     return-address callback (state, slot holding a raw code address)
//   4     heap walk: current cons page; stack walk: thread record
//   5     heap walk: current area (0 in new space); stack walk: the frame
//   6     stack walk: the walker's fourth argument
//   7-9   the last three objects visited, newest first
//   10    skip flag: set by a cons or other callback to skip its slots
//   11-13 relocation range 1: low, high, displacement
//   14-16 relocation range 2: low, high, displacement
//   17-18 relocation range 3: low, high
//   19    address of the range-3 displacement table
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gc_info_offsets.h"

struct mapscan_state;
using mapscan_cons_proc = void (*)(mapscan_state*, uint64_t cons);
using mapscan_other_proc = void (*)(mapscan_state*, uint64_t header, mapscan_state*);
using mapscan_slot_proc = void (*)(mapscan_state*, uint64_t* slot);

struct mapscan_state {
  mapscan_cons_proc cons_proc;
  mapscan_other_proc other_proc;
  mapscan_slot_proc slot_proc;
  mapscan_slot_proc retaddr_proc;
  uint64_t page_or_thread;
  uint64_t area_or_frame;
  uint64_t stack_arg;
  uint64_t history[3];
  uint64_t skip;
  uint64_t range1[3];
  uint64_t range2[3];
  uint64_t range3[2];
  uint64_t* range3_table;
};

static_assert(std::is_standard_layout_v<mapscan_state>);
static_assert(sizeof(mapscan_state) == MAPSCAN_STATE_WORDS * 8);
static_assert(offsetof(mapscan_state, cons_proc) == MAPSCAN_CONS_PROC_OFFSET);
static_assert(offsetof(mapscan_state, other_proc) == MAPSCAN_OTHER_PROC_OFFSET);
static_assert(offsetof(mapscan_state, slot_proc) == MAPSCAN_SLOT_PROC_OFFSET);
static_assert(offsetof(mapscan_state, retaddr_proc) == MAPSCAN_RETADDR_PROC_OFFSET);
static_assert(offsetof(mapscan_state, page_or_thread) == MAPSCAN_PAGE_OR_THREAD_OFFSET);
static_assert(offsetof(mapscan_state, area_or_frame) == MAPSCAN_AREA_OR_FRAME_OFFSET);
static_assert(offsetof(mapscan_state, stack_arg) == MAPSCAN_STACK_ARG_OFFSET);
static_assert(offsetof(mapscan_state, history) == MAPSCAN_HISTORY_OFFSET);
static_assert(offsetof(mapscan_state, skip) == MAPSCAN_SKIP_OFFSET);
static_assert(offsetof(mapscan_state, range1) == MAPSCAN_RANGE1_OFFSET);
static_assert(offsetof(mapscan_state, range2) == MAPSCAN_RANGE2_OFFSET);
static_assert(offsetof(mapscan_state, range3) == MAPSCAN_RANGE3_OFFSET);
static_assert(offsetof(mapscan_state, range3_table) == MAPSCAN_RANGE3_TABLE_OFFSET);
