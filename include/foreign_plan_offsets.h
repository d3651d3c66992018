/* Offsets of foreign_plan (foreign_plan.h), for the executor in
   kernel/calls/foreign_call.S (#define only). */
#pragma once
#define FP_GPR_OFFSET 0x00          /* rdi, rsi, rdx, rcx, r8, r9 */
#define FP_XMM_OFFSET 0x30          /* xmm0-7, low 64 bits each */
#define FP_XMM_COUNT_OFFSET 0x70    /* loaded into al */
#define FP_STACK_COUNT_OFFSET 0x78  /* stack words */
#define FP_STACK_OFFSET 0x80        /* address of the stack words */
#define FP_TARGET_OFFSET 0x88
#define FP_RELEASE_OFFSET 0x90      /* 1: the heap is released around the call */
#define FP_THREAD_BLOCK_OFFSET 0x98
#define FP_RBP_OFFSET 0xa0          /* rbp at the call (the entry vector) */
#define FP_RAX_OFFSET 0xa8
#define FP_RDX_OFFSET 0xb0
#define FP_XMM0_OFFSET 0xb8
#define FP_XMM1_OFFSET 0xc0
#define FP_ERRNO_OFFSET 0xc8        /* the system's C-runtime errno after the call */
#define FP_LAST_ERROR_OFFSET 0xd0   /* the last error after the call */
#define FP_ERRORS_OFFSET 0xd8      /* 1: the error words are cleared and captured */
#define FP_SIZE 0xe0
