/* Weak stand-ins for gc_setf_protect, qsetloc and qsetlocd, the scavenger's stores of a
   thread's value-vector element: the same stores without the card mark,
   replaced at link time by the scavenger's definitions (which add it). The
   binding entries reach whichever is linked through the GOT, resolved when
   the kernel is loaded, so no lazy binding runs between Lisp code and them.

   qsetloc:  rcx a value cell, rdx the symbol: element := rcx.
   qsetlocd: as qsetloc, after the cell in force gets nil in its value word.
   gc_setf_protect: rcx a value, rdx a slot: slot := rcx.
   All keep rcx and return with the carry flag clear; qsetloc and qsetlocd
   clobber rax, rdx, r9, r10, r11. */
#include "kernel/calls/calls_asm.inc"
#include "catch_frame_offsets.h"

        RUNTIME_TEXT

        .weak gc_setf_protect, qsetloc, qsetlocd
        .type gc_setf_protect, @function
        .p2align 4
gc_setf_protect:
        .cfi_startproc
        mov [rdx], rcx
        clc
        ret
        .cfi_endproc
        .size gc_setf_protect, . - gc_setf_protect

        .type qsetloc, @function
        .type qsetlocd, @function
        .p2align 4
qsetloc:
        .cfi_startproc
        mov r10, [rdx + SYM_SVV_DISP]
        mov rax, TB(BINDING_INDEX)
        mov [r10 + LONGV_DATA_DISP + rax], rcx
        clc
        ret
        .cfi_endproc
        .size qsetloc, . - qsetloc

        .p2align 4
qsetlocd:
        .cfi_startproc
        mov r11, rdx
        mov r10, [rdx + SYM_SVV_DISP]
        mov rax, TB(BINDING_INDEX)
        lea rdx, [r10 + LONGV_DATA_DISP + rax]
        mov r10, [rdx]
1:      test r10d, 1
        jnz 2f
        mov r9d, r10d
        and r9d, 0xf
        cmp r9d, 2
        jne 3f
        cmp rax, [r10 + LONGV_LENGTH_DISP]
        jae 3f
        mov r10, [r10 + LONGV_DATA_DISP + rax]
        jmp 1b
3:      mov r10, r11
2:      mov [rdx], rcx
        mov [r10 + SYM_VALUE_DISP], r15
        clc
        ret
        .cfi_endproc
        .size qsetlocd, . - qsetlocd

        .section .note.GNU-stack,"",@progbits
