/* Code vectors of the test world for values, bindings and throws, in the
   Lisp convention (kernel/calls/calls_asm.inc). Position independent: a
   throw resumes them in their code vector's copy in the heap. Constant i of
   the running function is at r14 + 0x36 + 8i.

   tw_catch_k (argument)          a catch frame (words 10-18 of its frame)
       around a call; returns what arrives, by return or by throw.
   tw_throw_list (list)           throws its elements to the tag in constant 0.
   tw_bind_call_k (argument)      a binding (stack locative in words 12-16)
       around a call; returns its values.
   tw_values_relay (arguments...)  constants: 0 a runtime-entry slot offset
       (fixnum), 1 an rbp value: calls values with the arguments, then the
       entry with those values.
   tw_list_length (list)          the number of conses.
   Each of the others says what it does where it is defined. */
#include "tools/testworld/tw_asm.inc"
#include "catch_frame_offsets.h"


/* Frame of \size (8 mod 16): word 1 the function, word 2 0, every other
   word below the caller's base less 16 nil. The base is 16-byte aligned, so
   the words go in pairs (word 2 with word 3, then from word 4 on). */
        .macro NIL_FRAME size
        sub rsp, \size
        mov [rsp + 8], r14
        movq xmm0, r15
        pshufd xmm1, xmm0, 0x4e
        punpcklqdq xmm0, xmm0
        movdqa [rsp + 0x10], xmm1
        off = 0x20
        .rept (\size - 8 - 0x20) / 16
        movdqa [rsp + off], xmm0
        off = off + 16
        .endr
        .endm

        .macro LEAVE size
        mov r14, [rsp + \size + 8 + 8]
        lea rsp, [rsp + \size]
        ret
        .endm

        .text

#define CT_SIZE 0xa8
#define CT_CATCH 0x50
#define BC_SIZE 0x98
/* The catch frame at words 10-18 of a CT_SIZE frame: tag \tag, mode
   \mode (registers or operands), resuming at \resume. */
        .macro MAKE_CATCH tag, mode, resume, start, at=CT_CATCH
        mov rax, TB(CATCH_CHAIN)
        mov [rsp + \at + CATCH_NEXT_OFFSET], rax
        mov qword ptr [rsp + \at + CATCH_RESUME_OFFSET], (\resume - \start) << 3
        mov [rsp + \at + CATCH_RBP_OFFSET], r15
        mov rax, TB(BINDSTACK_TOP)
        mov [rsp + \at + CATCH_DEPTH_OFFSET], rax
        mov [rsp + \at + CATCH_SP_OFFSET], rsp
        mov rax, TB(CLINK)
        mov [rsp + \at + CATCH_CLINK_OFFSET], rax
        mov rax, \tag
        mov [rsp + \at + CATCH_TAG_OFFSET], rax
        mov rax, \mode
        mov [rsp + \at + CATCH_MODE_OFFSET], rax
        lea rax, [rsp + \at]
        mov TB(CATCH_CHAIN), rax
        .endm

/* tw_catch_k (argument): constants 0 the tag, 1 the mode, 2 a function
   called with the argument. */
TW_FUNC tw_catch_k
        NIL_FRAME CT_SIZE
        MAKE_CATCH CONST(0), CONST(1), 9f, tw_catch_k
        mov r14, CONST(2)
        mov rbp, r15
        mov eax, FIX(1)
        call SLOT(SLOT_FUNCALL_CHECK)
9:      mov r10, [rsp + CT_CATCH + CATCH_NEXT_OFFSET]
        mov TB(CATCH_CHAIN), r10
        LEAVE CT_SIZE
TW_END tw_catch_k

/* tw_cleanup (argument): a cleanup frame (tag: the unwind marker, mode t:
   the package arrives whole) around
   a call of the function in constant 0 with the argument. A throw arriving
   logs its tag, value and the binding depth into the log at constant 1
   (tw_cleanup_log: count, then three words an arrival; 0: no log) and
   goes on with closed_throw. */
