/* zyl_native_body_call(body, a0, a1, a2), System V: the native-callable
   frame of native_body.h around a C++ body (see there). Saves r15, r14, r13,
   r12, rbx, rbp; loads nil from globs and the thread block from the
   thread-local pointer (none: returns 0); takes the heap when the thread had
   released it and keeps it; marks the older record's reentry word with the
   link; calls body(F, block, nil, a0, a1, a2) behind the frame's record;
   clears the mark and returns the body's result. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/native_call.inc"

#define GS_LISPING 0
#define GS_BLOCKING_GC 2
#define NB_ROOTS_OFFSET 0x60
#define NB_ROOT_BYTES 0x48
/* Scanned words end at the link less 16 and the marker's raw words. */
#define NB_LISP_END_FROM_LINK (16 + 8 * ((FRAME_MARKER_NATIVE_ENTRY >> 8) & 0x7f))

        RUNTIME_TEXT

FUNC zyl_native_body_call
        push r15
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r15, 0
        push r14
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r14, 0
        push r13
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r13, 0
        push r12
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r12, 0
        push rbx
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset rbx, 0
        push rbp
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset rbp, 0
        lea r12, [rsp - 16]                         /* the link L */
        .cfi_def_cfa r12, 0x48
        mov r13, rdi
        lea r11, [r12 - NB_LISP_END_FROM_LINK - NB_ROOT_BYTES - NB_ROOTS_OFFSET]
        and r11, -16
        mov rsp, r11
        /* The three raw arguments wait in the marker's raw words. */
        mov [r12 - NB_LISP_END_FROM_LINK], rsi
        mov [r12 - NB_LISP_END_FROM_LINK + 8], rdx
        mov [r12 - NB_LISP_END_FROM_LINK + 16], rcx
        mov [rsp + FRAME_LINK_OFFSET], r12
        mov qword ptr [rsp + FRAME_FUNCTION_OFFSET], FRAME_MARKER_NATIVE_ENTRY
        mov qword ptr [rsp + FRAME_WORD2_OFFSET], 0
        mov r15, [rip + globs@GOTPCREL]
        mov r15, [r15 + GLOBS_NIL_OFFSET]
        mov rbx, CELL(GC_TLS_OFFSET)
        mov rbx, fs:[rbx]
        xor eax, eax
        test rbx, rbx
        jz 9f
        mov [rsp + FRAME_COUNT_OFFSET], r15
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        lea r11, [rsp + NB_ROOTS_OFFSET]
        lea r10, [r12 - NB_LISP_END_FROM_LINK]
1:      cmp r11, r10
        jae 2f
        mov [r11], r15
        add r11, 8
        jmp 1b
2:      mov rax, TB(GCSTATE)
        cmp rax, GS_LISPING
        je 3f
        cmp rax, GS_BLOCKING_GC
        je 3f
        call zyl_heap_take_rt_l
3:      mov rax, TB(CLINK)
        lea r11, [rax + 1]
        cmp r11, 1
        jbe 4f
        mov [rax + CCR_REENTRY_OFFSET], r12
4:      mov rdi, rsp
        mov rsi, rbx
        mov rdx, r15
        mov rcx, [r12 - NB_LISP_END_FROM_LINK]
        mov r8, [r12 - NB_LISP_END_FROM_LINK + 8]
        mov r9, [r12 - NB_LISP_END_FROM_LINK + 16]
        NATIVE_CALL 0x30, r13, 0
        mov rcx, TB(CLINK)
        lea r11, [rcx + 1]
        cmp r11, 1
        jbe 9f
        mov qword ptr [rcx + CCR_REENTRY_OFFSET], 0
9:      lea rsp, [r12 + 16]
        .cfi_def_cfa rsp, 0x38
        pop rbp
        pop rbx
        pop r12
        pop r13
        pop r14
        pop r15
        .cfi_def_cfa rsp, 8
        ret
ENDFUNC zyl_native_body_call

        .section .note.GNU-stack,"",@progbits
