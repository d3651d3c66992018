/* Code vectors of the signal and nested-trap tests, in the Lisp convention.
   Like the trap tests' vectors they are copied into the heap by the tests,
   so their code lies in Lisp code. */
#include "tools/testworld/tw_asm.inc"

        .text

/* tw_trap_keep (object): keeps its argument in r12 and rax across an
   unbound-variable trap (r10 compared with the unbound marker, then 0x16)
   and returns r12: the interrupt frame's saved copy, which a collection in
   the trap's Lisp call must have updated. */
TW_FUNC tw_trap_keep
        PROLOGUE 0x58
        mov r12, rcx
        mov rax, rcx
        mov r10, [r15 - 0x41]
        .byte 0x4d, 0x3b, 0x57, 0xbf      /* cmp r10, [r15 - 0x41] */
        .byte 0x75, 0x01, 0x16            /* jne +1; trap */
        mov rcx, r12
        clc
        EPILOGUE 0x58
TW_END tw_trap_keep

/* tw_spin (progress address in constant 0, fixnum n in constant 1): counts
   up to n without any poll, storing the count after every step, keeping
   r12, r13 and xmm2 as tw_poll_loop does; fixnum -1 when one changed. */
TW_FUNC tw_spin
        COUNT_UP 1, 0, 0
TW_END tw_spin

        .section .note.GNU-stack,"",@progbits
