/* The entries a redirected thread runs (never called).

   In Lisp code (the delivery has set the trap words as the poll trap does,
   with skip 0): urgent_interrupt and urgent_safepoint build the interrupt
   frame, call urgent_entry_body (urgent_entries.cpp) through the runtime
   entry adapter, and resume exactly where the thread stopped if it returns.

   In native code: handle_sig_from_c(_leaf) for a fault, and the urgent forms
   _from_c (heap released) and _from_c_leaf (a leaf routine), each through
   native_redirect.inc with its number for native_redirect_body: bit 0 the
   leaf form, bits 1 and up 0 fault, 1 interrupt, 2 safepoint. */
#include "kernel/threads/interrupt_frame.inc"
#include "kernel/threads/native_redirect.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        RUNTIME_ENTRY urgent_entry, urgent_entry_body

        .macro URGENT_IN_LISP name, number
FUNC \name
        INTERRUPT_FRAME_ENTER 0x4166
        mov rcx, FIX(\number)
        mov eax, FIX(1)
        call urgent_entry
        INTERRUPT_FRAME_RESUME
ENDFUNC \name
        .endm

        URGENT_IN_LISP urgent_interrupt, 1
        URGENT_IN_LISP urgent_safepoint, 2

        .text

        NATIVE_REDIRECT handle_sig_from_c, 0
        NATIVE_REDIRECT handle_sig_from_c_leaf, 1
        NATIVE_REDIRECT urgent_interrupt_from_c, 2
        NATIVE_REDIRECT urgent_interrupt_from_c_leaf, 3
        NATIVE_REDIRECT urgent_safepoint_from_c, 4
        NATIVE_REDIRECT urgent_safepoint_from_c_leaf, 5

        .section .note.GNU-stack,"",@progbits