TW_FUNC tw_cleanup
        NIL_FRAME CT_SIZE
        lea r12, [r15 - GC_T_SYMBOL_REF]
        MAKE_CATCH CELL(GC_UNWIND_MARKER_TAG), r12, 8f, tw_cleanup
        mov r14, CONST(0)
        mov rbp, r15
        mov eax, FIX(1)
        call SLOT(SLOT_FUNCALL_CHECK)
        mov r10, [rsp + CT_CATCH + CATCH_NEXT_OFFSET]
        mov TB(CATCH_CHAIN), r10
        LEAVE CT_SIZE
8:      mov r10, [rsp + CT_CATCH + CATCH_NEXT_OFFSET]
        mov TB(CATCH_CHAIN), r10
        mov r11, CONST(1)
        test r11, r11
        jz 7f
        mov rax, [r11]
        inc qword ptr [r11]
        lea rax, [rax + 2 * rax]
        lea r11, [r11 + 8 + 8 * rax]
        mov rax, [rsp + CT_CATCH + CATCH_TAG_OFFSET]
        mov [r11], rax
        mov rax, [rsp + CT_CATCH + CATCH_VALUE_OFFSET]
        mov [r11 + 8], rax
        mov rax, TB(BINDSTACK_TOP)
        mov [r11 + 16], rax
7:      mov rbp, [rsp + CT_CATCH + CATCH_TAG_OFFSET]
        mov rcx, [rsp + CT_CATCH + CATCH_VALUE_OFFSET]
        mov eax, FIX(1)
        call SLOT(135)
        ud2
TW_END tw_cleanup

/* tw_bind_call_k (argument): binds the symbol in constant 0 to constant 1
   around a call of the function in constant 2 with the argument. */
TW_FUNC tw_bind_call_k
        NIL_FRAME BC_SIZE
        mov [rsp + 0x58], rcx
        mov rdx, CONST(0)
        mov rcx, CONST(1)
        lea rbp, [rsp + 0x60 + 0x10 + 0xb]
        mov eax, FIX(2)
        call SLOT(7)
        mov r14, [rsp + 8]
        mov r14, CONST(2)
        mov rcx, [rsp + 0x58]
        mov rbp, r15
        mov eax, FIX(1)
        call SLOT(SLOT_FUNCALL_CHECK)
        jc 1f
        mov eax, FIX(1)
1:      call SLOT(4)
        LEAVE BC_SIZE
TW_END tw_bind_call_k

TW_FUNC tw_throw_list
        NIL_FRAME 0x58
        mov eax, FIX(1)
        call SLOT(50)
        jc 1f
        mov eax, FIX(1)
1:      mov rbp, CONST(0)
        call SLOT(16)
        ud2
TW_END tw_throw_list

/* tw_throw_const (value): throws one value to the tag in constant 0; as
   the internal-error function it throws its first argument (the code). */
TW_FUNC tw_throw_const
        NIL_FRAME 0x58
        mov rbp, CONST(0)
        mov eax, FIX(1)
        call SLOT(16)
        ud2
TW_END tw_throw_const

/* tw_throw_over_c (value): throw_over_c_by_returning with the value, the
   package in constant 1 and the tag in constant 0. */
TW_FUNC tw_throw_over_c
        NIL_FRAME 0x58
        mov rdx, CONST(1)
        mov r8, CONST(0)
        mov eax, FIX(3)
        call SLOT(201)
        LEAVE 0x58
TW_END tw_throw_over_c

/* tw_break_on_exit (list): plants break-on-exit on its own frame, then
   returns the list's elements as values. */
TW_FUNC tw_break_on_exit
        NIL_FRAME 0x68
        mov [rsp + 0x50], rcx
        mov rcx, FIX(0)
        mov rdx, r15
        mov r8, rsp
        mov r9, r15
        mov eax, FIX(4)
        call SLOT(177)
        mov rcx, [rsp + 0x50]
        mov eax, FIX(1)
        call SLOT(50)
        mov [rsp + 0x50], r15
        mov r14, [rsp + 0x68 + 8 + 8]
        lea rsp, [rsp + 0x68]
        ret
TW_END tw_break_on_exit

