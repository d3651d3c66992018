/* The generic integer entries and the bignum routines reached by slot.

   Entries with a fixnum fast path (integer_add, integer_subtract,
   integer_multiply, shift_left, shift_right, logical_and, logical_or,
   logical_xor, logical_not) answer there without a frame when every operand
   is a fixnum and the result is one: inputs rcx, rdx (and the count in rax,
   kept); output rcx with the carry flag clear, r14 reloaded from the
   caller's frame; clobbers r8 to r11. An overflowing sum or difference is
   boxed by fixnum_or_bignum, an overflowing product by big_fix_prod. Any
   other case goes with the registers as they came to the entry's adapter
   (RUNTIME_ENTRY, kernel/calls/runtime_entry.inc), whose C++ body handles
   every case. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

/* Both rcx and rdx fixnums, else to \slow. */
        .macro BOTH_FIXNUMS slow
        mov r11d, ecx
        or r11d, edx
        test r11d, 7
        jnz \slow
        .endm

        .macro RETURN_RCX
        mov r14, [rsp + AT_ENTRY_CALLER_FUNCTION]
        clc
        ret
        .endm

/* Tagged add or subtract; on overflow the untagged result (62 bits) goes
   to fixnum_or_bignum (slot 23), which boxes it. */
        .macro ADDITIVE name, op
FUNC \name
        BOTH_FIXNUMS KSYM(\name\()_generic)
        mov r11, rcx
        \op r11, rdx
        jo 1f
        mov rcx, r11
        RETURN_RCX
1:      sar rcx, 3
        sar rdx, 3
        \op rcx, rdx
        mov eax, FIX(1)
        jmp SLOT(23)
ENDFUNC \name
        RUNTIME_ENTRY \name\()_generic, \name\()_body
        .endm

        ADDITIVE integer_add, add
        ADDITIVE integer_subtract, sub

/* The product of tagged x and untagged y is the tagged product; when it
   overflows, big_fix_prod makes the bignum. */
FUNC integer_multiply
        BOTH_FIXNUMS KSYM(integer_multiply_generic)
        mov r11, rdx
        sar r11, 3
        mov r10, rcx
        imul r10, r11
        jo KSYM(big_fix_prod)
        mov rcx, r10
        RETURN_RCX
ENDFUNC integer_multiply
        RUNTIME_ENTRY integer_multiply_generic, integer_multiply_body
        RUNTIME_ENTRY big_fix_prod, big_fix_prod_body

/* shift_left: a fixnum by fewer than 61 bits whose shifted-out bits all
   equal its sign. */
FUNC shift_left
        BOTH_FIXNUMS KSYM(shift_left_generic)
        mov r11, rdx
        sar r11, 3
        cmp r11, 61
        jae KSYM(shift_left_generic)
        mov r10, rcx
        mov rcx, r11
        mov r9, r10
        shl r9, cl
        mov r8, r9
        sar r8, cl
        cmp r8, r10
        jne 1f
        mov rcx, r9
        RETURN_RCX
1:      mov rcx, r10
        jmp KSYM(shift_left_generic)
ENDFUNC shift_left
        RUNTIME_ENTRY shift_left_generic, shift_left_body

/* shift_right: a fixnum shifted arithmetically by min(count, 63), its tag
   bits cleared. */
FUNC shift_right
        BOTH_FIXNUMS KSYM(shift_right_generic)
        mov r11, rdx
        sar r11, 3
        cmp r11, 63
        jbe 1f
        mov r11d, 63
1:      mov r10, rcx
        mov rcx, r11
        sar r10, cl
        and r10, -8
        mov rcx, r10
        RETURN_RCX
ENDFUNC shift_right
        RUNTIME_ENTRY shift_right_generic, shift_right_body

/* Two fixnums: the operation on the tagged words (tag bits stay zero). */
        .macro LOGICAL name, op
FUNC \name
        BOTH_FIXNUMS KSYM(\name\()_generic)
        \op rcx, rdx
        RETURN_RCX
ENDFUNC \name
        RUNTIME_ENTRY \name\()_generic, \name\()_body
        .endm

        LOGICAL logical_and, and
        LOGICAL logical_or, or
        LOGICAL logical_xor, xor

FUNC logical_not
        test cl, 7
        jnz KSYM(logical_not_generic)
        not rcx
        and rcx, -8
        RETURN_RCX
ENDFUNC logical_not
        RUNTIME_ENTRY logical_not_generic, logical_not_body

        RUNTIME_ENTRY integer_divide, integer_divide_body
        RUNTIME_ENTRY integer_truncate, integer_truncate_body
        RUNTIME_ENTRY integer_rem, integer_rem_body
        RUNTIME_ENTRY integer_length, integer_length_body
        RUNTIME_ENTRY ldb, ldb_body
        RUNTIME_ENTRY big_extract, big_extract_body
        RUNTIME_ENTRY intfloat_to_float, intfloat_to_float_body
        RUNTIME_ENTRY list_nreverse, list_nreverse_body
        RUNTIME_ENTRY rs_bitop, rs_bitop_body
        RUNTIME_ENTRY rs_bit_equal, rs_bit_equal_body
        RUNTIME_ENTRY bignum_rem, bignum_rem_body
        RUNTIME_ENTRY prunebig, prunebig_body
        RUNTIME_ENTRY prunestackedbig, prunestackedbig_body, 0
        RUNTIME_ENTRY copybig, copybig_body
        RUNTIME_ENTRY mi_in_bignum, mi_in_bignum_body, 0
        RUNTIME_ENTRY one_bigit_div_in_place, one_bigit_div_in_place_body
        RUNTIME_ENTRY pointer_to_address, pointer_to_address_body, 0

        .section .note.GNU-stack,"",@progbits
