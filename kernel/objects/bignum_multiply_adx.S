/* The multiplication's inner loops and the division's multiply-and-subtract
   with mulx, adcx and adox: two carry chains (CF for the high halves moving
   up, OF for the row being added to) run side by side, so nothing between
   the first and the last step may touch those flags: the loop counts with
   lea and ends on jrcxz.

   uint64_t bigdig_addmul_1_adx(uint32_t* rp, const uint32_t* up, size_t n,
                                uint64_t v)      System V; n >= 1
     rp[0..n) += up[0..n) * v on 64-bit limbs; returns the carry limb.
   Clobbers rax, rcx, rdx, rsi, rdi, r8, r9, r11 and the flags.

   Four steps per pass (FOUR_STEPS), entered by ENTER_FOUR_STEPS. Steps
   alternate the high half between r9 and r8, so the previous step's high
   half is always in the other one; both start at 0. */
#include "kernel/objects/bignum_loop_entry.inc"
        .intel_syntax noprefix
        .text

/* Four steps of a loop, limb offsets 0 to 24, then the count; falls
   through to label 30 when the limbs are done. */
        .macro FOUR_STEPS step
20:     \step r9, r8, 0
21:     \step r8, r9, 8
22:     \step r9, r8, 16
23:     \step r8, r9, 24
        lea rcx, [rcx + 4]
        jrcxz 30f
        jmp 20b
30:
        .endm

        .macro MULX_FUNC name
        LIMB_FUNC \name
        MULX_LOOP_SETUP
        .p2align 4
        .endm

        .macro MULX_END name
        mov rax, r8
        ret
        .cfi_endproc
        .size \name, . - \name
        .endm

/* r[i] += u[i] * v: the product's low half plus the previous high half (CF
   chain) plus r[i] (OF chain). */
        .macro ADDMUL_STEP hi, prev, off
        mulx \hi, rax, [rsi + rcx * 8 + \off]
        adcx rax, \prev
        adox rax, [rdi + rcx * 8 + \off]
        mov [rdi + rcx * 8 + \off], rax
        .endm

        MULX_FUNC bigdig_addmul_1_adx
        FOUR_STEPS ADDMUL_STEP
        mov eax, 0
        adcx r8, rax
        adox r8, rax
        MULX_END bigdig_addmul_1_adx

/* uint64_t bigdig_mul_1_mulx(uint32_t* rp, const uint32_t* up, size_t n,
                               uint64_t v)      System V; n >= 1
     rp[0..n) := up[0..n) * v on 64-bit limbs; returns the high limb. One
   carry chain (CF) through adc. Clobbers rax, rcx, rdx, rsi, rdi, r8, r9
   and the flags. */
        .macro MUL_STEP hi, prev, off
        mulx \hi, rax, [rsi + rcx * 8 + \off]
        adc rax, \prev
        mov [rdi + rcx * 8 + \off], rax
        .endm

        MULX_FUNC bigdig_mul_1_mulx
        FOUR_STEPS MUL_STEP
        mov eax, 0
        adc r8, rax
        MULX_END bigdig_mul_1_mulx

/* uint64_t bigdig_submul_1_adx(uint32_t* rp, const uint32_t* vp, size_t n,
                                 uint64_t q)      System V; n >= 1
     rp[0..n) -= vp[0..n) * q on 64-bit limbs; returns the borrow limb.
   The subtraction runs as an addition to the complement, r - x =
   ~(~r + x), so that both chains are additions: OF carries the products'
   high halves up, CF the subtraction's borrows. Clobbers rax, rcx, rdx, rsi,
   rdi, r8 to r10 and the flags. */
        .macro SUBMUL_STEP hi, prev, off
        mulx \hi, rax, [rsi + rcx * 8 + \off]
        adox rax, \prev
        mov r10, [rdi + rcx * 8 + \off]
        not r10
        adcx r10, rax
        not r10
        mov [rdi + rcx * 8 + \off], r10
        .endm

        MULX_FUNC bigdig_submul_1_adx
        FOUR_STEPS SUBMUL_STEP
        mov eax, 0
        adox r8, rax
        adcx r8, rax
        MULX_END bigdig_submul_1_adx

/* void bigdig_mul_basecase_adx(uint32_t* rp, const uint32_t* up, size_t un,
                                const uint32_t* vp, size_t vn)
                                                 System V; un >= vn >= 1
     rp[0..un + vn) := up[0..un) * vp[0..vn) on 64-bit limbs: the first row
   by MUL_STEP, each further limb of vp by ADDMUL_STEP one limb higher, all
   in one frame. Every row has the same length, so the entry into the
   four-step loop takes the same branch each time. Clobbers rax, rcx, rdx,
   rsi, rdi, r8 to r11 and the flags. */
/* A row's start: its multiplier limb into rdx, the count back to -un, both
   high halves and the flags cleared, into the four-step loop. */
        .macro ROW_START
        mov rdx, [r12]
        mov rcx, r11
        neg rcx
        mov eax, r11d
        xor r9d, r9d
        ENTER_FOUR_STEPS xor r8d, r8d
        .endm

        LIMB_FUNC bigdig_mul_basecase_adx
        push r12
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r12, 0
        push r13
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset r13, 0
        mov r12, rcx                    /* vp, one limb on per row */
        mov r13, r8                     /* rows left */
        mov r11, rdx                    /* un */
        lea rsi, [rsi + rdx * 8]        /* end of up */
        lea rdi, [rdi + rdx * 8]        /* end of the row, one limb on per row */
        ROW_START
        FOUR_STEPS MUL_STEP
        mov eax, 0
        adc r8, rax
        mov [rdi], r8
40:     sub r13, 1
        je 50f
        add r12, 8
        add rdi, 8
        ROW_START
        FOUR_STEPS ADDMUL_STEP
        mov eax, 0
        adcx r8, rax
        adox r8, rax
        mov [rdi], r8
        jmp 40b
50:     pop r13
        .cfi_adjust_cfa_offset -8
        .cfi_restore r13
        pop r12
        .cfi_adjust_cfa_offset -8
        .cfi_restore r12
        ret
        .cfi_endproc
        .size bigdig_mul_basecase_adx, . - bigdig_mul_basecase_adx

        .section .note.GNU-stack, "", @progbits
