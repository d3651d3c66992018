// Small functions that fault at a known instruction (the *_site labels) and
// end at a known resume point (the *_resume labels), for the fault tests.
// Each follows the System V convention and returns what is in rax/xmm0.
        .text

        .macro SITE name
        .globl \name, \name\()_site, \name\()_resume
        .type \name, @function
        .endm

        SITE fault_breakpoint
fault_breakpoint:
        mov $7, %eax
fault_breakpoint_site:
        int3
fault_breakpoint_resume:
        ret

        SITE fault_load
fault_load:                      // long fault_load(const long* p)
fault_load_site:
        mov (%rdi), %rax
        add $1, %rax             // skipped when resumed at the edited pc
fault_load_resume:
        ret

        SITE fault_store
fault_store:                     // void fault_store(long* p)
        xor %eax, %eax
fault_store_site:
        movq $1, (%rdi)
fault_store_resume:
        ret

        SITE fault_ud2
fault_ud2:
        xor %eax, %eax
fault_ud2_site:
        ud2
fault_ud2_resume:
        ret

        SITE fault_trap_byte
fault_trap_byte:                 // a one-byte opcode that 64-bit mode refuses
        xor %eax, %eax
fault_trap_byte_site:
        .byte 0x16
fault_trap_byte_resume:
        ret

        SITE fault_int_n
fault_int_n:
        xor %eax, %eax
fault_int_n_site:
        int $0x41
fault_int_n_resume:
        ret

        SITE fault_divide
fault_divide:                    // long fault_divide(long n): n / 0
        mov %rdi, %rax
        cqo
        xor %ecx, %ecx
fault_divide_site:
        idiv %rcx
fault_divide_resume:
        ret

        SITE fault_xmm
fault_xmm:                       // double fault_xmm(const long* p)
        pxor %xmm0, %xmm0
fault_xmm_site:
        mov (%rdi), %rax
fault_xmm_resume:
        ret

// long fault_call_guarded(long (*fn)(long), long arg): calls fn(arg); a
// handler that sends a fault to fault_guard_landing makes it return -1 with
// the stack as it was at the call.
        .globl fault_call_guarded, fault_guard_landing
        .type fault_call_guarded, @function
fault_call_guarded:
        push %rbx
        push %rbp
        push %r12
        push %r13
        push %r14
        push %r15
        sub $8, %rsp
        mov %rsp, guard_rsp(%rip)
        mov %rdi, %rax
        mov %rsi, %rdi
        call *%rax
        jmp 1f
fault_guard_landing:
        mov guard_rsp(%rip), %rsp
        mov $-1, %rax
1:      add $8, %rsp
        pop %r15
        pop %r14
        pop %r13
        pop %r12
        pop %rbp
        pop %rbx
        ret

        .bss
        .balign 8
guard_rsp:
        .quad 0

        .section .note.GNU-stack,"",@progbits
