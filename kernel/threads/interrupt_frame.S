/* process_sig1: the handler the poll trap (byte 0x17) redirects a Lisp
   thread to, and the interrupt frame it builds.

   Entry (never called): every register as the interrupted Lisp code left it
   (rbx the thread block, r15 nil), rsp = R, the thread block's trap words
   set by the trap analysis: +0x300 frame flag, +0x308 resume address, +0x310
   skip, +0x318 resume stack pointer.
   Frame, relative to R (the interrupt frame of the trap handlers):
     link frame at R - 0xd8 = {L, 0xa6, 0, 0, 0, r14}, resume slot R - 0xe0;
     shape A (flag nil: R holds a return address, the frame is at R + 8):
       L = R + 8, R + 0x18 := binding-stack top (+0x230), put back after;
     shape B (flag not nil: the interrupted frame is at R): L = R and the
       resume address at R - 8, below that frame, as its return word. The
       collector's walk steps handler frame -> link frame -> L.
     R - 0x2e8 .. R - 0xe9  FXSAVE image
     R - 0x2f0              flags
     R - 0x2f8 .. R - 0x370 r15 r14 r13 r12 r11 r10 r9 r8 rdi rsi rbp
                            (previous +0x318) rbx rdx rcx rax
     below: the handler's frame of 12 words {link frame, 0x4166, 0, nil,
       nil, saved R + 0x18 word, 6-9 the home words of its call,
       shape (fixnum 0 A, 1 B), nil}.
   Calls process_sig (runtime entry 109), steps the resume slot over the trap byte,
   and resumes: +0x308 := the slot (word 4 of the link frame when the slot
   reads -1), every register, flags and FXSAVE state restored, rsp := +0x318,
   jump to +0x308. Clobbers nothing of the interrupted code. */
#include "kernel/threads/interrupt_frame.inc"

        RUNTIME_TEXT

FUNC process_sig1
        INTERRUPT_FRAME_ENTER 0x4166
        xor eax, eax
        call SLOT(109)
        /* The poll's skip is always its one trap byte: the trap words may
           have been rewritten by a trap inside process_sig's Lisp call. */
        mov r13, [rsp + FRAME_LINK_OFFSET]
        add qword ptr [r13 - 8], 1
        INTERRUPT_FRAME_RESUME
ENDFUNC process_sig1

        .section .note.GNU-stack,"",@progbits
