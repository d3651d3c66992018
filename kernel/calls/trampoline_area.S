/* The trampoline area: 48 bytes of code that the global table copies to
 * nil + 0x7f7 and that function objects use as entry points. Every jump goes
 * through a global cell addressed from r15 (nil), so the copy runs wherever
 * the table lies and follows the kernel's code when the cells are relinked.
 *
 *   offset  label                         code
 *   0       gtrampstart (closure entry)   mov %r14,0x30(%rsp); mov -2(%r14),%r14;
 *                                         jmp *-0xa(%r14)
 *   13      gt_undeffunc                  jmp *-0x3b9(%r15)
 *   20      gt_illeg_macro_or_spec_call   jmp *-0x3c9(%r15)
 *   27      gt_comp_to_interp             jmp *-0x3d1(%r15)
 *   34      gt_comp_to_byte               jmp *-0x4f9(%r15)
 *   41      gt_fwrap_start                jmp *-0x8e1(%r15)
 *   48      gtrampend
 *
 * Inputs: r15 nil; for the closure entry r14 the closure (tag 2), whose word 2
 * is its function and that function's word 1 its entry. Clobbers r14 only.
 * The byte lengths are asserted at assembly time: the copies' addresses are
 * kept in cells at these fixed offsets. */
#include "global_table_offsets.h"

        .section .text.trampoline_area,"ax",@progbits
        .p2align 4
        .globl gtrampstart, gt_undeffunc, gt_illeg_macro_or_spec_call
        .globl gt_comp_to_interp, gt_comp_to_byte, gt_fwrap_start, gtrampend
        .type gtrampstart,@function
        .type gtrampend,@object
gtrampstart:
        .cfi_startproc
        movq %r14, 0x30(%rsp)
        movq -0x2(%r14), %r14
        jmp *-0xa(%r14)
gt_undeffunc:
        jmp *-GC_UNDEFFUNC(%r15)
gt_illeg_macro_or_spec_call:
        jmp *-GC_ILLEG_MACRO_OR_SPEC_CALL(%r15)
gt_comp_to_interp:
        jmp *-GC_COMP_TO_INTERP(%r15)
gt_comp_to_byte:
        jmp *-GC_COMP_TO_BYTE(%r15)
gt_fwrap_start:
        jmp *-GC_FWRAP_START(%r15)
gtrampend:
        .cfi_endproc
        .size gtrampstart, gtrampend - gtrampstart
        .size gtrampend, 0

        .if (gt_undeffunc - gtrampstart) != TRAMPOLINE_UNDEFFUNC
        .error "closure entry is not 13 bytes"
        .endif
        .if (gt_illeg_macro_or_spec_call - gtrampstart) != TRAMPOLINE_ILLEG_MACRO_OR_SPEC_CALL
        .error "gt_illeg_macro_or_spec_call misplaced"
        .endif
        .if (gt_comp_to_interp - gtrampstart) != TRAMPOLINE_COMP_TO_INTERP
        .error "gt_comp_to_interp misplaced"
        .endif
        .if (gt_comp_to_byte - gtrampstart) != TRAMPOLINE_COMP_TO_BYTE
        .error "gt_comp_to_byte misplaced"
        .endif
        .if (gt_fwrap_start - gtrampstart) != TRAMPOLINE_FWRAP_START
        .error "gt_fwrap_start misplaced"
        .endif
        .if (gtrampend - gtrampstart) != TRAMPOLINE_AREA_SIZE
        .error "trampoline area is not 48 bytes"
        .endif

        .section .note.GNU-stack,"",@progbits
