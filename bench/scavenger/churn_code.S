/* Benchmark code in the Lisp convention.

   tw_churn(total, keep_every): the churn of sbcl-alloc.lisp: lists of ten
   conses of n made through slot 0 (qcons), n counting by ten up to total,
   one list in keep_every pushed on a kept list; returns the kept list. Its
   frame has no stack map: its words are scanned conservatively, with
   verification (the counters are fixnums, the lists references).

   bench_store_loop(entry, nil, block, value, slot, count): calls the
   runtime entry `count` times with rcx = value, rdx = slot (the store
   barrier's convention). bench_plain_store: the same shape around a plain
   store, for the barrier's cost over it. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"

        .text
        .globl tw_churn, tw_churn_end
        .p2align 4
tw_churn:
        sub rsp, 0x88
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp off, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48
        mov [rsp + \off], r15
        .endr
        mov qword ptr [rsp + 0x50], 0
        mov [rsp + 0x58], r15
        mov [rsp + 0x60], r15
        mov [rsp + 0x68], rcx
        imul rdx, rdx, 10
        mov [rsp + 0x70], rdx
        mov qword ptr [rsp + 0x78], 0
1:      mov rax, [rsp + 0x50]
        cmp rax, [rsp + 0x68]
        jge 9f
        mov [rsp + 0x60], r15
        mov qword ptr [rsp + 0x80], FIX(10)
2:      mov rcx, [rsp + 0x50]
        mov rdx, [rsp + 0x60]
        mov eax, FIX(2)
        call SLOT(0)
        mov [rsp + 0x60], rcx
        sub qword ptr [rsp + 0x80], FIX(1)
        jnz 2b
        add qword ptr [rsp + 0x50], FIX(10)
        add qword ptr [rsp + 0x78], FIX(10)
        mov rax, [rsp + 0x78]
        cmp rax, [rsp + 0x70]
        jne 1b
        mov qword ptr [rsp + 0x78], 0
        mov rcx, [rsp + 0x60]
        mov rdx, [rsp + 0x58]
        mov eax, FIX(2)
        call SLOT(0)
        mov [rsp + 0x58], rcx
        jmp 1b
9:      mov rcx, [rsp + 0x58]
        mov r14, [rsp + 0x88 + 8 + 8]
        add rsp, 0x88
        clc
        ret
tw_churn_end:

        .globl bench_store_loop, bench_plain_store
        .type bench_store_loop, @function
        .p2align 4
bench_store_loop:
        .cfi_startproc
        push rbx
        .cfi_adjust_cfa_offset 8
        push r12
        .cfi_adjust_cfa_offset 8
        push r13
        .cfi_adjust_cfa_offset 8
        push r14
        .cfi_adjust_cfa_offset 8
        push r15
        .cfi_adjust_cfa_offset 8
        mov r15, rsi
        mov rbx, rdx
        mov r12, rdi
        mov r13, rcx
        mov r14, r9
        push r8
        .cfi_adjust_cfa_offset 8
1:      mov rcx, r13
        mov rdx, [rsp]
        call r12
        dec r14
        jnz 1b
        pop r8
        .cfi_adjust_cfa_offset -8
        pop r15
        .cfi_adjust_cfa_offset -8
        pop r14
        .cfi_adjust_cfa_offset -8
        pop r13
        .cfi_adjust_cfa_offset -8
        pop r12
        .cfi_adjust_cfa_offset -8
        pop rbx
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc

        .p2align 4
bench_plain_store:
        mov [rdx], rcx
        clc
        ret

        .section .note.GNU-stack,"",@progbits
