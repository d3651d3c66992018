// prelink_thread_stack (stack_scan.h): the walk that stores each frame's
// caller into its word 0 before a scan, so that the scan walks by links only.
// Runs on a stopped thread (its newest record's reentry word is 0) or on the
// owner behind a call record; it writes only link words of Lisp frames.
#include "c_call_record.h"
#include "kernel/calls/frames.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "lisp_frame.h"
#include "threadctl_offsets.h"

namespace {
uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
}  // namespace

uint64_t prelink_thread_stack(uint64_t tb, lisp_obj nil) {
  uint64_t r = thread_block_clink(tb);
  if (!clink_has_lisp_stack(r)) return 0;
  uint64_t bound = word(tb + THREAD_BLOCK_STACK_BASE_OFFSET);
  walk_context cx{nil, tb};
  clear_walk_error(cx);
  uint64_t f = word(r + CCR_LISP_SP_OFFSET);
  r = word(r + CCR_PREVIOUS_OFFSET);
  while (clink_has_lisp_stack(r)) {
    uint64_t entered = word(r + CCR_REENTRY_OFFSET);
    for (;;) {
      // Runtime frames (a marker in word 1) keep their link already.
      uint64_t g = is_frame_marker(word(f + FRAME_FUNCTION_OFFSET))
                       ? word(f + FRAME_LINK_OFFSET)
                       : next_frame(cx, f, bound, 0, nil, 0);
      if (walk_error_pending(cx)) return f;
      if (g == 0) g = entered;
      word(f + FRAME_LINK_OFFSET) = g;
      if (g == entered) break;
      f = g;
    }
    f = word(r + CCR_LISP_SP_OFFSET);
    r = word(r + CCR_PREVIOUS_OFFSET);
  }
  return 0;
}
