/* lispexit: how the Lisp world ends the process.

   Entry: the Lisp convention; rcx = the status as a fixnum. Never returns.
   The frame is the runtime-entry adapter's, so frame walkers and stack
   scans pass over it; the native body (kernel_entry.cpp) runs with the heap
   released, so that a collection running on another thread is not held up
   by the thread that is ending the process. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/native_call.inc"

        RUNTIME_TEXT

FUNC lispexit
        FIXED_FRAME ENTRY_FRAME_SIZE, FRAME_MARKER_ENTRY_ADAPTER
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        mov [rsp + ENTRY_FRAME_VALUES_OFFSET], r15
        mov [rsp + ENTRY_FRAME_VALUES_OFFSET + 8], r15
        mov [rsp + ENTRY_FRAME_VALUES_OFFSET + 16], r15
        mov [rsp + ENTRY_FRAME_VALUES_OFFSET + 24], r15
        mov qword ptr [rsp + ENTRY_FRAME_MV_COUNT_OFFSET], FIX(-1)
        mov [rsp + ENTRY_FRAME_SYMBOL_OFFSET], rbp
        mov [rsp + ENTRY_FRAME_COUNT_OFFSET], rax
        .irp i, 0, 1, 2, 3, 4, 5, 6, 7
        mov [rsp + ENTRY_FRAME_ROOTS_OFFSET + 8 * \i], r15
        .endr
        mov rdi, rcx
        mov rsi, r15
        NATIVE_CALL ENTRY_FRAME_RECORD_OFFSET, lispexit_native@PLT, 1
        ud2
ENDFUNC lispexit

        .section .note.GNU-stack,"",@progbits
