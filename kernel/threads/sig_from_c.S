/* handle_sig_from_c, handle_sig_from_c_leaf: where the trap analysis sends
   a fault of native code on a Lisp thread. Never called: entered with every
   register as the native code left it, rsp already moved below its 128-byte
   red zone and aligned (the analysis does it), the interrupted rip and rsp
   in the trap words (+0x308, +0x318) and the signal class as a fixnum in
   the kind word (+0x2e8).

   Saves the flags, the fifteen general registers and the FXSAVE state on
   that stack, calls sig_from_c_body (sig_from_c.cpp; System V) with the
   thread block and the leaf flag, which reaches Lisp through the native-
   callable entry and calls the synchronous-signal function. When that
   returns, everything is put back and the native code resumes exactly where
   it faulted: the resume address goes into the word just below the red
   zone, rsp onto it, and `ret 128` pops it and steps back over the zone. */
#include "kernel/calls/calls_asm.inc"

        .text

        .macro SIG_FROM_C name, leaf
FUNC \name
        .cfi_undefined rip
        sub rsp, 8                      /* the slot for the final rsp */
        pushfq
        push rax
        push rcx
        push rdx
        push rbx
        push rbp
        push rsi
        push rdi
        push r8
        push r9
        push r10
        push r11
        push r12
        push r13
        push r14
        push r15
        sub rsp, 520
        fxsave [rsp]
        call get_tls_thread
        mov rbx, rax
        mov rdi, rax
        mov esi, \leaf
        call sig_from_c_body
        /* The resume address below the red zone; the final rsp onto it. */
        mov rax, [rbx + THREAD_BLOCK_TRAP_SP_OFFSET]
        lea rcx, [rax - 136]
        mov rdx, [rbx + THREAD_BLOCK_TRAP_RESUME_OFFSET]
        mov [rcx], rdx
        mov [rsp + 520 + 16 * 8], rcx
        fxrstor [rsp]
        add rsp, 520
        pop r15
        pop r14
        pop r13
        pop r12
        pop r11
        pop r10
        pop r9
        pop r8
        pop rdi
        pop rsi
        pop rbp
        pop rbx
        pop rdx
        pop rcx
        pop rax
        popfq
        pop rsp
        ret 128
ENDFUNC \name
        .endm

        SIG_FROM_C handle_sig_from_c, 0
        SIG_FROM_C handle_sig_from_c_leaf, 1

        .section .note.GNU-stack,"",@progbits
