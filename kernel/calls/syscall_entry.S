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
#include "kernel/calls/runtime_entry.inc"
#include "syscall_frame_offsets.h"

        RUNTIME_TEXT

FUNC lisp_syscall
        ADAPTER_ENTER SYSCALL_FRAME_SIZE, FRAME_MARKER_SYSCALL
        mov qword ptr [rsp + SYSCALL_FRAME_BUFFER_OFFSET], SYSCALL_BUFFER_HEADER
        mov qword ptr [rsp + SYSCALL_FRAME_BUFFER_OFFSET + 8], SYSCALL_BUFFER_LENGTH
        ADAPTER_CALL lisp_syscall_body
        ADAPTER_RETURN SYSCALL_FRAME_SIZE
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
