// The C++ step of a throw's unwinding (throw.S): the frame descriptors of
// frames about to be unwound are cleared from their callers' word 3 and
// dropped from the thread's list. Runs on the throwing thread with the heap
// kept; allocates nothing and calls no Lisp.
#include <cstdint>

#include "c_call_record.h"
#include "kernel/calls/control_support.h"
#include "kernel/calls/frames.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "lisp_frame.h"
#include "catch_frame.h"
#include "global_table.h"
#include "type_table.h"

using namespace lisp;
using control::word;

namespace {

lisp_obj& fd_slot(lisp_obj fd, unsigned k) { return object_words(fd)[1 + k]; }
bool descriptor_p(lisp_obj x) {
  return otherp(x) && header_type(object_words(x)[0]) == TYPE_STRUCTURE;
}

}  // namespace

extern "C" void throw_drop_frame_descriptors(uint64_t tb, uint64_t target_sp, lisp_obj nil) noexcept {
  lisp_obj& head = control::tb_word(tb, THREAD_BLOCK_FRAME_DESCRIPTOR_LIST_OFFSET);
  uint64_t base = control::tb_word(tb, THREAD_BLOCK_STACK_BASE_OFFSET);
  lisp_obj fd = head;
  while (descriptor_p(fd) && fd_slot(fd, 1) < target_sp) {
    uint64_t frame = fd_slot(fd, 1);
    lisp_obj c = fd_slot(fd, 6);
    if (descriptor_p(c)) {
      uint64_t cf = fd_slot(c, 1);
      if (cf > frame && cf < base && word(cf + FRAME_COUNT_OFFSET) == fd)
        word(cf + FRAME_COUNT_OFFSET) = nil;
    }
    fd = fd_slot(fd, 7);
  }
  head = descriptor_p(fd) ? fd : nil;
}

// The oldest Lisp frame, walking from `frame`, that lies below the reentry
// word of the thread's newest call record: returning from it hands a value
// to the native code that called into Lisp. `frame` itself when the record
// has no reentry or the walk fails.
extern "C" uint64_t throw_over_c_frame(uint64_t tb, uint64_t frame, lisp_obj nil) noexcept {
  uint64_t r = control::tb_word(tb, THREAD_BLOCK_CLINK_OFFSET);
  if (!clink_has_lisp_stack(r)) return frame;
  uint64_t reentry = word(r + CCR_REENTRY_OFFSET);
  if (reentry <= frame) return frame;
  walk_context cx{nil, tb};
  clear_walk_error(cx);
  uint64_t bound = control::tb_word(tb, THREAD_BLOCK_STACK_BASE_OFFSET);
  for (uint64_t f = frame;;) {
    uint64_t g = next_frame(cx, f, bound, 0, nil, 0);
    if (walk_error_pending(cx) || g <= f) {
      clear_walk_error(cx);
      return frame;
    }
    if (g >= reentry) return f;
    f = g;
  }
}

// The frame-return path's choice (throw.S), for package p whose value 1 is
// the descriptor L (L[0] the frame F). *caller := C, F's caller frame.
// Returns the newest cleanup frame lying at or below C, which then takes
// the throw; or 0, after setting catch_chain to the first catch frame above
// C and popping every call record at or below C.
extern "C" uint64_t frame_return_plan(uint64_t tb, lisp_obj p, lisp_obj nil,
                                      uint64_t* caller) noexcept {
  lisp_obj l = object_words(p)[2];
  uint64_t f = object_words(l)[0];
  walk_context cx{nil, tb};
  clear_walk_error(cx);
  uint64_t c = next_frame(cx, f, control::tb_word(tb, THREAD_BLOCK_STACK_BASE_OFFSET), 0, nil, 0);
  if (walk_error_pending(cx) || c <= f) {
    clear_walk_error(cx);
    control::control_fatal("A frame return names a frame whose caller cannot be found");
  }
  *caller = c;
  lisp_obj marker = global_cell(nil, GC_UNWIND_MARKER_TAG);
  uint64_t k = control::tb_word(tb, THREAD_BLOCK_CATCH_CHAIN_OFFSET);
  for (; k != 0 && k <= c; k = reinterpret_cast<catch_frame*>(k)->next)
    if (reinterpret_cast<catch_frame*>(k)->tag == marker) return k;
  control::tb_word(tb, THREAD_BLOCK_CATCH_CHAIN_OFFSET) = k;
  uint64_t r = control::tb_word(tb, THREAD_BLOCK_CLINK_OFFSET);
  while (clink_has_lisp_stack(r) && r <= c) r = word(r + CCR_PREVIOUS_OFFSET);
  control::tb_word(tb, THREAD_BLOCK_CLINK_OFFSET) = r;
  return 0;
}
