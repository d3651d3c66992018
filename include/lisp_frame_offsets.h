/* Lisp frame words and frame markers, for .S files (#define only).
   Kept in step with lisp_frame.h, which asserts every value. */
#pragma once

/* Word offsets from a frame base (the stack pointer after the prologue). */
#define FRAME_LINK_OFFSET 0x00      /* caller's frame base */
#define FRAME_FUNCTION_OFFSET 0x08  /* function object or frame marker */
#define FRAME_WORD2_OFFSET 0x10     /* 0 in a closure frame */
#define FRAME_COUNT_OFFSET 0x18     /* nil before each call; outgoing count */
#define FRAME_WORD4_OFFSET 0x20     /* true return address under break-on-exit; rbp of variable frames */
#define FRAME_CLOSURE_OFFSET 0x28   /* closure being called */
#define FRAME_HOME_OFFSET 0x30      /* home of rcx, rdx, r8, r9 (words 6 to 9) */
#define FRAME_STACK_ARGS_OFFSET 0x50 /* outgoing argument 5 and up */

/* Caller words as seen from a callee's entry, where rsp points at the
   return address and the caller's base is rsp + 8. */
#define AT_ENTRY_CALLER_FUNCTION 0x10
#define AT_ENTRY_CALLER_COUNT 0x20
#define AT_ENTRY_CALLER_WORD4 0x28
#define AT_ENTRY_CALLER_CLOSURE 0x30
#define AT_ENTRY_CALLER_HOME 0x38
#define AT_ENTRY_CALLER_STACK_ARGS 0x58

/* Frame markers: immediates with low four bits 6; bits 8-14 count the raw
   words at the frame end that stack scans skip. */
#define FRAME_MARKER_RUNTIME 0x6
#define FRAME_MARKER_FLOAT_BOXER 0x206
#define FRAME_MARKER_INTEGER_ARITH 0x406
#define FRAME_MARKER_ENTRY_ADAPTER 0x606 /* six raw words: the call record */
#define FRAME_MARKER_NATIVE_ENTRY 0x806
#define FRAME_MARKER_SYSCALL 0x1206

/* The native-callable entry: its frame's link lies this far below the
   address of the native return address; the word below the link holds a
   copy of that return address. */
#define NATIVE_ENTRY_LINK_BELOW_RA 0x98
