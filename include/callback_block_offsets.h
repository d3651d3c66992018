/* Offsets of the callback argument block and the callback thunk
   (callback_block.h); #define only, for the .S files. */
#pragma once

/* The block: words 0-5 rdi..r9, then the native caller's stack words;
   xmm0-7 in the eight words just below it. */
#define CB_GPR_WORDS 6
#define CB_STACK_WORDS_OFFSET 0x30
#define CB_XMM_OFFSET (-0x40)

/* lisp_addr_call's frame, from its rsp while it calls on: the native return
   address, then (at 0x10) the eight xmm words, then the block at 0x50, whose
   word 5 lies in the return address's own slot. */
#define CB_FRAME_SIZE 0x78
#define CB_FRAME_XMM 0x10
#define CB_FRAME_BLOCK 0x50

/* The thunk: 30 bytes. */
#define CB_THUNK_SIZE 30
#define CB_THUNK_INDEX_OFFSET 0x08
#define CB_THUNK_TARGET_OFFSET 0x16
