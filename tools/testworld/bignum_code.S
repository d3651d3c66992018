/* Code vectors of the test world for the generic integer entries, in the
   Lisp convention (kernel/calls/calls_asm.inc). Their running state lives in
   frame words 10 to 12, Lisp words that the collector's stack scan finds and
   updates, so a moving collection inside an entry leaves them valid; the
   entries' adapters home their register arguments in words 6 to 9.

   tw_factorial (n)      1 x 2 x ... x n by integer_multiply (slot 90)
   tw_unfactorial (x, n) x divided by n, n - 1, ..., 2 in turn by
                         integer_truncate (slot 106)
   tw_bench_entry (count, x, y)  calls the runtime entry whose slot offset
                         is constant 0 count times on x and y; returns the
                         last result */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"

        .macro TW_FUNC name
        .globl \name, \name\()_end
        .p2align 4
\name:
        .endm

        .macro TW_END name
\name\()_end:
        .endm

#define FRAME 0x78
#define ACC [rsp + 0x50]
#define I [rsp + 0x58]
#define N [rsp + 0x60]
#define Y [rsp + 0x68]
#define CONST(i) [r14 + 0x36 + 8 * (i)]

        .macro OPEN
        sub rsp, FRAME
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        .irp off, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58, 0x60, 0x68
        mov [rsp + \off], r15
        .endr
        .endm

        .macro CLOSE
        mov rcx, ACC
        mov r14, [rsp + FRAME + 8 + 8]
        lea rsp, [rsp + FRAME]
        clc
        ret
        .endm

        .text

TW_FUNC tw_factorial
        OPEN
        mov N, rcx
        mov qword ptr ACC, FIX(1)
        mov qword ptr I, FIX(2)
1:      mov rcx, I
        cmp rcx, N
        jg 2f
        mov rcx, ACC
        mov rdx, I
        mov eax, FIX(2)
        call SLOT(90)
        mov ACC, rcx
        add qword ptr I, FIX(1)
        jmp 1b
2:      CLOSE
TW_END tw_factorial

TW_FUNC tw_unfactorial
        OPEN
        mov ACC, rcx
        mov I, rdx
1:      cmp qword ptr I, FIX(2)
        jl 2f
        mov rcx, ACC
        mov rdx, I
        mov eax, FIX(2)
        call SLOT(106)
        mov ACC, rcx
        sub qword ptr I, FIX(1)
        jmp 1b
2:      CLOSE
TW_END tw_unfactorial

TW_FUNC tw_bench_entry
        OPEN
        mov N, rcx
        mov I, rdx
        mov Y, r8
1:      cmp qword ptr N, 0
        jle 2f
        mov r11, CONST(0)
        sar r11, 3
        mov rcx, I
        mov rdx, Y
        mov eax, FIX(2)
        call [r15 + r11]
        mov ACC, rcx
        sub qword ptr N, FIX(1)
        jmp 1b
2:      CLOSE
TW_END tw_bench_entry

        .section .note.GNU-stack,"",@progbits
