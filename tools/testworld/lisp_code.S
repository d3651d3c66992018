/* Code vectors of the test world, written in the Lisp convention (see
   kernel/calls/calls_asm.inc). Each function runs from its label to
   label_end; testworld.cpp wraps each range in a function object whose code
   vector covers it, so the frame walker finds the sub rsp prologue at the
   entry and the pc inside the range. Constant i of the running function is
   at r14 + 0x36 + 8i. */
#include "tools/testworld/tw_asm.inc"

        .text

/* tw_sum: sum over i of (i + 1) x argument i, for any number of arguments. */
TW_FUNC tw_sum
        sub rsp, 0x18
        mov [rsp + 8], r14
        mov r10, rax
        shr r10, 3
        xor r11d, r11d
        cmp r10, 1
        jb 9f
        add r11, rcx
        cmp r10, 2
        jb 9f
        lea rax, [rdx + rdx]
        add r11, rax
        cmp r10, 3
        jb 9f
        lea rax, [r8 + 2 * r8]
        add r11, rax
        cmp r10, 4
        jb 9f
        lea rax, [4 * r9]
        add r11, rax
        mov r12, 4
1:      cmp r12, r10
        jae 9f
        mov rax, [rsp + 0x20 + 0x50 - 32 + 8 * r12]
        lea r13, [r12 + 1]
        imul rax, r13
        add r11, rax
        inc r12
        jmp 1b
9:      mov rcx, r11
        mov r14, [rsp + 0x28]
        lea rsp, [rsp + 0x18]
        clc
        ret
TW_END tw_sum

/* Relays: call what constant 0 names with the incoming arguments and count,
   and return its values as they are. */
        .macro TW_RELAY name, how
TW_FUNC \name
        PROLOGUE 0x78
        COPY_STACK_ARGUMENTS 0x78
        .if \how == 0
        mov rbp, CONST(0)
        call rbx
        .elseif \how == 1
        mov rbp, CONST(0)
        call [rbx + THREAD_BLOCK_ENTRY_SYMBOL_OFFSET]
        .elseif \how == 2
        mov rbp, CONST(0)
        call [rbx + THREAD_BLOCK_ENTRY_TWO_ARGS_OFFSET]
        .elseif \how == 3
        mov r11, CONST(0)
        sar r11, 3
        call [r15 + r11]
        .elseif \how == 4
        mov r14, CONST(0)
        call SLOT(SLOT_FUNCALL_CHECK)
        .elseif \how == 5
        mov r14, CONST(0)
        mov rbp, r15
        call [rbx + THREAD_BLOCK_ENTRY_FUNCTION_OFFSET]
        .elseif \how == 6
        mov rbp, CONST(0)
        mov eax, 0x88
        call rbx
        .elseif \how == 7
        mov rax, rdx
        call SLOT(143)
        .endif
        EPILOGUE 0x78
TW_END \name
        .endm

        TW_RELAY tw_relay_sym, 0          /* call rbx, count byte in al */
        TW_RELAY tw_relay_sym_full, 1     /* word at block - 0x38 */
        TW_RELAY tw_relay_sym_two, 2      /* word at block - 0x30 */
        TW_RELAY tw_relay_slot, 3         /* runtime entry at nil + the fixnum's value */
        TW_RELAY tw_relay_funcall, 4      /* funcall_check */
        TW_RELAY tw_relay_function, 5     /* word at block - 0x40 */
        TW_RELAY tw_relay_count_byte_88, 6 /* call rbx with al = 0x88 */
        TW_RELAY tw_restify2, 7           /* restify2 (address, count) */

/* Stand-in for count_call: counts, then goes to the function's entry. */
TW_FUNC tw_count_call
        lea r11, [rip + tw_count_calls]
        inc qword ptr [r11]
        jmp [r14 + FUNCTION_ENTRY_DISP]
TW_END tw_count_call

/* Its registers as four values: rcx, rdx, r8 and the count. */
TW_FUNC tw_regs
        mov r9, rax
        mov eax, FIX(4)
        stc
        ret
TW_END tw_regs

/* Three values 1, 2, 3 with the carry flag. */
TW_FUNC tw_values3
        mov ecx, FIX(1)
        mov edx, FIX(2)
        mov r8d, FIX(3)
        mov eax, FIX(3)
        stc
        ret
TW_END tw_values3

TW_FUNC tw_identity
        clc
        ret
TW_END tw_identity

/* The count it was called with. */
TW_FUNC tw_count
        mov rcx, rax
        clc
        ret
TW_END tw_count

/* Four values: the caller's word 3, words 6 and 7, and the count. */
TW_FUNC tw_caller_words
        mov rcx, [rsp + AT_ENTRY_CALLER_COUNT]
        mov rdx, [rsp + AT_ENTRY_CALLER_HOME]
        mov r8, [rsp + AT_ENTRY_CALLER_HOME + 8]
        mov r9, rax
        mov eax, FIX(4)
        stc
        ret
TW_END tw_caller_words

/* A closure's code: its environment, through the caller's word 5. */
TW_FUNC tw_closure_env
        mov rcx, [rsp + AT_ENTRY_CALLER_CLOSURE]
        mov rcx, [rcx + 6]
        clc
        ret
