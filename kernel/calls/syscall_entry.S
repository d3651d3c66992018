/* The system-call switch's Lisp-convention entries.

   lisp_syscall (runtime-entry slot 84)
     inputs   rax the count x 8 (1 to 9); rcx the code; rdx, r8, r9 a1 to a3;
              a4 to a8 in the caller's words 10 to 14
     outputs  one value in rcx (carry clear), or carry set, rax the count x 8
              and values 1 to 4 in rcx, rdx, r8, r9 (5 and up in the thread's
              values vector)
     clobbers every register but rbx, r15 and rsp; r14 is the caller's again
   The adapter shape of runtime_entry.inc with the frame of syscall_frame.h:
   the register arguments are spilled into the caller's words 6 to 9, the
   frame is marked 0x1206 and ends in the syscall_buffer (header 0x7d,
   length fixnum 128), and lisp_syscall_body (syscall_switch.cpp) runs with
   the heap kept behind the frame's c_call_record. The body releases the
   heap itself around the services that run without it.

   do_c_funcall0
     inputs   rcx the address of a native function of no arguments (a raw word)
     outputs  rcx the function's 64-bit result, unboxed; carry clear
     clobbers as lisp_syscall
   The full native-call sequence with the heap released, in a frame marked
   as runtime code whose only words after word 5 are the call record. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/native_call.inc"
#include "syscall_frame_offsets.h"

        RUNTIME_TEXT

FUNC lisp_syscall
        mov [rsp + AT_ENTRY_CALLER_HOME], rcx
        mov [rsp + AT_ENTRY_CALLER_HOME + 8], rdx
        mov [rsp + AT_ENTRY_CALLER_HOME + 16], r8
        mov [rsp + AT_ENTRY_CALLER_HOME + 24], r9
        mov [rsp + AT_ENTRY_CALLER_COUNT], rax
        neg qword ptr [rsp + AT_ENTRY_CALLER_COUNT]
        FIXED_FRAME SYSCALL_FRAME_SIZE, FRAME_MARKER_SYSCALL
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        mov [rsp + SYSCALL_FRAME_VALUES_OFFSET], r15
        mov [rsp + SYSCALL_FRAME_VALUES_OFFSET + 8], r15
        mov [rsp + SYSCALL_FRAME_VALUES_OFFSET + 16], r15
        mov [rsp + SYSCALL_FRAME_VALUES_OFFSET + 24], r15
        mov qword ptr [rsp + SYSCALL_FRAME_MV_COUNT_OFFSET], FIX(-1)
        mov [rsp + SYSCALL_FRAME_SYMBOL_OFFSET], rbp
        mov [rsp + SYSCALL_FRAME_COUNT_OFFSET], rax
        .irp i, 0, 1, 2, 3, 4, 5, 6, 7, 8
        mov [rsp + SYSCALL_FRAME_ROOTS_OFFSET + 8 * \i], r15
        .endr
        mov qword ptr [rsp + SYSCALL_FRAME_BUFFER_OFFSET], SYSCALL_BUFFER_HEADER
        mov qword ptr [rsp + SYSCALL_FRAME_BUFFER_OFFSET + 8], SYSCALL_BUFFER_LENGTH
        mov rdi, rsp
        mov rsi, rbx
        mov rdx, r15
        NATIVE_CALL SYSCALL_FRAME_RECORD_OFFSET, lisp_syscall_body, 0
        mov rcx, rax
        cmp qword ptr [rsp + SYSCALL_FRAME_MV_COUNT_OFFSET], FIX(-1)
        jne 2f
        LEAVE_FIXED_FRAME SYSCALL_FRAME_SIZE
        clc
        ret
        .cfi_adjust_cfa_offset SYSCALL_FRAME_SIZE
2:
        mov rax, [rsp + SYSCALL_FRAME_MV_COUNT_OFFSET]
        mov rcx, [rsp + SYSCALL_FRAME_VALUES_OFFSET]
        mov rdx, [rsp + SYSCALL_FRAME_VALUES_OFFSET + 8]
        mov r8, [rsp + SYSCALL_FRAME_VALUES_OFFSET + 16]
        mov r9, [rsp + SYSCALL_FRAME_VALUES_OFFSET + 24]
        LEAVE_FIXED_FRAME SYSCALL_FRAME_SIZE
        stc
        ret
ENDFUNC lisp_syscall

#define FUNCALL0_FRAME_SIZE 0x68
#define FUNCALL0_RECORD_OFFSET 0x30

FUNC do_c_funcall0
        FIXED_FRAME FUNCALL0_FRAME_SIZE, FRAME_MARKER_RUNTIME
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        mov r10, rcx
        NATIVE_CALL FUNCALL0_RECORD_OFFSET, r10, 1
        mov rcx, rax
        LEAVE_FIXED_FRAME FUNCALL0_FRAME_SIZE
        clc
        ret
ENDFUNC do_c_funcall0

        .section .note.GNU-stack,"",@progbits
