/* The multiplication's inner loops (and the division's multiply-and-subtract)
   with mulx, adcx and adox: two carry
   chains (CF for the high halves moving up, OF for the row being added to)
   run side by side, so nothing between the first and the last step may
   touch those flags: the loop counts with lea and ends on jrcxz.

   uint64_t bigdig_addmul_1_adx(uint32_t* rp, const uint32_t* up, size_t n,
                                uint64_t v)      System V; n >= 1
     rp[0..n) += up[0..n) * v on 64-bit limbs; returns the carry limb.
   Clobbers rax, rcx, rdx, rsi, rdi, r8, r9, r11 and the flags.

   Four steps per pass, entered by ENTER_FOUR_STEPS. Steps alternate the
   high half between r9 and r8, so the previous step's high half is always
   in the other one; both start at 0. */
#include "kernel/objects/bignum_loop_entry.inc"
        .intel_syntax noprefix
        .text
        .p2align 4
        .globl bigdig_addmul_1_adx
        .hidden bigdig_addmul_1_adx
        .type bigdig_addmul_1_adx, @function
bigdig_addmul_1_adx:
        .cfi_startproc
        MULX_LOOP_SETUP
        .p2align 4
20:     mulx r9, rax, [rsi + rcx * 8]
        adcx rax, r8
        adox rax, [rdi + rcx * 8]
        mov [rdi + rcx * 8], rax
21:     mulx r8, rax, [rsi + rcx * 8 + 8]
        adcx rax, r9
        adox rax, [rdi + rcx * 8 + 8]
        mov [rdi + rcx * 8 + 8], rax
22:     mulx r9, rax, [rsi + rcx * 8 + 16]
        adcx rax, r8
        adox rax, [rdi + rcx * 8 + 16]
        mov [rdi + rcx * 8 + 16], rax
23:     mulx r8, rax, [rsi + rcx * 8 + 24]
        adcx rax, r9
        adox rax, [rdi + rcx * 8 + 24]
        mov [rdi + rcx * 8 + 24], rax
        lea rcx, [rcx + 4]
        jrcxz 30f
        jmp 20b
30:     mov eax, 0
        adcx r8, rax
        adox r8, rax
        mov rax, r8
        ret
        .cfi_endproc
        .size bigdig_addmul_1_adx, . - bigdig_addmul_1_adx

/* uint64_t bigdig_mul_1_mulx(uint32_t* rp, const uint32_t* up, size_t n,
                               uint64_t v)      System V; n >= 1
     rp[0..n) := up[0..n) * v on 64-bit limbs; returns the high limb. One
   carry chain (CF) through adc. Clobbers rax,
   rcx, rdx, rsi, rdi, r8, r9 and the flags. */
        .p2align 4
        .globl bigdig_mul_1_mulx
        .hidden bigdig_mul_1_mulx
        .type bigdig_mul_1_mulx, @function
bigdig_mul_1_mulx:
        .cfi_startproc
        MULX_LOOP_SETUP
        .p2align 4
20:     mulx r9, rax, [rsi + rcx * 8]
        adc rax, r8
        mov [rdi + rcx * 8], rax
21:     mulx r8, rax, [rsi + rcx * 8 + 8]
        adc rax, r9
        mov [rdi + rcx * 8 + 8], rax
22:     mulx r9, rax, [rsi + rcx * 8 + 16]
        adc rax, r8
        mov [rdi + rcx * 8 + 16], rax
23:     mulx r8, rax, [rsi + rcx * 8 + 24]
        adc rax, r9
        mov [rdi + rcx * 8 + 24], rax
        lea rcx, [rcx + 4]
        jrcxz 30f
        jmp 20b
30:     mov eax, 0
        adc rax, r8
        ret
        .cfi_endproc
        .size bigdig_mul_1_mulx, . - bigdig_mul_1_mulx

/* uint64_t bigdig_submul_1_adx(uint32_t* rp, const uint32_t* vp, size_t n,
                                 uint64_t q)      System V; n >= 1
     rp[0..n) -= vp[0..n) * q on 64-bit limbs; returns the borrow limb.
   The subtraction runs as an addition to the complement, r - x =
   ~(~r + x), so that both chains are additions: OF carries the products'
   high halves up, CF the subtraction's borrows. Clobbers rax, rcx, rdx, rsi,
   rdi, r8 to r10 and the flags. */
        .p2align 4
        .globl bigdig_submul_1_adx
        .hidden bigdig_submul_1_adx
        .type bigdig_submul_1_adx, @function
bigdig_submul_1_adx:
        .cfi_startproc
        MULX_LOOP_SETUP
        .p2align 4
20:     mulx r9, rax, [rsi + rcx * 8]
        adox rax, r8
        mov r10, [rdi + rcx * 8]
        not r10
        adcx r10, rax
        not r10
        mov [rdi + rcx * 8], r10
21:     mulx r8, rax, [rsi + rcx * 8 + 8]
        adox rax, r9
        mov r10, [rdi + rcx * 8 + 8]
        not r10
        adcx r10, rax
        not r10
        mov [rdi + rcx * 8 + 8], r10
22:     mulx r9, rax, [rsi + rcx * 8 + 16]
        adox rax, r8
        mov r10, [rdi + rcx * 8 + 16]
        not r10
        adcx r10, rax
        not r10
        mov [rdi + rcx * 8 + 16], r10
23:     mulx r8, rax, [rsi + rcx * 8 + 24]
        adox rax, r9
        mov r10, [rdi + rcx * 8 + 24]
        not r10
        adcx r10, rax
        not r10
        mov [rdi + rcx * 8 + 24], r10
        lea rcx, [rcx + 4]
        jrcxz 30f
        jmp 20b
30:     mov eax, 0
        adox r8, rax
        adcx r8, rax
        mov rax, r8
        ret
        .cfi_endproc
        .size bigdig_submul_1_adx, . - bigdig_submul_1_adx

        .section .note.GNU-stack, "", @progbits
