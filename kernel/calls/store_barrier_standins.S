/* Weak stand-ins for the store barrier's entries gc_setf_protect and
   gc_setf_protect_1, replaced at link time by the collector's definitions
   (which mark the card). Callers here reach whichever is linked through
   the GOT, resolved when the kernel is loaded, so no lazy binding runs
   between Lisp code and them.

   gc_setf_protect:   rcx a value, rdx a slot: slot := rcx.
   gc_setf_protect_1: the store is done; nothing to mark without a collector.
   Both keep rcx and rdx and return with the carry flag clear. */
#include "kernel/calls/calls_asm.inc"
#include "catch_frame_offsets.h"

        RUNTIME_TEXT

        .weak gc_setf_protect, gc_setf_protect_1
        .type gc_setf_protect, @function
        .p2align 4
gc_setf_protect:
        .cfi_startproc
        mov [rdx], rcx
        clc
        ret
        .cfi_endproc
        .size gc_setf_protect, . - gc_setf_protect

        .type gc_setf_protect_1, @function
        .p2align 4
gc_setf_protect_1:
        .cfi_startproc
        clc
        ret
        .cfi_endproc
        .size gc_setf_protect_1, . - gc_setf_protect_1

        .section .note.GNU-stack,"",@progbits