/* tw_frame_return_host (): calls the function in constant 0 with its own
   frame base; returns fixnum -99 if that call ever returns. */
TW_FUNC tw_frame_return_host
        NIL_FRAME 0x58
        mov r14, CONST(0)
        mov rcx, rsp
        mov rbp, r15
        mov eax, FIX(1)
        call SLOT(SLOT_FUNCALL_CHECK)
        mov rcx, FIX(-99)
        clc
        LEAVE 0x58
TW_END tw_frame_return_host

/* tw_special_throw (frame): stores the frame into the car of the list in
   constant 0 and special-throws that list (one value) with the tag in
   constant 1. */
TW_FUNC tw_special_throw
        NIL_FRAME 0x58
        mov r11, CONST(0)
        mov [r11 - 0x11], rcx
        mov rcx, r11
        mov rbp, CONST(1)
        mov eax, FIX(1)
        call SLOT(136)
        ud2
TW_END tw_special_throw

/* tw_call_k (-): calls the function in constant 0 with the constants from
   2 on as arguments, as many as the fixnum in constant 1 says (0 to 4). */
TW_FUNC tw_call_k
        NIL_FRAME 0x58
        mov rcx, CONST(2)
        mov rdx, CONST(3)
        mov r8, CONST(4)
        mov r9, CONST(5)
        mov rax, CONST(1)
        mov r14, CONST(0)
        mov rbp, r15
        call SLOT(SLOT_FUNCALL_CHECK)
        LEAVE 0x58
TW_END tw_call_k

/* tw_args_list (arguments...): the list of its arguments (lisp_list). */
TW_FUNC tw_args_list
        jmp SLOT(1)
TW_END tw_args_list

#define VR_SIZE 0x1f8
TW_FUNC tw_values_relay
        NIL_FRAME VR_SIZE
        mov r10, rax
        shr r10, 3
        mov r11, 4
1:      cmp r11, r10
        jae 2f
        mov r12, [rsp + VR_SIZE + 8 + 0x50 - 32 + 8 * r11]
        mov [rsp + 0x50 - 32 + 8 * r11], r12
        inc r11
        jmp 1b
2:      call SLOT(29)
        jc 3f
        mov eax, FIX(1)
3:      mov r14, [rsp + 8]
        mov rbp, CONST(1)
        mov r11, CONST(0)
        sar r11, 3
        call [r15 + r11]
        LEAVE VR_SIZE
TW_END tw_values_relay

TW_FUNC tw_list_length
        xor eax, eax
1:      mov r11d, ecx
        and r11d, 0xf
        cmp r11d, 1
        jne 2f
        add rax, 8
        mov rcx, [rcx - 9]
        jmp 1b
2:      mov rcx, rax
        clc
        ret
TW_END tw_list_length

/* Benchmark loops: the loops of control_bench.lisp, with direct calls of
   the function objects in the constants (as compiled code calls a known
   function) and the same arguments and results.
   Their calls are compiled code's: word 3 nil before each call, a Lisp
   function called by its symbol through the thread's trampoline.
   tw_bench_catch (n): n times (catch tag (f arg tag)): constants 0 the tag,
     1 f's symbol, 2 arg.
   tw_bench_chain (k tag): (if (zerop k) (thrower tag) (progn (chain (1- k)
     tag) nil)): constants 0 chain's symbol, 1 the thrower's.
   tw_bench_thrower (tag): (throw tag 1).
   tw_bench_cleanup (n): n times (catch tag (unwind-protect (thrower tag)
     (incf k))), then k: constants 0 the tag, 1 the thrower's symbol.
   tw_bench_bind (n): n times binds the symbol in constant 0 to 1, reads it
     into a sum and unbinds; returns the sum. tw_bench_bind_qsymeval: the
     same, reading through qsymeval.
   tw_bench_six (n): n times takes the six values of the function of the
     symbol in constant 0 and adds them to a sum; returns the sum.
   tw_six: returns the values 1 to 6. */
