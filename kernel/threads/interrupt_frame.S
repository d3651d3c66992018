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
   Calls process_sig (runtime entry 109), adds the skip to the resume slot,
   and resumes: +0x308 := the slot (word 4 of the link frame when the slot
   reads -1), every register, flags and FXSAVE state restored, rsp := +0x318,
   jump to +0x308. Clobbers nothing of the interrupted code. */
#include "kernel/calls/calls_asm.inc"

        RUNTIME_TEXT

#define TRAP_FLAG (THREAD_BLOCK_TRAP_CONTEXT_OFFSET + 0x18)
#define TRAP_RESUME (THREAD_BLOCK_TRAP_CONTEXT_OFFSET + 0x20)
#define TRAP_SKIP (THREAD_BLOCK_TRAP_CONTEXT_OFFSET + 0x28)
#define TRAP_SP (THREAD_BLOCK_TRAP_CONTEXT_OFFSET + 0x30)
#define REGS_BELOW_R 0x370
#define FX_BELOW_R 0x2e8
#define HANDLER_FRAME 0x60
#define HF_SAVED_R 0x20  /* nil: kept for the layout */
#define HF_SAVED_R18 0x28
#define HF_SHAPE 0x50
#define MARKER_LINK 0xa6
#define MARKER_HANDLER 0x4166

/* Copy 512 bytes from \src to \dst (registers), clobbering rcx, rsi, rdi. */
        .macro COPY512 dst, src
        mov rdi, \dst
        mov rsi, \src
        mov ecx, 64
        cld
        rep movsq
        .endm

FUNC process_sig1
        .cfi_undefined rip
        lea rsp, [rsp - FX_BELOW_R]
        pushfq
        push r15
        push r14
        push r13
        push r12
        push r11
        push r10
        push r9
        push r8
        push rdi
        push rsi
        push rbp
        push qword ptr [rbx + TRAP_SP]
        push rbx
        push rdx
        push rcx
        push rax
        lea r12, [rsp + REGS_BELOW_R]          /* R */
        /* FXSAVE into an aligned scratch below, then into the frame. */
        lea r13, [rsp - 0x210]
        and r13, -16
        mov rsp, r13
        fxsave [r13]
        lea rax, [r12 - FX_BELOW_R]
        COPY512 rax, r13
        lea rsp, [r12 - REGS_BELOW_R]
        /* The link frame, at R - 0xd8 in both shapes. */
        mov r8, [r12]
        mov r9, [r12 + 0x18]
        xor r10d, r10d
        lea r13, [r12 - 0xd8]
        lea rcx, [r12 + 8]
        mov rax, [rbx + TRAP_RESUME]
        cmp qword ptr [rbx + TRAP_FLAG], r15
        je 1f
        /* Shape B: the interrupted frame is at R; the resume address stands
           below it as its return word, as if it had called the handler. */
        mov rcx, r12
        mov [r12 - 8], rax
        mov r10d, FIX(1)
        jmp 3f
1:      mov rdx, [rbx + THREAD_BLOCK_BINDSTACK_TOP_OFFSET]
        mov [r12 + 0x18], rdx
3:      mov [r13], rcx
        mov qword ptr [r13 + 8], MARKER_LINK
        mov qword ptr [r13 + 0x10], 0
        mov qword ptr [r13 + 0x18], 0
        mov qword ptr [r13 + 0x20], 0
        mov rdx, [r12 - 0x300]
        mov [r13 + 0x28], rdx
2:      mov [r13 - 8], rax                     /* the resume slot */
        /* The handler's own frame; r13 (the link frame) survives the call in
           the frame's link word. */
        sub rsp, HANDLER_FRAME
        mov [rsp + FRAME_LINK_OFFSET], r13
        mov qword ptr [rsp + FRAME_FUNCTION_OFFSET], MARKER_HANDLER
        mov qword ptr [rsp + FRAME_WORD2_OFFSET], 0
        mov [rsp + FRAME_COUNT_OFFSET], r15
        mov [rsp + HF_SAVED_R], r15
        mov [rsp + HF_SAVED_R18], r9
        .irp k, 6, 7, 8, 9, 11
        mov [rsp + 8 * \k], r15
        .endr
        mov [rsp + HF_SHAPE], r10
        xor eax, eax
        call SLOT(109)
        mov r13, [rsp + FRAME_LINK_OFFSET]
        mov rax, [rbx + TRAP_SKIP]
        add [r13 - 8], rax
        /* Resume. */
        mov rax, [r13 - 8]
        cmp rax, -1
        jne 4f
        mov rax, [r13 + 0x20]
4:      mov [rbx + TRAP_RESUME], rax
        lea r12, [r13 + 0xd8]                  /* R */
        cmp qword ptr [rsp + HF_SHAPE], 0
        jne 5f
        mov rax, [rsp + HF_SAVED_R18]          /* shape A borrowed R + 0x18 */
        mov [r12 + 0x18], rax
5:
        lea r13, [r12 - REGS_BELOW_R - 0x210]
        and r13, -16
        mov rsp, r13
        lea rax, [r12 - FX_BELOW_R]
        COPY512 r13, rax
        fxrstor [r13]
        lea rsp, [r12 - REGS_BELOW_R]
        pop rax
        pop rcx
        pop rdx
        pop rbx
        pop qword ptr [rbx + TRAP_SP]
        pop rbp
        pop rsi
        pop rdi
        pop r8
        pop r9
        pop r10
        pop r11
        pop r12
        pop r13
        pop r14
        pop r15
        popfq
        mov rsp, [rbx + TRAP_SP]
        jmp [rbx + TRAP_RESUME]
ENDFUNC process_sig1

        .section .note.GNU-stack,"",@progbits
