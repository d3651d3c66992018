// The lisp_frame: the block of words every piece of Lisp-side code keeps on
// the native stack, and the frame markers that stand in word 1 for runtime
// routines without a function object.
//
// Layout (frame base F, 16-byte aligned, the stack pointer after the prologue):
//
//   word  offset  content
//   0     0x00    link: the caller's frame base (runtime routines store it;
//                 compiled functions are stepped through their prologue)
//   1     0x08    function object or frame_marker
//   2     0x10    0 in a closure frame
//   3     0x18    nil before every call; outgoing count (negated when the
//                 save trampoline homed the register arguments) or a
//                 frame_descriptor
//   4     0x20    true return address while break-on-exit is planted
//   5     0x28    closure being called by the outgoing call
//   6-9   0x30    home of the register arguments rcx, rdx, r8, r9
//   10-   0x50    outgoing arguments 5 and up
//
// The return address into the frame's caller lies just below the caller's
// frame base; the return address into the frame's own code (its pc while it
// calls) lies just below F.
//
// A frame_marker has low four bits 6; bits 8 to 14 give the raw words at the
// frame end that stack scans skip; a marker whose value shifted right by 16
// is neither 0 nor -1 is invalid.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "lisp_frame_offsets.h"

struct lisp_frame {
  uint64_t link;
  uint64_t function;
  uint64_t word2;
  uint64_t count;
  uint64_t word4;
  uint64_t closure;
  uint64_t home[4];
  uint64_t stack_args[1];  // argument 5 and up; as many as the call passes
};

static_assert(std::is_standard_layout_v<lisp_frame>);
static_assert(offsetof(lisp_frame, link) == FRAME_LINK_OFFSET);
static_assert(offsetof(lisp_frame, function) == FRAME_FUNCTION_OFFSET);
static_assert(offsetof(lisp_frame, word2) == FRAME_WORD2_OFFSET);
static_assert(offsetof(lisp_frame, count) == FRAME_COUNT_OFFSET);
static_assert(offsetof(lisp_frame, word4) == FRAME_WORD4_OFFSET);
static_assert(offsetof(lisp_frame, closure) == FRAME_CLOSURE_OFFSET);
static_assert(offsetof(lisp_frame, home) == FRAME_HOME_OFFSET);
static_assert(offsetof(lisp_frame, stack_args) == FRAME_STACK_ARGS_OFFSET);
static_assert(AT_ENTRY_CALLER_FUNCTION == 8 + FRAME_FUNCTION_OFFSET);
static_assert(AT_ENTRY_CALLER_COUNT == 8 + FRAME_COUNT_OFFSET);
static_assert(AT_ENTRY_CALLER_CLOSURE == 8 + FRAME_CLOSURE_OFFSET);
static_assert(AT_ENTRY_CALLER_HOME == 8 + FRAME_HOME_OFFSET);
static_assert(AT_ENTRY_CALLER_STACK_ARGS == 8 + FRAME_STACK_ARGS_OFFSET);

// frame_marker values in use.
enum : uint64_t {
  kFrameMarkerRuntime = FRAME_MARKER_RUNTIME,
  kFrameMarkerFloatBoxer = FRAME_MARKER_FLOAT_BOXER,
  kFrameMarkerIntegerArith = FRAME_MARKER_INTEGER_ARITH,
  kFrameMarkerEntryAdapter = FRAME_MARKER_ENTRY_ADAPTER,
  kFrameMarkerNativeEntry = FRAME_MARKER_NATIVE_ENTRY,
  kFrameMarkerSyscall = FRAME_MARKER_SYSCALL,
};

constexpr bool is_frame_marker(uint64_t w) { return (w & 0xf) == 6; }
constexpr bool frame_marker_valid(uint64_t w) {
  int64_t high = static_cast<int64_t>(w) >> 16;
  return is_frame_marker(w) && (high == 0 || high == -1);
}
// Raw words at the frame end that stack scans skip.
constexpr unsigned frame_marker_raw_words(uint64_t w) { return (w >> 8) & 0x7f; }

// Walk errors recorded by a failed frame step.
enum FrameWalkError : uint64_t {
  kWalkBadMarker = 0x00,
  kWalkBadLink = 0x04,
  kWalkBadPrologue = 0x10,
  kWalkBadFunction = 0x18,
  kWalkBadWrapper = 0x20,
  kWalkPcForLinkFrame = 0x28,
};
