/* Code vectors of the test world for native calls, in the Lisp convention.

   tw_relay_slot_wide (arguments...)  constant 0: a runtime-entry slot offset
       (fixnum); calls that entry with up to 56 arguments (the slot relay of
       lisp_code.S has room for nine). */
#include "tools/testworld/tw_asm.inc"

#define WIDE_FRAME 0x1f8

/* A frame of WIDE_FRAME bytes whose words from 8 on start as nil. */
        .macro WIDE_PROLOGUE
        PROLOGUE WIDE_FRAME
        lea r11, [rsp + 0x40]
        lea r10, [rsp + WIDE_FRAME]
7301:   cmp r11, r10
        jae 7302f
        mov [r11], r15
        add r11, 8
        jmp 7301b
7302:
        .endm

TW_FUNC tw_relay_slot_wide
        WIDE_PROLOGUE
        COPY_STACK_ARGUMENTS WIDE_FRAME
        mov r11, CONST(0)
        sar r11, 3
        call [r15 + r11]
        EPILOGUE WIDE_FRAME
TW_END tw_relay_slot_wide

/* tw_bench_ff_loop (n): constants 0 a runtime-entry slot offset (fixnum), 1
   a long general vector of that entry's arguments; calls the entry with
   them n times. */
#define LOOP_COUNT 0x1e8
TW_FUNC tw_bench_ff_loop
        WIDE_PROLOGUE
        mov [rsp + LOOP_COUNT], rcx
3:      cmp qword ptr [rsp + LOOP_COUNT], 0
        jle 5f
        mov r10, CONST(1)
        mov rax, [r10 - 0xa]
        mov r11, 4
4:      lea r12, [r11 * 8]
        cmp r12, rax
        jae 6f
        mov r12, [r10 - 2 + 8 * r11]
        mov [rsp + 0x30 + 8 * r11], r12
        inc r11
        jmp 4b
6:      mov rcx, [r10 - 2]
        mov rdx, [r10 + 6]
        mov r8, [r10 + 14]
        mov r9, [r10 + 22]
        mov r11, CONST(0)
        sar r11, 3
        call [r15 + r11]
        sub qword ptr [rsp + LOOP_COUNT], 8
        jmp 3b
5:      mov rcx, r15
        clc
        EPILOGUE WIDE_FRAME
TW_END tw_bench_ff_loop

        .section .note.GNU-stack,"",@progbits