/* The prologue of a compiled function that keeps nothing in its frame:
   word 1 the function, words 2 to 4 the words read raw (0), as the
   outgoing count (nil before each call) and as a return address (nil).
   Words 5 and up keep what the stack held: no code reads them, and the
   stack scan verifies each before taking it for a reference. The loops
   whose frames hold a catch frame or counters fill them (NIL_FRAME). */
        .macro LISP_FRAME size
        sub rsp, \size
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        mov [rsp + 0x18], r15
        mov [rsp + 0x20], r15
        .endm

/* The count lies above the catch frame: a saving trampoline stores the
   register arguments of each call into words 6 to 9. */
#define CT_COUNT 0x98
TW_FUNC tw_bench_catch
        NIL_FRAME CT_SIZE
        mov [rsp + CT_COUNT], rcx
        test rcx, rcx
        jz 2f
1:      MAKE_CATCH CONST(0), r15, 3f, tw_bench_catch
        mov rcx, CONST(2)
        mov rdx, CONST(0)
        mov rbp, CONST(1)
        mov [rsp + FRAME_COUNT_OFFSET], r15
        call [rbx + THREAD_BLOCK_ENTRY_TWO_ARGS_OFFSET]
3:      mov r14, [rsp + 8]
        mov r10, [rsp + CT_CATCH + CATCH_NEXT_OFFSET]
        mov TB(CATCH_CHAIN), r10
        sub qword ptr [rsp + CT_COUNT], 8
        jnz 1b
2:      mov rcx, r15
        clc
        LEAVE CT_SIZE
TW_END tw_bench_catch

/* Word 3 is still nil from the prologue at each one call they make. */
TW_FUNC tw_bench_chain
        LISP_FRAME 0x58
        test rcx, rcx
        jz 1f
        sub rcx, 8
        mov rbp, CONST(0)
        call [rbx + THREAD_BLOCK_ENTRY_TWO_ARGS_OFFSET]
        mov rcx, r15
        clc
        LEAVE 0x58
1:      mov rcx, rdx
        mov rbp, CONST(1)
        mov eax, FIX(1)
        call rbx
        LEAVE 0x58
TW_END tw_bench_chain

TW_FUNC tw_bench_thrower
        LISP_FRAME 0x58
        mov rbp, rcx
        mov ecx, FIX(1)
        mov eax, FIX(1)
        call SLOT(16)
        ud2
TW_END tw_bench_thrower

/* Two catch frames in one frame: the catch and, inside it, the cleanup
   frame (mode t: the package arrives whole); the count, then k, above. */
#define CL_SIZE 0xf8
#define CL_OUTER 0x50
#define CL_INNER 0xa0
#define CL_COUNT 0xe8
#define CL_K 0xf0
TW_FUNC tw_bench_cleanup
        NIL_FRAME CL_SIZE
        mov [rsp + CL_COUNT], rcx
        mov qword ptr [rsp + CL_K], 0
        test rcx, rcx
        jz 2f
1:      MAKE_CATCH CONST(0), r15, 3f, tw_bench_cleanup, CL_OUTER
        lea r12, [r15 - GC_T_SYMBOL_REF]
        MAKE_CATCH CELL(GC_UNWIND_MARKER_TAG), r12, 4f, tw_bench_cleanup, CL_INNER
        mov rcx, CONST(0)
        mov rbp, CONST(1)
        mov eax, FIX(1)
        mov [rsp + FRAME_COUNT_OFFSET], r15
        call rbx
        /* A normal return: the cleanup, then out of the catch. */
        add qword ptr [rsp + CL_K], 8
        jmp 3f
4:      /* The cleanup of a throw: off the chain, k + 1, then on with it. */
        mov r10, [rsp + CL_INNER + CATCH_NEXT_OFFSET]
        mov TB(CATCH_CHAIN), r10
        add qword ptr [rsp + CL_K], 8
        mov rbp, [rsp + CL_INNER + CATCH_TAG_OFFSET]
        mov rcx, [rsp + CL_INNER + CATCH_VALUE_OFFSET]
        mov eax, FIX(1)
        mov [rsp + FRAME_COUNT_OFFSET], r15
        call SLOT(135)
        ud2
