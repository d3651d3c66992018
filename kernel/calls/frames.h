// Frame walking over Lisp frames and the native code between them.
//
// next_frame is one step from a frame to its caller: link-word frames (frame
// markers, closures, non-compiled, undefined-entry and jettisoned functions)
// through word 0, compiled functions through the sub rsp prologue at their
// code start. next_frame_fp_raw walks across native code with the thread's
// c_call_record chain. A failed step records a walk error (frame, function,
// code) in the thread block, or in prelinkerr/prelinkfunc/prelinknum when no
// thread block is given, and returns a frame value callers must not use.
// A step allocates nothing and takes no lock; walking another thread's stack
// is valid while that thread stays in native code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lisp_object.h"

struct walk_context {
  lisp_obj nil;
  uint64_t block;  // thread block whose walk-error words are used; 0: the globals
};

// One step. function nil: read word 1; pc 0: read the word below the frame.
uint64_t next_frame(const walk_context& cx, uint64_t frame, uint64_t stack_bound,
                    uint64_t extra_pc, lisp_obj function, uint64_t pc);
// The walk across native code for the thread whose block is thread_block.
// Returns the caller frame, or nil at the end or when a walk error is pending.
lisp_obj next_frame_fp_raw(const walk_context& cx, uint64_t frame, uint64_t thread_block,
                           lisp_obj function, uint64_t pc);
uint64_t frame_err(const walk_context& cx, uint64_t frame, lisp_obj function, uint64_t code);
bool walk_error_pending(const walk_context& cx);
void clear_walk_error(const walk_context& cx);
// Raw byte offset of pc in the function's code vector, or nil.
lisp_obj func_subsumes_pc(lisp_obj nil, lisp_obj function, uint64_t pc);

// The whole stack of a thread in native code (its newest record's reentry
// word 0), newest first: every Lisp frame (function objects, markers,
// closures, native-callable entry frames) and, where native code lies
// between two Lisp frames, the record that brackets it.
struct stack_item {
  enum kind_t { lisp_frame, native_code, end, walk_error } kind;
  uint64_t frame;     // frame base (lisp_frame)
  uint64_t function;  // word 1 of the frame (lisp_frame), or the error code
  uint64_t record;    // the c_call_record (native_code, end)
};
// Fills up to max items and returns how many there are in all.
size_t walk_lisp_stack(const walk_context& cx, uint64_t thread_block, stack_item* out, size_t max);

// Thread argument of the frame entries: nil (the current thread) or a thread
// object; the thread block it names.
uint64_t thread_block_of_argument(lisp_obj nil, uint64_t current_block, lisp_obj thread);

extern "C" {
// Kernel globals the walker reads; the collector, allocator and loader
// define them (weak zero until they do; GsOldAreas and GsNewAreaEnd live in
// kernel/gc/scavenger/gs_globals.cpp).
extern uint64_t GsOldAreas, GsNewAreaEnd, malloc_low_water, malloc_high_water;
extern uint64_t zyl_cvsp, zyl_cvsend, rms_offset, rms_offset2, rms_offset3;
extern uint64_t prelinkerr, prelinkfunc, prelinknum;
extern const uint8_t static_function_range_start[], static_function_range_end[];
// Native-callable: the caller of a frame for walkers outside the thread.
uint64_t grab_next_frame(uint64_t frame, lisp_obj thread, lisp_obj function, uint64_t pc);
}
