/* The trap handlers the trap analysis redirects a Lisp thread to (never
   called): each builds the interrupt frame (interrupt_frame.inc), calls the
   one C++ body trap_handler_body (trap_handlers.cpp) with its number, which
   calls the Lisp world and corrects the saved state, and resumes.

   Invariants: on entry every register is as the interrupted code left it
   (rbx the thread block, r15 nil) and the trap words are set; the body
   reads them before it calls Lisp, so a nested trap may overwrite them. */
#include "kernel/threads/interrupt_frame.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        RUNTIME_ENTRY trap_handler_entry, trap_handler_body

        .macro TRAP_HANDLER name, number, marker=0x4166
FUNC \name
        INTERRUPT_FRAME_ENTER \marker
        mov rcx, FIX(\number)
        mov eax, FIX(1)
        call trap_handler_entry
        INTERRUPT_FRAME_RESUME
ENDFUNC \name
        .endm

        TRAP_HANDLER handle_saving_context, 0
        TRAP_HANDLER argerr, 1
        TRAP_HANDLER stack_ov, 2
        TRAP_HANDLER lisp_breakpoint, 3, 0x4186
        TRAP_HANDLER unbound, 4
        TRAP_HANDLER ffunbound, 5
        TRAP_HANDLER unordered, 6

        .section .note.GNU-stack,"",@progbits
