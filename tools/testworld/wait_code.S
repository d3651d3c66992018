/* Code vectors of the tests of waits under interrupts, in the Lisp
   convention. Every frame word is a valid object before the first call, so
   a collection or stack walk may find the frame at any point. */
#include "tools/testworld/tw_asm.inc"

        .text

/* tw_gate_wait: constant 0 a gate. Waits on it (thread operation 9, the
   heap released meanwhile) and polls, again while the gate is closed (a
   wake-up ends a wait early); returns fixnum 1. */
TW_FUNC tw_gate_wait
        sub rsp, 0x58
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp k, 3, 4, 5, 6, 7, 8, 9, 10
        mov [rsp + 8 * \k], r15
        .endr
1:      mov rcx, CONST(0)
        mov edx, FIX(9)
        mov r8, r15
        mov eax, FIX(3)
        call SLOT(213)
        POLL
        mov r10, CONST(0)
        test byte ptr [r10 - 0xa], 1
        jz 1b
        mov ecx, FIX(1)
        mov r14, [rsp + 0x58 + 0x10]
        lea rsp, [rsp + 0x58]
        clc
        ret
TW_END tw_gate_wait

        .section .note.GNU-stack,"",@progbits
