// prelink_thread_stack and prelink_other_stack (stack_scan.h): the walk that
// stores each frame's caller into its word 0 before a scan, so that the scan
// walks by links only.
// Runs on a stopped thread (its newest record's reentry word is 0), on the
// owner behind a call record, or, for prelink_other_stack, on a thread held
// suspended while it runs Lisp code; it writes only link words of Lisp
// frames.
#include "c_call_record.h"
#include "kernel/calls/frames.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "lisp_frame.h"
#include "threadctl_offsets.h"

namespace {
uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

// Links the frames from f outward until the frame `entered`, which is not
// itself written; pc, when not 0, is a return address inside f's code (the
// first step's own return address may not be stored yet). 0, or the frame
// at which a step failed.
uint64_t link_segment(const walk_context& cx, uint64_t f, uint64_t bound, uint64_t entered, uint64_t pc) {
  for (;;) {
    // Runtime frames (a marker in word 1) keep their link already.
    uint64_t g = is_frame_marker(word(f + FRAME_FUNCTION_OFFSET)) ? word(f + FRAME_LINK_OFFSET)
                                                                  : next_frame(cx, f, bound, pc, cx.nil, 0);
    pc = 0;
    if (walk_error_pending(cx)) return f;
    if (g == 0) g = entered;
    word(f + FRAME_LINK_OFFSET) = g;
    if (g == entered) return 0;
    f = g;
  }
}

// The segments from the one r bounds (f its newest frame) down the chain.
uint64_t link_segments(const walk_context& cx, uint64_t f, uint64_t r, uint64_t bound) {
  while (clink_has_lisp_stack(r)) {
    if (uint64_t bad = link_segment(cx, f, bound, word(r + CCR_REENTRY_OFFSET), 0)) return bad;
    f = word(r + CCR_LISP_SP_OFFSET);
    r = word(r + CCR_PREVIOUS_OFFSET);
  }
  return 0;
}
}  // namespace

uint64_t prelink_thread_stack(uint64_t tb, lisp_obj nil) {
  uint64_t r = thread_block_clink(tb);
  if (!clink_has_lisp_stack(r)) return 0;
  walk_context cx{nil, tb};
  clear_walk_error(cx);
  return link_segments(cx, word(r + CCR_LISP_SP_OFFSET), word(r + CCR_PREVIOUS_OFFSET),
                       word(tb + THREAD_BLOCK_STACK_BASE_OFFSET));
}

uint64_t prelink_other_stack(uint64_t tb, uint64_t frame, uint64_t retaddress, lisp_obj nil) {
  uint64_t r = thread_block_clink(tb);
  if (!clink_has_lisp_stack(r)) return 0;
  uint64_t entered = word(r + CCR_REENTRY_OFFSET);
  // In native code above its newest record: the record names its frames.
  if (entered == 0 || frame == 0) return prelink_thread_stack(tb, nil);
  walk_context cx{nil, tb};
  clear_walk_error(cx);
  uint64_t bound = word(tb + THREAD_BLOCK_STACK_BASE_OFFSET);
  if (frame != entered)
    if (uint64_t bad = link_segment(cx, frame, bound, entered, retaddress)) return bad;
  return link_segments(cx, word(r + CCR_LISP_SP_OFFSET), word(r + CCR_PREVIOUS_OFFSET), bound);
}
