/* Code vectors the profiler samples, in the Lisp convention (see
   lisp_code.S). They run from their code vectors' copies in the heap, as
   compiled code does, so they use no rip-relative operand and no call by
   symbol: every address comes from a constant.

   tw_prof_outer (constant 0 a fixnum n, constant 1 a function, constant 2
   a value for word 5): calls the function n times with no argument, word 5
   of its frame holding constant 2; returns n.
   tw_prof_inner (constant 0 a fixnum k, constant 1 0 or the address of a
   hold word): k steps of a xorshift, keeping the caller's word 5 in its own
   word 5, then spins at tw_prof_inner_hold while the hold word is not 0;
   returns nil. Leaves r12 and r13 alone.
   tw_prof_marker (constant 1 the address of a hold word): a runtime-style
   frame with the marker 6 in word 1 and its caller in word 0, r14 the
   marker while it spins at tw_prof_marker_hold. */
#include "tools/testworld/tw_asm.inc"

        .text

TW_FUNC tw_prof_outer
        PROLOGUE 0x78
        mov r12, CONST(0)
        xor r13d, r13d
1:      mov r10, CONST(2)
        mov [rsp + 0x28], r10
        mov r10, CONST(1)
        mov r14, r10
        xor eax, eax
        call [r14 + FUNCTION_ENTRY_DISP]
        .globl tw_prof_outer_return
tw_prof_outer_return:
        add r13, 8
        cmp r13, r12
        jb 1b
        mov rcx, r12
        clc
        EPILOGUE 0x78
TW_END tw_prof_outer

TW_FUNC tw_prof_inner
        PROLOGUE 0x78
        mov r10, [rsp + 0x78 + 8 + 0x28]
        mov [rsp + 0x28], r10
        mov r10, CONST(0)
        mov rax, 0x2545f4914f6cdd1d
1:      mov r11, rax
        shl r11, 13
        xor rax, r11
        mov r11, rax
        shr r11, 7
        xor rax, r11
        mov r11, rax
        shl r11, 17
        xor rax, r11
        sub r10, 8
        jg 1b
        mov r11, CONST(1)
        test r11, r11
        jz 3f
        .globl tw_prof_inner_hold
tw_prof_inner_hold:
        cmp qword ptr [r11], 0
        jne tw_prof_inner_hold
3:      mov rcx, r15
        clc
        mov r14, [rsp + 0x78 + 8 + 8]
        lea rsp, [rsp + 0x78]
        .globl tw_prof_inner_ret
tw_prof_inner_ret:
        ret
TW_END tw_prof_inner

TW_FUNC tw_prof_marker
        mov r11, CONST(1)
        sub rsp, 0x18
        mov qword ptr [rsp + 8], FRAME_MARKER_RUNTIME
        lea r10, [rsp + 0x20]
        mov [rsp], r10
        mov r10, [rsp + 0x20 + 8]
        mov r14, FRAME_MARKER_RUNTIME
        .globl tw_prof_marker_hold
tw_prof_marker_hold:
        cmp qword ptr [r11], 0
        jne tw_prof_marker_hold
        mov rcx, r15
        clc
        mov r14, r10
        lea rsp, [rsp + 0x18]
        ret
TW_END tw_prof_marker

        .section .note.GNU-stack,"",@progbits
