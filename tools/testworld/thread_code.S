/* Code vectors of the test world's Lisp threads, in the Lisp convention
   (see lisp_code.S for the frame shapes). Each polls its interrupt word as
   compiled code does: cmp byte [rbx + 0x268], 0 / je +1 / trap byte 0x17. */
#include "tools/testworld/tw_asm.inc"

        .text

/* tw_poll_loop: constant 0 a fixnum n, constant 1 the address of a progress
   word. Polls n times, keeping its count in r10 and its state in r12, r13
   and xmm2 across the traps; stores the count after every poll. Returns the
   fixnum n, or fixnum -1 (also stored) when a register changed behind its
   back. */
TW_FUNC tw_poll_loop
        COUNT_UP 0, 1, 1
TW_END tw_poll_loop

/* tw_native_loop: constant 0 a native function (argument, thread block) ->
   Lisp value, constant 1 its argument. Polls, calls it with the heap
   released, and again while it returns nil; returns its first other value. */
TW_FUNC tw_native_loop
        sub rsp, 0x88
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp k, 3, 4, 5, 6, 7, 8, 9
        mov [rsp + 8 * \k], r15
        .endr
1:      POLL
        mov rdi, CONST(1)
        mov rsi, rbx
        mov r10, CONST(0)
        NATIVE_CALL 0x50, r10, 1
        cmp rax, r15
        je 1b
        mov rcx, rax
        mov r14, [rsp + 0x88 + 0x10]
        lea rsp, [rsp + 0x88]
        clc
        ret
TW_END tw_native_loop

/* tw_lock_loop: constant 0 a fixnum n, constant 1 the address of a
   progress word, constant 2 a structure S, constant 3 the address of a
   shared word, constant 4 a native function (as a fixnum address). n times:
   poll; lock S (thread_operation 29, waiting); add fixnum 1 to the shared
   word with a plain load and store around a poll; unlock S (30); call the
   native function (remaining count, thread block) with the heap released;
   add fixnum 1 to the progress word (atomically: threads share it). Returns nil. */
TW_FUNC tw_lock_loop
        sub rsp, 0xa8
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp k, 3, 4, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20
        mov [rsp + 8 * \k], r15
        .endr
        mov rax, CONST(0)
        mov [rsp + 0x80], rax
1:      POLL
        mov rcx, CONST(2)
        mov edx, FIX(29)
        lea r8, [r15 - 0x7e]
        mov eax, FIX(3)
        call SLOT(213)
        mov r10, CONST(3)
        mov rax, [r10]
        POLL
        add rax, 8
        mov [r10], rax
        mov rcx, CONST(2)
        mov edx, FIX(30)
        mov r8, r15
        mov eax, FIX(3)
        call SLOT(213)
        mov rdi, [rsp + 0x80]
        mov rsi, rbx
        mov r10, CONST(4)
        sar r10, 3
        NATIVE_CALL 0x50, r10, 1
        mov r13, CONST(1)
        lock add qword ptr [r13], 8
        sub qword ptr [rsp + 0x80], 8
        jnz 1b
        mov rcx, r15
        mov r14, [rsp + 0xa8 + 0x10]
        lea rsp, [rsp + 0xa8]
        clc
        ret
TW_END tw_lock_loop

        .section .note.GNU-stack,"",@progbits
