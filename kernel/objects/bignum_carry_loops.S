/* The carry loops of magnitude addition and subtraction on 64-bit limbs:
   adc and sbb chains that nothing interrupts (the loop counts with lea and
   ends on jrcxz, neither of which touches the flags).

   uint64_t bigdig_add_n(uint32_t* rp, const uint32_t* up,
                         const uint32_t* vp, size_t n)      System V; n >= 1
     rp[0..n) := up[0..n) + vp[0..n) on limbs; returns the carry (0 or 1).
   uint64_t bigdig_sub_n(...)  the same with a borrow: up - vp.
   rp may be up or vp. Clobbers rax, rcx, rdx, rsi, rdi, r8 and the flags.

   Four limbs per pass, entered by ENTER_FOUR_STEPS. */
#include "kernel/objects/bignum_loop_entry.inc"
        .intel_syntax noprefix
        .text

        .macro CARRY_LOOP name, op
        LIMB_FUNC \name
        lea rdi, [rdi + rcx * 8]
        lea rsi, [rsi + rcx * 8]
        lea rdx, [rdx + rcx * 8]
        mov eax, ecx
        neg rcx
        ENTER_FOUR_STEPS clc
20:     mov r8, [rsi + rcx * 8]
        \op r8, [rdx + rcx * 8]
        mov [rdi + rcx * 8], r8
21:     mov r8, [rsi + rcx * 8 + 8]
        \op r8, [rdx + rcx * 8 + 8]
        mov [rdi + rcx * 8 + 8], r8
22:     mov r8, [rsi + rcx * 8 + 16]
        \op r8, [rdx + rcx * 8 + 16]
        mov [rdi + rcx * 8 + 16], r8
23:     mov r8, [rsi + rcx * 8 + 24]
        \op r8, [rdx + rcx * 8 + 24]
        mov [rdi + rcx * 8 + 24], r8
        lea rcx, [rcx + 4]
        jrcxz 30f
        jmp 20b
30:     setc al
        movzx eax, al
        ret
        .cfi_endproc
        .size \name, . - \name
        .endm

        CARRY_LOOP bigdig_add_n, adc
        CARRY_LOOP bigdig_sub_n, sbb

        .section .note.GNU-stack, "", @progbits