3:      mov r14, [rsp + 8]
        mov r10, [rsp + CL_OUTER + CATCH_NEXT_OFFSET]
        mov TB(CATCH_CHAIN), r10
        sub qword ptr [rsp + CL_COUNT], 8
        jnz 1b
2:      mov rcx, [rsp + CL_K]
        clc
        LEAVE CL_SIZE
TW_END tw_bench_cleanup

/* \read 0: the value read inline, as compiled code reads a special it
   names (qsymeval's walk, without the checks a constant symbol settles);
   1: through qsymeval. Word 3 is nil from the prologue at each call, as
   neither entry writes it; qsymeval's -1 there is put back to nil. */
        .macro TW_BENCH_BIND name, read
TW_FUNC \name
        NIL_FRAME BC_SIZE
        mov [rsp + 0x50], rcx
        mov qword ptr [rsp + 0x58], 0
        test rcx, rcx
        jz 2f
1:      mov ecx, FIX(1)
        mov rdx, CONST(0)
        lea rbp, [rsp + 0x60 + 0x10 + 0xb]
        mov eax, FIX(2)
        call SLOT(7)
        .if \read == 0
        mov rdx, CONST(0)
        mov rax, TB(BINDING_INDEX)
        mov r10, [rdx + SYM_SVV_DISP]
7:      lea r11d, [r10d - 2]
        test r11d, 0xf
        jnz 8f
        cmp rax, [r10 + LONGV_LENGTH_DISP]
        jae 8f
        mov r10, [r10 + LONGV_DATA_DISP + rax]
        test r10d, 1
        jz 7b
6:      mov rcx, [r10 + SYM_VALUE_DISP]
        .else
        mov rcx, CONST(0)
        mov eax, FIX(1)
        call SLOT(14)
        mov [rsp + FRAME_COUNT_OFFSET], r15     /* qsymeval left -1 there */
        .endif
        add [rsp + 0x58], rcx
        mov eax, FIX(1)
        call SLOT(4)
        sub qword ptr [rsp + 0x50], 8
        jnz 1b
2:      mov rcx, [rsp + 0x58]
        clc
        LEAVE BC_SIZE
        .if \read == 0
8:      mov r10, rdx                    /* no binding: the symbol's own */
        jmp 6b
        .endif
TW_END \name
        .endm

        TW_BENCH_BIND tw_bench_bind, 0
        TW_BENCH_BIND tw_bench_bind_qsymeval, 1

TW_FUNC tw_bench_six
        NIL_FRAME 0x68
        mov [rsp + 0x50], rcx
        mov qword ptr [rsp + 0x58], 0
        test rcx, rcx
        jz 2f
1:      mov r14, [rsp + 8]
        mov rbp, CONST(0)
        xor eax, eax
        mov [rsp + FRAME_COUNT_OFFSET], r15
        call rbx
        jnc 5f
        cmp rax, FIX(6)
        jb 5f
        add rcx, rdx
        add r8, r9
        add rcx, r8
        mov r10, TB(MV_VECTOR)
        add rcx, [r10 + MV_SLOT_DISP(5)]
        add rcx, [r10 + MV_SLOT_DISP(6)]
        add [rsp + 0x58], rcx
        sub qword ptr [rsp + 0x50], 8
        jnz 1b
2:      mov rcx, [rsp + 0x58]
        clc
        LEAVE 0x68
5:      ud2                             /* fewer than six values */
TW_END tw_bench_six

TW_FUNC tw_six
        LISP_FRAME 0x68
        mov qword ptr [rsp + 0x50], FIX(5)
        mov qword ptr [rsp + 0x58], FIX(6)
        mov ecx, FIX(1)
        mov edx, FIX(2)
        mov r8d, FIX(3)
        mov r9d, FIX(4)
        mov eax, FIX(6)
        call SLOT(29)
        mov r14, [rsp + 0x68 + 8 + 8]
        lea rsp, [rsp + 0x68]
        ret
TW_END tw_six

        .bss
        .globl tw_cleanup_log
        .p2align 3
tw_cleanup_log:
        .zero 8 * 31

        .section .note.GNU-stack,"",@progbits
