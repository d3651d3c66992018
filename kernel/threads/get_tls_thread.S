/* get_tls_thread: the calling thread's block from its block slot, the way
 * runtime code reads it: nil from globs word 1, the slot's fs-relative
 * offset from cell nil - 0x19, then one fs-relative load.
 *
 * Inputs: none. Output: rax = thread block, or 0 for a thread without one or
 * before the global table exists. Clobbers: rax, rcx. No frame. */
#include "global_table_offsets.h"

        .text
        .p2align 4
        .globl get_tls_thread
        .type get_tls_thread,@function
get_tls_thread:
        .cfi_startproc
        movq globs@GOTPCREL(%rip), %rax
        movq GLOBS_NIL_OFFSET(%rax), %rax
        testq %rax, %rax
        jz 1f
        THREAD_BLOCK_FROM_NIL(%rax, %rcx)
        movq %rcx, %rax
1:      ret
        .cfi_endproc
        .size get_tls_thread, .-get_tls_thread

        .section .note.GNU-stack,"",@progbits
