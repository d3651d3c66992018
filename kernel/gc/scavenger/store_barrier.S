/* The store barrier: the runtime entries through which Lisp code stores into
   heap slots and symbol values, and the card marking they share.

   Invariants:
   - A value is stored before its card bit is set, both before the entry
     returns, and no entry holds a safepoint: a collection (which stops Lisp
     threads only at safepoints) never sees a store without its bit.
   - Bits are set by locked read-modify-write only (lock bts), so marks of
     neighbouring cards in one word are never lost.
   - Fast path (gc_setf_protect): slot above new_space_fence (new space, or
     memory above the heap), value at or below it, or a fixnum: store only.
     Lispstatic objects live in the zylmalloc heap, which lies above the Lisp
     heap (checked at start-up), so their references are never below the fence.
   - Marked: values up to GsNewTopLV, and lispstatic references while any
     exist (Gslispstatic_min <= v <= Gslispstatic_max). Card k =
     (slot >> 13) - card_base_page; k < 0 or past the bitmap: nothing.
   - The store entries lie between start_of_gc_runtime_2 and
     end_of_gc_runtime_2, the two slow paths between start_of_ggc_runtime and
     end_of_ggc_runtime; both ranges sit inside the runtime text range, so a
     fault on a bad slot address is analysed like a fault of compiled code.

   Register contract (runtime entries): arguments in rcx, rdx, r8; result in
   rcx with the carry flag clear; clobbers rax, rdx, r9, r10, r11; keeps
   rbx, r14, r15 and rsp. */
#include "kernel/calls/calls_asm.inc"

#define T_REF (-GC_T_SYMBOL_REF)
#define SYMBOL_VALUE_DISP (-0x13)   /* word 1 of a tag 0xb reference */
#define SYMBOL_SVV_DISP 0x15        /* word 6 of a tag 0xb reference */
#define LONG_LENGTH_DISP (-0xa)     /* word 1 of a tag 2 reference */
#define LONG_DATA_DISP (-0x2)       /* word 2 of a tag 2 reference */

/* Jumps to \mark when value \v needs its card marked, else to \done.
   Clobbers r10, r11. */
        .macro CLASSIFY v, mark, done
        mov r10, \v
        and r10d, 0xf
        cmp r10d, 6
        je \done
        test r10d, 7
        jz \done
        mov r11, [rip + GsNewTopLV@GOTPCREL]
        cmp \v, [r11]
        jbe \mark
        mov r11, [rip + Gslispstatic_count@GOTPCREL]
        cmp qword ptr [r11], 0
        jle \done
        mov r11, [rip + Gslispstatic_min@GOTPCREL]
        cmp \v, [r11]
        jb \done
        mov r11, [rip + Gslispstatic_max@GOTPCREL]
        cmp \v, [r11]
        ja \done
        jmp \mark
        .endm

/* rax := card index of slot \s; jumps to \done when outside the bitmap;
   r11 := the bitmap. Clobbers r10. */
        .macro CARD s, done
        mov rax, \s
        shr rax, 13
        sub rax, CELL(GC_CARD_BASE_PAGE)
        js \done
        mov r10, rax
        shr r10, 6
        mov r11, [rip + setf_protect_bmap_size@GOTPCREL]
        cmp r10, [r11]
        jae \done
        mov r11, [rip + setf_protect_bmap@GOTPCREL]
        mov r11, [r11]
        .endm

/* Sets the card bit of slot \s unless it is set already or the card lies
   outside the bitmap; then (or at once) continues at \done. */
        .macro MARK_CARD s, done
        CARD \s, \done
        bt [r11], rax                   /* a marked card costs no locked instruction */
        jc \done
        lock bts [r11], rax
        .endm

/* r11 := the binding cell of symbol \sym in force for the current thread.
   Clobbers rax, r10. */
        .macro BINDING_CELL sym
        mov r11, \sym
        mov r10, [\sym + SYMBOL_SVV_DISP]
1001:   mov eax, r10d
        and eax, 0xf
        cmp eax, 2
        jne 1003f                       /* not a vector: the symbol itself */
        mov rax, TB(BINDING_INDEX)
        cmp rax, [r10 + LONG_LENGTH_DISP]
        jae 1003f
        mov r10, [r10 + LONG_DATA_DISP + rax]
        test r10d, 1
        jz 1001b                        /* another symbol_value_vector */
        mov r11, r10
1003:
        .endm

        .section .text.sorted.zylrt5gcbar0,"ax",@progbits
FUNC start_of_gc_runtime_2
        ret
ENDFUNC start_of_gc_runtime_2

        .section .text.sorted.zylrt5gcbar1,"ax",@progbits

/* gc_setf_protect (slot 5): rcx value, rdx slot. */
FUNC gc_setf_protect
        mov [rdx], rcx
        cmp rdx, CELL(GC_NEW_SPACE_FENCE)
        ja 9f
        cmp rcx, CELL(GC_NEW_SPACE_FENCE)
        jbe 9f
        test ecx, 7
        jz 9f
        CLASSIFY rcx, 1f, 9f
1:      MARK_CARD rdx, 9f
9:      clc
        ret
ENDFUNC gc_setf_protect
        .globl gc_setf_protect_end
gc_setf_protect_end:

