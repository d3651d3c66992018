/* Jettisoned functions: the fault stubs a jettisoned function's code entry
   names, and the entries they jump to, which page the code vector back in
   and continue the interrupted call; also the runtime entries
   residentfunction and dump_codevectors.

   functionfault is two 16-byte stubs: a call through the code entry reaches
   the first, a call through the code entry + 16 (the second entry point)
   the second. Each jumps through its runtime-entry slot (115, 116).

   The fault entries keep rsp and the return address: the register arguments
   go to the caller's words 6-9 (where the stack scan updates them), r14, rbp
   and rax to a marked entry frame with a call record; the body pages the
   code vector in while word 4 of the function is a fixnum; everything is
   reloaded from where a collection may have moved it, and the call goes on
   at the function's code entry (+16 for entry 2). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        .globl functionfault
        .type functionfault, @function
        .p2align 4
functionfault:
        .cfi_startproc
        jmp qword ptr SLOT(115)
        .p2align 4
        jmp qword ptr SLOT(116)
        .p2align 4
        .cfi_endproc
        .size functionfault, . - functionfault

        .macro FAULT_ENTRY name, skip
FUNC \name
        ADAPTER_ENTER ENTRY_FRAME_SIZE, FRAME_MARKER_ENTRY_ADAPTER, 1, r14
        ADAPTER_CALL function_fault_body
        mov r11, [rsp + ENTRY_FRAME_ROOTS_OFFSET]
        mov rbp, [rsp + ENTRY_FRAME_SYMBOL_OFFSET]
        mov r10, [rsp + ENTRY_FRAME_COUNT_OFFSET]
        LEAVE_FIXED_FRAME ENTRY_FRAME_SIZE
        mov r14, r11
        mov rax, r10
        mov rcx, [rsp + AT_ENTRY_CALLER_HOME]
        mov rdx, [rsp + AT_ENTRY_CALLER_HOME + 8]
        mov r8, [rsp + AT_ENTRY_CALLER_HOME + 16]
        mov r9, [rsp + AT_ENTRY_CALLER_HOME + 24]
        mov r11, [r14 + FUNCTION_ENTRY_DISP]
        .if \skip
        add r11, 16
        .endif
        jmp r11
ENDFUNC \name
        .endm

        FAULT_ENTRY function_fault_entry1, 0
        FAULT_ENTRY function_fault_entry2, 1

        .irp name, residentfunction, dump_codevectors
        RUNTIME_ENTRY \name, \name\()_body
        .endr

        .section .note.GNU-stack,"",@progbits
