/* Code vectors that check the consing entries' return convention: a single
   value comes back with the carry flag clear, from the fast path and from
   lisp_cons alike.

   tw_cons_carry_q(n), tw_cons_carry_t(n), tw_cons_carry_m(n): n conses
   (i . nil) through slot 0, 134 or 155 (none kept); the result is the number
   of calls that returned with the carry flag set, as a fixnum. The counts
   live in the frame (words 10 and 11) across each call. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"

#include "tools/testworld/testworld_asm.inc"

        .text

        .macro CONS_CARRY name, slot
TW_FUNC \name
        PROLOGUE 0x68
        mov [rsp + 0x50], rcx
        mov qword ptr [rsp + 0x58], 0
1:      cmp qword ptr [rsp + 0x50], 0
        je 2f
        sub qword ptr [rsp + 0x50], 8
        mov rcx, [rsp + 0x50]
        mov rdx, r15
        mov eax, FIX(2)
        call SLOT(\slot)
        jnc 1b
        add qword ptr [rsp + 0x58], FIX(1)
        jmp 1b
2:      mov rcx, [rsp + 0x58]
        clc
        EPILOGUE 0x68
TW_END \name
        .endm

        CONS_CARRY tw_cons_carry_q, 0
        CONS_CARRY tw_cons_carry_t, 134
        CONS_CARRY tw_cons_carry_m, 155

        .section .note.GNU-stack,"",@progbits
