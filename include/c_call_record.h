// The c_call_record: six words on the Lisp stack, inside the frame of the
// Lisp code that calls native code, chained newest first from the thread
// block's clink.
//
// Invariants:
// - Records lie at decreasing addresses; every record is newer than every
//   record above it. The outermost record of a thread holds -1 as previous.
// - clink 0 means the thread never entered Lisp; -1 means no Lisp stack below.
// - While native code runs above a record its reentry word is 0; a callback
//   into Lisp sets it to the link of its native-callable entry frame and
//   clears it before native code continues.
// - lisp_sp is the frame base of the Lisp frame that pushed the record: the
//   newest Lisp frame while the thread is in native code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "c_call_record_offsets.h"

struct c_call_record {
  uint64_t previous;      // record address, or -1 at the bottom
  uint64_t reentry;       // see above
  uint64_t lisp_sp;       // frame base of the calling Lisp frame
  uint64_t continuation;  // nil, or a code address planted by a throw
  uint64_t entry_vec;     // entry_vec being called, or a throw tag
  uint64_t values;        // nil, or packed values of a throw
};

static_assert(std::is_standard_layout_v<c_call_record>);
static_assert(offsetof(c_call_record, previous) == CCR_PREVIOUS_OFFSET);
static_assert(offsetof(c_call_record, reentry) == CCR_REENTRY_OFFSET);
static_assert(offsetof(c_call_record, lisp_sp) == CCR_LISP_SP_OFFSET);
static_assert(offsetof(c_call_record, continuation) == CCR_CONTINUATION_OFFSET);
static_assert(offsetof(c_call_record, entry_vec) == CCR_ENTRY_VEC_OFFSET);
static_assert(offsetof(c_call_record, values) == CCR_VALUES_OFFSET);
static_assert(sizeof(c_call_record) == CCR_SIZE);

inline constexpr uint64_t kCallRecordChainEnd = ~uint64_t{0};  // -1
inline constexpr uint64_t kCallRecordNeverEntered = 0;

// A thread has a Lisp stack to walk only when its clink is neither 0 nor -1.
constexpr bool clink_has_lisp_stack(uint64_t clink) {
  return clink != kCallRecordNeverEntered && clink != kCallRecordChainEnd;
}
