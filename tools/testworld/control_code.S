/* Code vectors of the test world for values, bindings and throws, in the
   Lisp convention (kernel/calls/calls_asm.inc). Position independent: a
   throw resumes them in their code vector's copy in the heap. Constant i of
   the running function is at r14 + 0x36 + 8i.

   tw_catch (tag, mode, function, argument)
       establishes a catch frame (words 10-18 of its frame) with the tag and
       delivery mode, calls the function with the argument and returns what
       arrives, by return or by throw, after removing the frame.
   tw_throw_list (list)           throws its elements to the tag in constant 0.
   tw_throw_one (tag, value)      throws one value.
   tw_closed_throw (tag, package) closed_throw.
   tw_bind_call (symbol, value, function, argument)
       binds the symbol (stack locative in words 12-16), calls the function
       with the argument, unbinds and returns its values.
   tw_values_relay (arguments...)  constants: 0 a runtime-entry slot offset
       (fixnum), 1 an rbp value: calls values with the arguments, then the
       entry with those values.
   tw_list_length (list)          the number of conses. */
#define ZYL_OUTSIDE_KERNEL 1
#include "kernel/calls/calls_asm.inc"
#include "catch_frame_offsets.h"

#define CONST(i) [r14 + 0x36 + 8 * (i)]

        .macro TW_FUNC name
        .globl \name, \name\()_end
        .p2align 4
\name:
        .endm

        .macro TW_END name
\name\()_end:
        .endm

/* Frame of \size (8 mod 16): word 1 the function, word 2 0, every other
   word up to the caller's base less 16 nil. */
        .macro NIL_FRAME size
        sub rsp, \size
        mov [rsp + 8], r14
        mov qword ptr [rsp + 0x10], 0
        mov r11, 0x18
7401:   mov [rsp + r11], r15
        add r11, 8
        cmp r11, \size - 8
        jb 7401b
        .endm

        .macro LEAVE size
        mov r14, [rsp + \size + 8 + 8]
        lea rsp, [rsp + \size]
        ret
        .endm

        .text

#define CT_SIZE 0xa8
#define CT_CATCH 0x50
TW_FUNC tw_catch
        NIL_FRAME CT_SIZE
        mov rax, TB(CATCH_CHAIN)
        mov [rsp + CT_CATCH + CATCH_NEXT_OFFSET], rax
        mov qword ptr [rsp + CT_CATCH + CATCH_RESUME_OFFSET], (9f - tw_catch) << 3
        mov [rsp + CT_CATCH + CATCH_RBP_OFFSET], r15
        mov rax, TB(BINDSTACK_TOP)
        mov [rsp + CT_CATCH + CATCH_DEPTH_OFFSET], rax
        mov [rsp + CT_CATCH + CATCH_SP_OFFSET], rsp
        mov rax, TB(CLINK)
        mov [rsp + CT_CATCH + CATCH_CLINK_OFFSET], rax
        mov [rsp + CT_CATCH + CATCH_TAG_OFFSET], rcx
        mov [rsp + CT_CATCH + CATCH_MODE_OFFSET], rdx
        lea rax, [rsp + CT_CATCH]
        mov TB(CATCH_CHAIN), rax
        mov r14, r8
        mov rcx, r9
        mov rbp, r15
        mov eax, FIX(1)
        call SLOT(SLOT_FUNCALL_CHECK)
9:      mov r10, [rsp + CT_CATCH + CATCH_NEXT_OFFSET]
        mov TB(CATCH_CHAIN), r10
        LEAVE CT_SIZE
TW_END tw_catch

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

TW_FUNC tw_throw_one
        NIL_FRAME 0x58
        mov rbp, rcx
        mov rcx, rdx
        mov eax, FIX(1)
        call SLOT(16)
        ud2
TW_END tw_throw_one

/* tw_throw_const (value): throws one value to the tag in constant 0; as
   the internal-error function it throws its first argument (the code). */
TW_FUNC tw_throw_const
        NIL_FRAME 0x58
        mov rbp, CONST(0)
        mov eax, FIX(1)
        call SLOT(16)
        ud2
TW_END tw_throw_const

TW_FUNC tw_closed_throw
        NIL_FRAME 0x58
        mov rbp, rcx
        mov rcx, rdx
        mov eax, FIX(1)
        call SLOT(135)
        ud2
TW_END tw_closed_throw

#define BC_SIZE 0x98
TW_FUNC tw_bind_call
        NIL_FRAME BC_SIZE
        mov [rsp + 0x50], r8
        mov [rsp + 0x58], r9
        xchg rcx, rdx
        lea rbp, [rsp + 0x60 + 0x10 + 0xb]
        mov eax, FIX(2)
        call SLOT(7)
        mov r14, [rsp + 0x50]
        mov rcx, [rsp + 0x58]
        mov rbp, r15
        mov eax, FIX(1)
        call SLOT(SLOT_FUNCALL_CHECK)
        jc 1f
        mov eax, FIX(1)
1:      call SLOT(4)
        LEAVE BC_SIZE
TW_END tw_bind_call

/* tw_bind_throw (value): binds the symbol in constant 0 to constant 1,
   then throws its argument to the tag in constant 2. */
TW_FUNC tw_bind_throw
        NIL_FRAME BC_SIZE
        mov [rsp + 0x50], rcx
        mov rdx, CONST(0)
        mov rcx, CONST(1)
        lea rbp, [rsp + 0x60 + 0x10 + 0xb]
        mov eax, FIX(2)
        call SLOT(7)
        mov r14, [rsp + 8]
        mov rcx, [rsp + 0x50]
        mov rbp, CONST(2)
        mov eax, FIX(1)
        call SLOT(16)
        ud2
TW_END tw_bind_throw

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

        .section .note.GNU-stack,"",@progbits