/* qsetq (slot 21): rcx value, rdx symbol; no barrier. */
FUNC qsetq
        BINDING_CELL rdx
        mov [r11 + SYMBOL_VALUE_DISP], rcx
        clc
        ret
ENDFUNC qsetq

/* gc_set_protect (slot 180): rcx value, rdx symbol. */
FUNC gc_set_protect
        BINDING_CELL rdx
        mov [r11 + SYMBOL_VALUE_DISP], rcx
        cmp r11, CELL(GC_NEW_SPACE_FENCE)
        ja 9f
        cmp rcx, CELL(GC_NEW_SPACE_FENCE)
        jbe 9f
        test ecx, 7
        jz 9f
        lea rdx, [r11 + SYMBOL_VALUE_DISP]
        jmp KSYM(gc_setf_protect_1)
9:      clc
        ret
ENDFUNC gc_set_protect

/* qsetloc (slot 128): rcx binding cell, rdx symbol: the current thread's
   element of the symbol's value vector := rcx. */
FUNC qsetloc
        mov r10, [rdx + SYMBOL_SVV_DISP]
        mov rax, TB(BINDING_INDEX)
        lea rdx, [r10 + LONG_DATA_DISP + rax]
        mov [rdx], rcx
        cmp rdx, CELL(GC_NEW_SPACE_FENCE)
        ja 9f
        cmp rcx, CELL(GC_NEW_SPACE_FENCE)
        jbe 9f
        jmp KSYM(gc_setf_protect_1)
9:      clc
        ret
ENDFUNC qsetloc

/* qsetlocd (slot 192): rcx binding cell, rdx symbol: pops a binding. The
   cell in force gets nil in its value word; the element gets rcx. */
FUNC qsetlocd
        mov r11, rdx
        mov r10, [rdx + SYMBOL_SVV_DISP]
        mov rax, TB(BINDING_INDEX)
        lea rdx, [r10 + LONG_DATA_DISP + rax]
        mov r10, [rdx]
1:      test r10d, 1
        jnz 2f                          /* the binding cell in force */
        mov r9d, r10d
        and r9d, 0xf
        cmp r9d, 2
        jne 3f
        cmp rax, [r10 + LONG_LENGTH_DISP]
        jae 3f
        mov r10, [r10 + LONG_DATA_DISP + rax]
        jmp 1b
3:      mov r10, r11                    /* the symbol itself */
2:      mov [rdx], rcx
        mov [r10 + SYMBOL_VALUE_DISP], r15
        cmp rdx, CELL(GC_NEW_SPACE_FENCE)
        ja 9f
        cmp rcx, CELL(GC_NEW_SPACE_FENCE)
        jbe 9f
        jmp KSYM(gc_setf_protect_1)
9:      clc
        ret
ENDFUNC qsetlocd

/* gc_setf_protect_atomic (slot 145): rcx expected, rdx slot, r8 new.
   rcx := t when swapped, else nil. */
FUNC gc_setf_protect_atomic
        mov rax, rcx
        lock cmpxchg [rdx], r8
        jne 8f
        cmp rdx, CELL(GC_NEW_SPACE_FENCE)
        ja 7f
        cmp r8, CELL(GC_NEW_SPACE_FENCE)
        jb 7f
        test r8d, 7
        jz 7f
        mov rcx, r8
        jmp KSYM(gc_setf_protect_2)
7:      lea rcx, [r15 + T_REF]
        clc
        ret
8:      mov rcx, r15
        clc
        ret
ENDFUNC gc_setf_protect_atomic

/* gc_set_protect_atomic (slot 162): rcx expected, rdx symbol, r8 new. */
FUNC gc_set_protect_atomic
        BINDING_CELL rdx
        lea rdx, [r11 + SYMBOL_VALUE_DISP]
        jmp KSYM(gc_setf_protect_atomic)
ENDFUNC gc_set_protect_atomic

        .section .text.sorted.zylrt5gcbar2,"ax",@progbits
FUNC end_of_gc_runtime_2
        ret
ENDFUNC end_of_gc_runtime_2

        .section .text.sorted.zylrt5ggc0,"ax",@progbits
FUNC start_of_ggc_runtime
        mov rcx, r15
        clc
        ret
ENDFUNC start_of_ggc_runtime

        .section .text.sorted.zylrt5ggc1,"ax",@progbits

/* gc_setf_protect_1 (slot 66): rcx value, rdx slot; the store is done.
   Tests the bit before the locked instruction. */
FUNC gc_setf_protect_1
        CLASSIFY rcx, 1f, 9f
1:      MARK_CARD rdx, 9f
9:      clc
        ret
ENDFUNC gc_setf_protect_1

/* gc_setf_protect_2 (slot 170): as gc_setf_protect_1, then rcx := t (the
   compare-and-swap entries end here after a successful swap). */
FUNC gc_setf_protect_2
        CLASSIFY rcx, 1f, 9f
1:      MARK_CARD rdx, 9f
9:      lea rcx, [r15 + T_REF]
        clc
        ret
ENDFUNC gc_setf_protect_2

        .section .text.sorted.zylrt5ggc2,"ax",@progbits
FUNC end_of_ggc_runtime
        mov rcx, r15
        clc
        ret
ENDFUNC end_of_ggc_runtime

        .section .note.GNU-stack,"",@progbits
