/* A call chain without a catch, for control_bench: the calls of the
   catch-and-throw loops, ending in a return instead of a throw, so that the
   cost of the calls alone can be set beside them. Each function keeps the
   frame words compiled code keeps: word 1 the function, word 2 0, words 3
   and 4 nil.
   tw_bench_calls (n): n times (f arg tag): constants 0 the tag, 1 f's
     symbol, 2 arg; called through the thread's trampoline.
   tw_bench_returner (tag): returns 1. */
#include "tools/testworld/tw_asm.inc"

/* The 0x58-byte frame of both, and its return (r14 the caller's again). */
        .macro ENTER
        sub rsp, 0x58
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        mov [rsp + 0x18], r15
        mov [rsp + 0x20], r15
        .endm

        .macro LEAVE
        mov r14, [rsp + 0x58 + 8 + 8]
        lea rsp, [rsp + 0x58]
        ret
        .endm

        .text

TW_FUNC tw_bench_calls
        ENTER
        mov [rsp + 0x50], rcx
        test rcx, rcx
        jz 2f
1:      mov rcx, CONST(2)
        mov rdx, CONST(0)
        mov rbp, CONST(1)
        mov [rsp + FRAME_COUNT_OFFSET], r15
        call [rbx + THREAD_BLOCK_ENTRY_TWO_ARGS_OFFSET]
        mov r14, [rsp + 8]
        sub qword ptr [rsp + 0x50], 8
        jnz 1b
2:      mov rcx, r15
        clc
        LEAVE
TW_END tw_bench_calls

TW_FUNC tw_bench_returner
        ENTER
        mov ecx, FIX(1)
        clc
        LEAVE
TW_END tw_bench_returner

        .section .note.GNU-stack,"",@progbits
