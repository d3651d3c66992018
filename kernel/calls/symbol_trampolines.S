/* The symbol trampolines: the per-thread code every call by symbol runs.

   Four bodies, one per tramp_kind: 0 plain, 1 saving the register
   arguments, 2 counting calls, 3 both. Each is preceded by its two-argument
   routine (mov al, 0x10) and, before that, 24 bytes of int3, so that the 90
   bytes from 26 before a body to 64 after it can be copied below and into a
   thread block. A thread runs the copy at block + 0 (call rbx, count byte in
   al); the entry words at block - 0x40, - 0x38, - 0x30 point at body + 8,
   body + 4 and body - 2 here in the kernel.

   Body, from its start (every instruction position independent):
     +0   and rax, 0x7f                keep the count byte
     +4   mov r14, [rbp - 3]           the symbol's function
     +8   cmp rsp, [rbx + 0x98]        against stack_limit
     +15  mov [rsp + 0x20], rax        count into the caller's word 3
     +20  ja +1 ; .byte 0x1e           stack overflow trap at or below the limit
     save kinds: rcx, rdx, r8, r9 into the caller's words 6-9, word 3 negated
     jmp [r14 - 0xa] (the function's entry), or jmp [r15 + 0x7f] (count_call)

   Each routine here starts a 64-byte line, so that a call through an entry
   word fetches its routine from one line (at a 32-byte boundary plus 24,
   the plain routine ran across two lines and its third instruction across
   the boundary). The copies in thread blocks start where the block does.

   set_tramp_reg, sync_tramp_reg and set_tramp_from_tls run on the thread
   whose block they change. */
#include "kernel/calls/calls_asm.inc"

        RUNTIME_TEXT

        .macro TRAMP_BODY routine, body, save, count
        .p2align 6, 0xcc
        .fill 64 - 24, 1, 0xcc
        .fill 24, 1, 0xcc
        .globl \routine
        .type \routine, @function
\routine:
        mov al, 0x10
        .globl \body
        .type \body, @function
\body:
        and rax, 0x7f
        mov r14, [rbp + SYMBOL_FUNCTION_DISP]
        cmp rsp, [rbx + THREAD_BLOCK_STACK_LIMIT_OFFSET]
        mov [rsp + AT_ENTRY_CALLER_COUNT], rax
        ja 1f
        .byte 0x1e
1:
        .if \save
        mov [rsp + AT_ENTRY_CALLER_HOME], rcx
        mov [rsp + AT_ENTRY_CALLER_HOME + 8], rdx
        mov [rsp + AT_ENTRY_CALLER_HOME + 16], r8
        mov [rsp + AT_ENTRY_CALLER_HOME + 24], r9
        neg qword ptr [rsp + AT_ENTRY_CALLER_COUNT]
        .endif
        .if \count
        jmp [r15 + RUNTIME_ENTRY_SLOT_OFFSET(15)]
        .else
        jmp [r14 + FUNCTION_ENTRY_DISP]
        .endif
2:
        .fill 64 - (2b - \body), 1, 0xcc
        .size \routine, . - \routine
        .size \body, . - \body
        .endm

        TRAMP_BODY symbol_tramp_tls, sym_tramp_tls, 0, 0
        TRAMP_BODY symbol_save_tramp_tls, sym_save_tramp_tls, 1, 0
        TRAMP_BODY symbol_count_tramp_tls, sym_count_tramp_tls, 0, 1
        TRAMP_BODY symbol_count_save_tramp_tls, sym_count_save_tramp_tls, 1, 1
        .p2align 5
        .fill 32, 1, 0xcc

        .section .data.rel.ro,"aw"
        .p2align 3
tramp_bodies:
        .quad sym_tramp_tls, sym_save_tramp_tls, sym_count_tramp_tls, sym_count_save_tramp_tls
        RUNTIME_TEXT

/* set_tramp_reg: rcx the kind (fixnum 0-3). Copies the kind's body to
   block + 0 and points the three entry words at it. A kind outside 0-3
   changes nothing. Returns the kind in rcx. Clobbers rax, rdx, r10, r11. */
FUNC set_tramp_reg
        mov rax, rcx
        test al, 7
        jnz 9f
        cmp rcx, FIX(3)
        ja 9f
        lea r11, [rip + tramp_bodies]
        mov r11, [r11 + rcx]
        xor eax, eax
1:      mov rdx, [r11 + rax]
        mov [rbx + rax], rdx
        add eax, 8
        cmp eax, 64
        jb 1b
        lea rax, [r11 + 8]
        mov [rbx + THREAD_BLOCK_ENTRY_FUNCTION_OFFSET], rax
        lea rax, [r11 + 4]
        mov [rbx + THREAD_BLOCK_ENTRY_SYMBOL_OFFSET], rax
        lea rax, [r11 - 2]
        mov [rbx + THREAD_BLOCK_ENTRY_TWO_ARGS_OFFSET], rax
9:      clc
        ret
ENDFUNC set_tramp_reg

/* sync_tramp_reg: applies tramp_kind (cell nil - 0x601) to this thread. */
FUNC sync_tramp_reg
        mov rcx, CELL(GC_TRAMP_KIND)
        jmp set_tramp_reg_l
ENDFUNC sync_tramp_reg

/* set_tramp_from_tls: rbx := the current thread block, 0 for none. No frame;
   changes only rbx. */
FUNC set_tramp_from_tls
        mov rbx, CELL(GC_TLS_OFFSET)
        mov rbx, fs:[rbx]
        ret
ENDFUNC set_tramp_from_tls

        .section .note.GNU-stack,"",@progbits
