/* A code vector that keeps a new-space object in a Lisp word of its frame
   across a call, so that a collection during the call must find the word
   through the call chain and update it.

   tw_keep_across: constant 0 a function called first with no arguments
                   (nil: none), constant 1 the function called next with
                   constants 3, 4 and 5 as its three arguments, constant 2
                   the address (as a fixnum) of two words. Conses (7 . 8)
                   with slot 0 after the first call, keeps it in frame word
                   10, stores it in word 0 before the second call and, from
                   its frame word, in word 1 after it; returns the cons.
                   Position independent.
   tw_hold_raw     see below. */
#include "tools/testworld/tw_asm.inc"

        .text

TW_FUNC tw_keep_across
        PROLOGUE 0x68
        mov [rsp + 0x50], r15
        mov r14, CONST(0)
        cmp r14, r15
        je 1f
        xor eax, eax
        call [r14 + FUNCTION_ENTRY_DISP]
        mov r14, [rsp + 8]
1:      mov rcx, FIX(7)
        mov rdx, FIX(8)
        mov eax, FIX(2)
        call SLOT(0)
        mov r14, [rsp + 8]
        mov [rsp + 0x50], rcx
        mov r11, CONST(2)
        sar r11, 3
        mov [r11], rcx
        mov rcx, CONST(3)
        mov rdx, CONST(4)
        mov r8, CONST(5)
        mov r11, CONST(1)
        mov r14, r11
        mov eax, FIX(3)
        call [r14 + FUNCTION_ENTRY_DISP]
        mov r14, [rsp + 8]
        mov rcx, [rsp + 0x50]
        mov r11, CONST(2)
        sar r11, 3
        mov [r11 + 8], rcx
        clc
        EPILOGUE 0x68
TW_END tw_keep_across


/* tw_hold_raw (value, fn): a System V function that keeps value in rbx,
   r12, r13, r14 and r15 across a call of fn() and answers 1 when each of
   them, and the copy in its frame, still holds it afterwards, else 0: native
   registers are raw words, never updated by a collection. */
        .text
        .globl tw_hold_raw
        .type tw_hold_raw, @function
        .p2align 4
tw_hold_raw:
        .cfi_startproc
        .irp reg, rbx, r12, r13, r14, r15
        PUSH_SAVED \reg
        mov \reg, rdi
        .endr
        sub rsp, 16                       /* the copy; rsp aligned for the call */
        .cfi_adjust_cfa_offset 16
        mov [rsp], rdi
        call rsi
        xor eax, eax
        mov rdi, [rsp]
        .irp reg, rbx, r12, r13, r14, r15
        cmp \reg, rdi
        jne 1f
        .endr
        mov eax, 1
1:      add rsp, 16
        .cfi_adjust_cfa_offset -16
        .irp reg, r15, r14, r13, r12, rbx
        pop \reg
        .cfi_adjust_cfa_offset -8
        .endr
        ret
        .cfi_endproc
        .size tw_hold_raw, . - tw_hold_raw

        .section .note.GNU-stack,"",@progbits
