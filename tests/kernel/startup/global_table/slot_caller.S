/* A tiny caller in the Lisp convention, and one runtime entry for it to reach.
 *
 * call_through_slot(nil, k, argument): r15 := nil, rdi := argument, then
 *   call *[r15 + 7 + 8k] (rsp 16-aligned at the call); returns rax.
 * thread_test: the entry of slot 211 in this test: records r15 and returns
 *   rdi + 1. */
#include "global_table_offsets.h"

        .text
        .globl call_through_slot
        .type call_through_slot,@function
call_through_slot:
        .cfi_startproc
        pushq %r15
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %r15, 0
        movq %rdi, %r15
        movq %rdx, %rdi
        call *RUNTIME_ENTRY_TABLE_OFFSET(%r15,%rsi,8)
        popq %r15
        .cfi_adjust_cfa_offset -8
        .cfi_restore %r15
        ret
        .cfi_endproc
        .size call_through_slot, .-call_through_slot

        .globl thread_test
        .type thread_test,@function
thread_test:
        .cfi_startproc
        movq %r15, seen_r15(%rip)
        leaq 1(%rdi), %rax
        ret
        .cfi_endproc
        .size thread_test, .-thread_test

        .globl seen_r15
        .bss
        .p2align 3
seen_r15:
        .quad 0

        .section .note.GNU-stack,"",@progbits
