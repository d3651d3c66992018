// A loop that checks its own registers, for the suspension tests.
//
// uint64_t zyl_spin_registers(void)
//   Holds six pairs of general registers (rbx=rbp, r12=r13, r14=r15,
//   rsi=rdi, r8=r9, r10=r11) and two pairs of xmm registers (low doubles of
//   xmm0=xmm1, xmm2=xmm3) equal, and checks each pair with one instruction
//   per iteration, so a suspension may stop it anywhere and an editor that
//   keeps each pair equal never breaks the check. Flags matter too: a stop
//   between a compare and its branch resumes only if the flags come back.
//   Counts iterations in rax (stored to zyl_spin_count). Returns 0 when
//   zyl_spin_stop becomes non-zero, or the number (1..8) of the first pair
//   found unequal.
// zyl_spin_landing: a place inside the loop's frame for a redirected thread:
//   stores r12 in zyl_spin_landed and goes on spinning.
// Clobbers: rax, rcx, rdx, rsi, rdi, r8-r11, xmm0-xmm3 (all caller-saved);
// rbx, rbp, r12-r15 are saved and restored.

        .data
        .balign 8
        .globl zyl_spin_stop, zyl_spin_count, zyl_spin_landed
zyl_spin_stop:   .quad 0
zyl_spin_count:  .quad 0
zyl_spin_landed: .quad 0

        .text
        .globl zyl_spin_registers, zyl_spin_landing, zyl_spin_registers_end
        .type zyl_spin_registers, @function
zyl_spin_registers:
        .cfi_startproc
        push %rbx
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %rbx, 0
        push %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %rbp, 0
        push %r12
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %r12, 0
        push %r13
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %r13, 0
        push %r14
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %r14, 0
        push %r15
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %r15, 0
        movabs $0x1111111111111111, %rbx
        mov %rbx, %rbp
        movabs $0x2222222222222222, %r12
        mov %r12, %r13
        movabs $0x3333333333333333, %r14
        mov %r14, %r15
        movabs $0x4444444444444444, %rsi
        mov %rsi, %rdi
        movabs $0x5555555555555555, %r8
        mov %r8, %r9
        movabs $0x6666666666666666, %r10
        mov %r10, %r11
        pxor %xmm0, %xmm0
        pxor %xmm1, %xmm1
        pxor %xmm2, %xmm2
        pxor %xmm3, %xmm3
        xor %eax, %eax
.Lloop:
        cmp %rbx, %rbp
        jne .Lfail1
        cmp %r12, %r13
        jne .Lfail2
        cmp %r14, %r15
        jne .Lfail3
        cmp %rsi, %rdi
        jne .Lfail4
        cmp %r8, %r9
        jne .Lfail5
        cmp %r10, %r11
        jne .Lfail6
        ucomisd %xmm0, %xmm1
        jne .Lfail7
        jp .Lfail7
        ucomisd %xmm2, %xmm3
        jne .Lfail8
        jp .Lfail8
        inc %rax
        mov %rax, zyl_spin_count(%rip)
        cmpq $0, zyl_spin_stop(%rip)
        je .Lloop
        xor %eax, %eax
        jmp .Ldone
zyl_spin_landing:
        mov %r12, zyl_spin_landed(%rip)
        jmp .Lloop
.Lfail1: mov $1, %eax
        jmp .Ldone
.Lfail2: mov $2, %eax
        jmp .Ldone
.Lfail3: mov $3, %eax
        jmp .Ldone
.Lfail4: mov $4, %eax
        jmp .Ldone
.Lfail5: mov $5, %eax
        jmp .Ldone
.Lfail6: mov $6, %eax
        jmp .Ldone
.Lfail7: mov $7, %eax
        jmp .Ldone
.Lfail8: mov $8, %eax
.Ldone:
        pop %r15
        .cfi_adjust_cfa_offset -8
        pop %r14
        .cfi_adjust_cfa_offset -8
        pop %r13
        .cfi_adjust_cfa_offset -8
        pop %r12
        .cfi_adjust_cfa_offset -8
        pop %rbp
        .cfi_adjust_cfa_offset -8
        pop %rbx
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
zyl_spin_registers_end:
        .size zyl_spin_registers, .-zyl_spin_registers

        .section .note.GNU-stack,"",@progbits
