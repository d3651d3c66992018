/* The break-on-exit stubs that break_on_exit_control (frame_entries.cpp)
   plants as a frame's return address, keeping the true one in word 4 of
   the caller's frame K.

   On arrival (rsp = K, the frame's values in the registers): the count is
   made 1 when the carry flag is clear, rsp steps back over the
   return-address slot and the body runs as if called from K: it packs the
   values, puts the true return address back into that slot, raises the
   continuable internal error 52 with the package, then returns the
   package's values (which the error function may have changed in place)
   to the true return address. The two stubs behave alike; they differ
   only in how break_on_exit_control reports them. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/control_asm.inc"

        RUNTIME_TEXT

#define BOE_SIZE 0x58
#define BOE_PACKAGE 0x50

        .macro BREAK_ON_EXIT_STUB name
FUNC \name
        jc 1f
        mov eax, FIX(1)
1:      lea rsp, [rsp - 8]
        jmp break_on_exit_body
ENDFUNC \name
        .endm

        BREAK_ON_EXIT_STUB break_on_exit_return_only
        BREAK_ON_EXIT_STUB break_on_exit_or_throw

FUNC break_on_exit_body
        mov r11, [rsp + 8 + FRAME_WORD4_OFFSET]
        mov [rsp], r11
        FIXED_FRAME BOE_SIZE, FRAME_MARKER_RUNTIME
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        mov [rsp + BOE_PACKAGE], r15
        call close_values_l
        mov [rsp + BOE_PACKAGE], rcx
        mov rax, [rsp + BOE_PACKAGE]
        RAISE_ERROR_1 IE_BREAK_ON_EXIT, rax, 1
        /* The package, unpacked: it becomes the thread's values vector. */
        mov r10, [rsp + BOE_PACKAGE]
        UNPACK_PACKAGE r10
        LEAVE_FIXED_FRAME BOE_SIZE
        RETURN_BY_COUNT
ENDFUNC break_on_exit_body

        .section .note.GNU-stack,"",@progbits