TW_END tw_closure_env

/* The recording internal-error function: count, rax, rcx, rdx, r8, r9,
   argument 5; returns tw_ie_reply. */
TW_FUNC tw_internal_error
        lea r11, [rip + tw_ie_log]
        inc qword ptr [r11]
        mov [r11 + 8], rax
        mov [r11 + 16], rcx
        mov [r11 + 24], rdx
        mov [r11 + 32], r8
        mov [r11 + 40], r9
        mov r10, [rsp + AT_ENTRY_CALLER_STACK_ARGS]
        mov [r11 + 48], r10
        mov rcx, [rip + tw_ie_reply]
        clc
        ret
TW_END tw_internal_error

/* Native calls: constant 0 is a native function (first Lisp argument,
   thread block) -> Lisp value, called through the native-call sequence. */
        .macro TW_NATIVE name, release
TW_FUNC \name
        NATIVE_RELAY_BODY \release
TW_END \name
        .endm

        TW_NATIVE tw_native_release, 1
        TW_NATIVE tw_native_keep, 0

/* Keyword arguments: descriptor in constants 0.. (allow-other-keys, count 2,
   two keys); returns the two (supplied, value) pairs as four values. */
TW_FUNC tw_keys
        mov [rsp + AT_ENTRY_CALLER_HOME], rcx
        mov [rsp + AT_ENTRY_CALLER_HOME + 8], rdx
        mov [rsp + AT_ENTRY_CALLER_HOME + 16], r8
        mov [rsp + AT_ENTRY_CALLER_HOME + 24], r9
        PROLOGUE 0x78
        lea rcx, [rsp + 0x80 + FRAME_HOME_OFFSET]
        lea rdx, [rsp + 0x50]
        mov ebp, FIX(0x36)
        call SLOT(9)
        mov rcx, [rsp + 0x50]
        mov rdx, [rsp + 0x58]
        mov r8, [rsp + 0x60]
        mov r9, [rsp + 0x68]
        mov eax, FIX(4)
        stc
        EPILOGUE 0x78
TW_END tw_keys

/* Case dispatch over the index in rcx (0 to 2). */
TW_FUNC tw_case
        mov rax, rcx
        sar rax, 3
        cmp rax, 2
        ja 8f
        CASE_DISPATCH 9f
        .p2align 2
9:      .long 10f - .
        .long 11f - .
        .long 12f - .
10:     mov ecx, FIX(100)
        clc
        ret
11:     mov ecx, FIX(200)
        clc
        ret
12:     mov ecx, FIX(300)
        clc
        ret
8:      mov rcx, r15
        clc
        ret
TW_END tw_case

/* lchkstk with rcx bytes (fixnum); returns r10, r13 and r8 as kept. */
TW_FUNC tw_lchkstk
        mov r10, rcx
        sar r10, 3
        mov r13, FIX(7)
        mov r8, FIX(9)
        call lchkstk
        mov rcx, r10
        shl rcx, 3
        mov rdx, r13
        mov eax, FIX(3)
        stc
        ret
TW_END tw_lchkstk

/* new_double_float of the integer in rcx (fixnum), with the count in rdx. */
TW_FUNC tw_box_double
        PROLOGUE 0x58
        sar rcx, 3
        cvtsi2sd xmm15, rcx
        mov rax, rdx
        call SLOT(122)
        clc
        EPILOGUE 0x58
TW_END tw_box_double

TW_FUNC tw_box_single
        PROLOGUE 0x58
        sar rcx, 3
        cvtsi2ss xmm15, rcx
        mov rax, rdx
        call SLOT(121)
        clc
        EPILOGUE 0x58
TW_END tw_box_single

/* Benchmark loops over rcx (fixnum) iterations. */
TW_FUNC tw_leaf
        mov rcx, r15
        clc
        ret
TW_END tw_leaf

        .macro TW_BENCH name, how
TW_FUNC \name
        PROLOGUE 0x58
        mov [rsp + 0x50], rcx
1:      cmp qword ptr [rsp + 0x50], 0
        jle 2f
        mov r14, [rsp + 8]
        .if \how == 0
        mov rbp, CONST(0)
        xor eax, eax
        call rbx
        .elseif \how == 1
        mov r11, CONST(0)
        sar r11, 3
        mov rcx, r15
        mov rdx, r15
        mov eax, FIX(2)
        call [r15 + r11]
        .else
        mov r10, CONST(0)
        xor eax, eax
        call r10
        .endif
        sub qword ptr [rsp + 0x50], 8
        jmp 1b
2:      mov rcx, r15
        clc
        EPILOGUE 0x58
TW_END \name
        .endm

        TW_BENCH tw_bench_symbol_call, 0
        TW_BENCH tw_bench_runtime_entry, 1
        TW_BENCH tw_bench_bare_call, 2

        .data
        .p2align 3
        .globl tw_ie_log, tw_ie_reply, tw_count_calls
tw_count_calls:
        .quad 0
tw_ie_log:
        .fill 8, 8, 0
tw_ie_reply:
        .quad 0

        .section .note.GNU-stack,"",@progbits
