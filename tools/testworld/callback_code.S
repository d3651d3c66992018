/* Foreign-callable code vectors of the test world: each function's first 16
   bytes send Lisp callers to foreign_callable_hook (slot 141); its code
   proper, 16 bytes on, takes the address of an argument block in rcx
   (include/callback_block.h).

   tw_cb_compare        compares the 32-bit integers that block words 0 and
                        1 point at: fixnum -1, 0 or 1 (a qsort comparator)
   tw_cb_compare_cons   the same after consing one cell (slot 0), so that
                        comparisons run into collections
   tw_cb_compare_throw  the comparison handed to throw_over_c_by_returning
                        with the tag in constant 0 and the package in
                        constant 1
   tw_cb_constant       returns constant 0
   tw_cb_record         copies the block's xmm words, its six register words
                        and eight stack words (22 words from block - 0x40)
                        to the buffer whose address is constant 0; returns
                        fixnum 0
   tw_cb_native         calls the native function at constant 0 with
                        (block, thread block), the
                        heap kept, and returns its result as a Lisp word
   tw_cb_native_released  the same with the heap released around the call

   tw_call_direct (a, b)   calls the entry_vec in constant 0 through
                        call_direct with rdi = a, rsi = b (fixnum values)
                        and returns rax as a fixnum
   tw_call_semidirect (a, b)  the same through a native call whose return
                        address is semidirect_tail_lasterr (constant 1 holds
                        its address as a fixnum; constant 0 the function's
                        address as a fixnum) */
#include "tools/testworld/tw_asm.inc"

        .text

/* rcx := fixnum of the comparison of the integers at block words 0, 1. */
        .macro COMPARE_INTS
        mov rax, [rcx]
        movsxd r10, dword ptr [rax]
        mov rax, [rcx + 8]
        movsxd r11, dword ptr [rax]
        xor ecx, ecx
        xor eax, eax
        cmp r10, r11
        setg cl
        setl al
        sub rcx, rax
        shl rcx, 3
        .endm

FOREIGN_CALLABLE tw_cb_compare
        COMPARE_INTS
        clc
        ret
TW_END tw_cb_compare

FOREIGN_CALLABLE tw_cb_compare_cons
        PROLOGUE 0x58
        mov [rsp + 0x50], rcx
        mov rcx, r15
        mov rdx, r15
        mov eax, FIX(2)
        call SLOT(0)
        mov rcx, [rsp + 0x50]
        COMPARE_INTS
        clc
        EPILOGUE 0x58
TW_END tw_cb_compare_cons

FOREIGN_CALLABLE tw_cb_compare_throw
        PROLOGUE 0x58
        COMPARE_INTS
        mov rdx, CONST(1)
        mov r8, CONST(0)
        mov eax, FIX(3)
        call SLOT(201)
        ud2
TW_END tw_cb_compare_throw

FOREIGN_CALLABLE tw_cb_constant
        mov rcx, CONST(0)
        clc
        ret
TW_END tw_cb_constant

FOREIGN_CALLABLE tw_cb_record
        mov r10, CONST(0)
        xor r11d, r11d
1:      mov rax, [rcx - 0x40 + 8 * r11]
        mov [r10 + 8 * r11], rax
        inc r11
        cmp r11, 22
        jb 1b
        xor ecx, ecx
        clc
        ret
TW_END tw_cb_record

        .macro CB_NATIVE name, release
FOREIGN_CALLABLE \name
        NATIVE_RELAY_BODY \release
TW_END \name
        .endm

        CB_NATIVE tw_cb_native, 0
        CB_NATIVE tw_cb_native_released, 1

/* The record of a direct call at frame words 10-15 (rsp + 0x50). */
        .macro PUSH_DIRECT_RECORD
        lea r11, [rsp + 0x50]
        mov rax, TB(CLINK)
        mov [r11 + CCR_PREVIOUS_OFFSET], rax
        mov qword ptr [r11 + CCR_REENTRY_OFFSET], 0
        mov [r11 + CCR_LISP_SP_OFFSET], rsp
        mov [r11 + CCR_CONTINUATION_OFFSET], r15
        mov [r11 + CCR_VALUES_OFFSET], r15
        mov TB(CLINK), r11
        .endm

        .macro POP_DIRECT_RECORD
        mov r11, [rsp + 0x50 + CCR_PREVIOUS_OFFSET]
        mov TB(CLINK), r11
        .endm

TW_FUNC tw_call_direct
        PROLOGUE 0x88
        PUSH_DIRECT_RECORD
        mov rbp, CONST(0)
        mov [r11 + CCR_ENTRY_VEC_OFFSET], rbp
        mov rdi, rcx
        sar rdi, 3
        mov rsi, rdx
        sar rsi, 3
        xor eax, eax
        call SLOT(48)
        POP_DIRECT_RECORD
        shl rax, 3
        mov rcx, rax
        clc
        EPILOGUE 0x88
TW_END tw_call_direct

TW_FUNC tw_call_semidirect
        PROLOGUE 0x88
        PUSH_DIRECT_RECORD
        mov [r11 + CCR_ENTRY_VEC_OFFSET], r15
        mov rdi, rcx
        sar rdi, 3
        mov rsi, rdx
        sar rsi, 3
        lea r10, [rip + 1f]
        mov [rsp + FRAME_WORD4_OFFSET], r10
        mov r10, CONST(1)
        sar r10, 3
        push r10
        mov r10, CONST(0)
        sar r10, 3
        xor eax, eax
        jmp r10
1:      POP_DIRECT_RECORD
        shl rax, 3
        mov rcx, rax
        clc
        EPILOGUE 0x88
TW_END tw_call_semidirect

/* tw_immed_add: a function taking machine values (its entry goes to
   immed_arg_hook, slot 199): rcx := rcx + rdx, xmm0 := 2 xmm0. */
TW_FUNC tw_immed_add
        jmp SLOT(199)
        .balign 16, 0xcc
        lea rcx, [rcx + rdx]
        addsd xmm0, xmm0
        clc
        ret
TW_END tw_immed_add

/* tw_call_slot_constants (): calls the runtime entry whose slot offset
   constant 0 holds (a fixnum) with constants 1 to 4 as its four arguments. */
TW_FUNC tw_call_slot_constants
        PROLOGUE 0x58
        mov rcx, CONST(1)
        mov rdx, CONST(2)
        mov r8, CONST(3)
        mov r9, CONST(4)
        mov eax, FIX(4)
        mov r11, CONST(0)
        sar r11, 3
        call [r15 + r11]
        EPILOGUE 0x58
TW_END tw_call_slot_constants

/* tw_immigrant_docall (thread, mode): the thread start function of an
   immigrant's callback: thread operation 26 on the thread. */
TW_FUNC tw_immigrant_docall
        PROLOGUE 0x58
        mov rdx, FIX(26)
        mov r8, r15
        mov eax, FIX(3)
        call SLOT(213)
        clc
        EPILOGUE 0x58
TW_END tw_immigrant_docall

        .section .note.GNU-stack,"",@progbits
