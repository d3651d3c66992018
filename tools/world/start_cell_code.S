/* A start-up code vector for the cold road's start-cell check, in the Lisp
   convention and position independent (copied between its labels into a
   code-vector item of sys/startup.fasl).

   sc_install_unbound(): makes a symbol, leaves its function undefined and
   stores it in the start cell (nil - 0x9e1), so the start-up load passes
   and the first Lisp thread finds no function to call. Returns nil. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"
#include "tools/testworld/testworld_asm.inc"

        .text

TW_FUNC sc_install_unbound
        PROLOGUE 0x68
        mov rcx, r15
        xor edx, edx
        mov eax, FIX(2)
        call SLOT(63)                     /* new_symbol(nil, 0) */
        mov [r15 - 0x9e1], rcx
        mov rcx, r15
        clc
        EPILOGUE 0x68
TW_END sc_install_unbound

        .section .note.GNU-stack,"",@progbits
