// The profiler's view of a thread's frames: where a sample's walk starts
// (the running function's frame, made or not, the frame a thread left for
// native code, or the pc alone), the frame record of one frame, and the
// walk outward by the link words the shared pre-linking walk stored.
//
// Invariants:
// - Nothing here allocates, locks or writes to a stream: it runs on the
//   timer thread while the target is suspended.
// - A word of the target's stack is read only at an address between the
//   walk's raw stack pointer and the thread's stack base; objects are read
//   only after valid_function_object (ranges, then the verifier) accepts them.
#pragma once
#include <cstdint>

#include "kernel/diagnostics/profiler_samples.h"
#include "lisp_object.h"
#include "platform/win32_context.h"

// The cell that holds the closure table: a simple vector whose nil slots the
// sampler fills with the closures it meets.
inline constexpr unsigned GC_PROFILER_CLOSURE_TABLE = 0x7e9;

// A thread's Lisp stack from a start frame outward, up to its base.
struct profiled_stack : frame_source {
  uint64_t thread_block = 0;
  uint64_t stack_base = 0;
  uint64_t raw_sp = 0;      // the previous frame of the first record
  uint64_t scratch = 0;     // the record's two-word scratch frame
  uint64_t start_frame = 0, start_pc = 0;
  frame_record first() override;
  frame_record next(const frame_record& record) override;
  bool bottom(const frame_record& record) override;
};

// Fills `stack` for a sample of the thread at `context`; scratch points at
// the profile data record's scratch word 16. False drops the sample.
bool get_current_frame_ptr(uint64_t thread_block, uint64_t stack_base, uint64_t* scratch, const CONTEXT* context,
                           profiled_stack* stack);

extern "C" {
int valid_function_object(lisp_obj f);
// The function's code range holds address: the address; else, with an
// out-address, an address in the runtime's code, the zylmalloc heap or the
// thread's trampoline copy is stored there and -1 returned; else 0.
int64_t function_object_subsumes_address(lisp_obj f, uint64_t address, uint64_t* out, uint64_t thread_block);
// 1: address in the calling part of the thread's trampoline copy (up to 7
// bytes after the block), 2: in the called part, 0: outside.
int in_symbol_trampoline(uint64_t address, uint64_t thread_block);
// An out-address of a frame record: a trampoline offset (flags 0x88 and the
// trampoline kind) or the address itself (flag 0x10).
void add_unsubsumed_hit(frame_record* record, uint64_t address, uint64_t thread_block);
// The return address of the frame's caller found by stepping (not by link
// words, which may be stale): the word just below the caller. 0 when the
// step fails.
uint64_t get_unlinked_retaddress(uint64_t frame, lisp_obj thread);
int is_bottom_of_stack(const frame_record* record, uint64_t scratch, uint64_t stack_base);
extern uint64_t start_return_addr;
}
