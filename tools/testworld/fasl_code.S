/* Code vectors that test fasls carry: copied out of this file between their
   labels into a fasl's code-vector item, so they hold no relocation.

   tw_fasl_note(): stores its constant 0 in slot 7 of the calling thread's
   record (rbx + 0x80) and returns nil. A leaf: no frame. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"
#include "tools/testworld/testworld_asm.inc"

        .text

TW_FUNC tw_fasl_note
        mov rax, CONST(0)
        mov [rbx + 0x80], rax
        mov rcx, r15
        clc
        ret
TW_END tw_fasl_note

        .section .note.GNU-stack,"",@progbits
