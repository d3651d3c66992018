/* Code vectors of the trap tests, in the Lisp convention. The tw_trap_*
   vectors are copied into the heap by the tests (their code then lies in
   Lisp code for the trap analysis), so they hold no reference outside
   themselves; tw_trap_recorder stays where it is. */
#include "tools/testworld/tw_asm.inc"

        .data
        .globl tw_trap_log
        .p2align 3
/* Calls of tw_trap_recorder, then its rcx, rdx, r8, r9 and rax. */
tw_trap_log:
        .fill 6, 8, 0

        .text

/* tw_trap_recorder (a, b, c, d): records the call in tw_trap_log; throws a
   to the tag in constant 0 when constant 1 is nil, else returns constant 1. */
TW_FUNC tw_trap_recorder
        PROLOGUE 0x58
        lea r11, [rip + tw_trap_log]
        inc qword ptr [r11]
        mov [r11 + 8], rcx
        mov [r11 + 16], rdx
        mov [r11 + 24], r8
        mov [r11 + 32], r9
        mov [r11 + 40], rax
        mov r10, CONST(1)
        cmp r10, r15
        je 1f
        mov rcx, r10
        clc
        EPILOGUE 0x58
1:      mov rbp, CONST(0)
        mov eax, FIX(1)
        call SLOT(16)
        ud2
TW_END tw_trap_recorder

/* Non-continuable traps (the error function throws): rax := a, rbp :=
   constant 0, r10 := a, then the trap. */
        .macro TRAP_AFTER name, bytes:vararg
TW_FUNC \name
        PROLOGUE 0x58
        mov rax, rcx
        mov r10, rcx
        mov rbp, CONST(0)
        .byte \bytes
        mov rcx, r15
        clc
        EPILOGUE 0x58
TW_END \name
        .endm

        TRAP_AFTER tw_trap_06, 0x06
        TRAP_AFTER tw_trap_07, 0x07
        TRAP_AFTER tw_trap_list_cdr, 0x37, 0x49, 0x8b, 0x42, 0xf8   /* mov rax, [r10 - 8] */
        TRAP_AFTER tw_trap_symbol_m10, 0x27, 0x8b, 0x41, 0xf0       /* mov eax, [rcx - 0x10] */
        TRAP_AFTER tw_trap_unknown, 0xd6
        TRAP_AFTER tw_trap_int, 0xcd, 0x41

/* tw_trap_unbound (symbol): r10 compared with the unbound marker, then
   trap 0x16; returns r10 (the error function's value after the trap), or
   fixnum -1 when r12 or xmm2 changed across the trap. */
TW_FUNC tw_trap_unbound
        PROLOGUE 0x58
        mov r12, 0x0fedcba987654321
        mov rax, 0x123456789abcdef0
        movq xmm2, rax
        mov rax, rcx
        mov r10, [r15 - 0x41]
        .byte 0x4d, 0x3b, 0x57, 0xbf      /* cmp r10, [r15 - 0x41] */
        .byte 0x75, 0x01, 0x16            /* jne +1; trap */
        mov rcx, r10
        mov r11, 0x0fedcba987654321
        cmp r12, r11
        jne 8f
        movq rax, xmm2
        mov r11, 0x123456789abcdef0
        cmp rax, r11
        je 9f
8:      mov rcx, FIX(-1)
9:      clc
        EPILOGUE 0x58
TW_END tw_trap_unbound

/* tw_trap_ffunbound (symbol): r11 compared with the undefined-function
   marker, then trap 0x1f; returns r11 and rax. */
TW_FUNC tw_trap_ffunbound
        PROLOGUE 0x58
        mov rax, rcx
        mov r11, [r15 - 0x31]
        .byte 0x4d, 0x3b, 0x5f, 0xcf      /* cmp r11, [r15 - 0x31] */
        .byte 0x75, 0x01, 0x1f
        mov rcx, r11
        mov rdx, rax
        mov eax, FIX(2)
        stc
        EPILOGUE 0x58
TW_END tw_trap_ffunbound

/* Unordered compares: constant 0 the address of two float patterns; the
   ordered compare, a two-byte jump that goes nowhere and trap 0x2f; returns
   CF, PF and ZF after the trap as a fixnum. */
        .macro UNORDERED name, load, bytes:vararg
TW_FUNC \name
        PROLOGUE 0x58
        mov r11, CONST(0)
        \load
        .byte \bytes
        .byte 0x7a, 0x00, 0x2f
        pushfq
        pop rcx
        and ecx, 0x45
        shl rcx, 3
        clc
        EPILOGUE 0x58
TW_END \name
        .endm

        UNORDERED tw_trap_unordered_double, "movq xmm11, [r11]; movq xmm1, [r11 + 8]", 0x66, 0x44, 0x0f, 0x2f, 0xd9
        UNORDERED tw_trap_unordered_single, "movd xmm2, [r11]; movd xmm5, [r11 + 8]", 0x90, 0x40, 0x0f, 0x2f, 0xd5

/* tw_trap_overflow_call (a): raises the stack limit above every stack and
   calls the symbol in constant 0 with a through the thread's trampoline. */
TW_FUNC tw_trap_overflow_call
        PROLOGUE 0x58
        mov r11, 0x7fffffffffffffff
        mov [rbx + THREAD_BLOCK_STACK_LIMIT_OFFSET], r11
        mov rbp, CONST(0)
        mov eax, FIX(1)
        call rbx
        EPILOGUE 0x58
TW_END tw_trap_overflow_call

/* tw_trap_unbound_loop (n): n unbound traps in a row, each answered by the
   internal-error function; returns the last value. */
TW_FUNC tw_trap_unbound_loop
        PROLOGUE 0x58
        mov r12, rcx
        sar r12, 3
        mov rax, r15
1:      mov r10, [r15 - 0x41]
        .byte 0x4d, 0x3b, 0x57, 0xbf      /* cmp r10, [r15 - 0x41] */
        .byte 0x75, 0x01, 0x16
        dec r12
        jnz 1b
        mov rcx, r10
        clc
        EPILOGUE 0x58
TW_END tw_trap_unbound_loop

/* tw_trap_breakpoint: a frame whose store of r14 into word 1 has its first
   byte replaced by the breakpoint byte 0x3f; returns word 1. */
TW_FUNC tw_trap_breakpoint
        sub rsp, 0x58
        mov qword ptr [rsp + 8], 0
        .byte 0x3f, 0x89, 0x74, 0x24, 0x08    /* mov [rsp + 8], r14 */
        mov rcx, [rsp + 8]
        add rsp, 0x58
        clc
        ret
TW_END tw_trap_breakpoint

/* tw_trap_store (value): stores it at the address in constant 0 plus 8. */
TW_FUNC tw_trap_store
        PROLOGUE 0x58
        mov r11, CONST(0)
        mov [r11 + 8], rcx
        clc
        EPILOGUE 0x58
TW_END tw_trap_store

/* tw_redzone_load (address): System V. Keeps two words in its red zone,
   loads the word at address (which may fault) and returns it, or -1 when
   the red zone changed meanwhile. */
        .globl tw_redzone_load
        .type tw_redzone_load, @function
tw_redzone_load:
        mov qword ptr [rsp - 8], 0x1111
        mov qword ptr [rsp - 120], 0x2222
        mov rax, [rdi]
        cmp qword ptr [rsp - 8], 0x1111
        jne 1f
        cmp qword ptr [rsp - 120], 0x2222
        jne 1f
        ret
1:      mov rax, -1
        ret
        .size tw_redzone_load, . - tw_redzone_load

        .section .note.GNU-stack,"",@progbits
