/* entry_call(entry, nil, thread_block, a1, a2, a3): calls a runtime entry in
   the Lisp convention (r15 nil, rbx the thread block, arguments in rcx, rdx,
   r8) from C++ and returns its rcx. */
        .intel_syntax noprefix
        .text
        .globl entry_call
        .type entry_call, @function
        .p2align 4
entry_call:
        .cfi_startproc
        push rbx
        .cfi_adjust_cfa_offset 8
        push rbp
        .cfi_adjust_cfa_offset 8
        push r12
        .cfi_adjust_cfa_offset 8
        push r13
        .cfi_adjust_cfa_offset 8
        push r14
        .cfi_adjust_cfa_offset 8
        push r15
        .cfi_adjust_cfa_offset 8
        sub rsp, 8
        .cfi_adjust_cfa_offset 8
        mov r15, rsi
        mov rbx, rdx
        mov r11, rdi
        mov rdx, r8
        mov r8, r9
        call r11
        mov rax, rcx
        add rsp, 8
        .cfi_adjust_cfa_offset -8
        pop r15
        .cfi_adjust_cfa_offset -8
        pop r14
        .cfi_adjust_cfa_offset -8
        pop r13
        .cfi_adjust_cfa_offset -8
        pop r12
        .cfi_adjust_cfa_offset -8
        pop rbp
        .cfi_adjust_cfa_offset -8
        pop rbx
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size entry_call, . - entry_call
        .section .note.GNU-stack,"",@progbits
