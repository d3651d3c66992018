/* The allocation entries of Lisp code.

   qcons, tcons, mcons (slots 0, 134, 155; while annotating consing is on,
   slots 0 and 134 hold mcons): car in rcx, cdr in rdx. Frameless: a load, a
   compare, three stores (the next pointer written back whole rather than
   added to in memory) and a return, on the thread's own cons page; a full or
   absent page continues in lisp_cons (a jump: same arguments, same return
   address, rax := the count 2). Result in rcx, carry clear: the compare is
   limit - next, which borrows only if next were past the limit, and nothing
   after it touches the flags. tcons and mcons reload r14 from the caller's
   word 1. Clobber r11.
   Each cons also asks for the line CONS_PREFETCH_AHEAD bytes on to be
   fetched for writing (cons_prefetch.h). A prefetch never faults, so one
   past the page or the half is harmless.
   They lie in the gc-runtime range between start_of_gc_runtime and
   end_of_gc_runtime (one-instruction markers).

   new_other (slot 142): rcx the object's raw byte size from its header on.
   Sizes up to 64 are cut from the thread's small-object region here: the
   prefix (word 0 := 0, stamp and flags 0 as one word), the region's filler
   shrunk or made a hole, the page map lowered when the object starts in a
   page above the region's base. Anything else (a larger size, a size
   negative read as signed, an exhausted region) goes to new_other_slow with
   the same arguments. Result: the reference (tag 2), carry clear; header and
   body unwritten. Clobbers rax, rdx, r10, r11.

   lisp_cons, new_other_slow and the other bodies: C++ behind the adapter. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"
#include "kernel/alloc/new_other_inline.inc"
#include "kernel/alloc/cons_prefetch.h"

        GC_RUNTIME_TEXT(00)
FUNC start_of_gc_runtime
        ret
ENDFUNC start_of_gc_runtime

        .macro CONS_FAST name, reload
        .p2align 6              /* the whole entry in one line of code */
FUNC \name
        mov r11, TB(CONSINFO_NEXT)
        cmp TB(CONSINFO_LIMIT), r11     /* next < limit: carry clear */
        je 1f
        mov [r11 - 0x11], rcx
        mov [r11 - 0x9], rdx
        prefetchw [r11 - 0x11 + CONS_PREFETCH_AHEAD]
        lea rcx, [r11 + 16]
        mov TB(CONSINFO_NEXT), rcx
        mov rcx, r11
        .if \reload
        mov r14, [rsp + AT_ENTRY_CALLER_FUNCTION]
        .endif
        ret
1:      mov eax, FIX(2)
        jmp lisp_cons_l
ENDFUNC \name
        .endm

        GC_RUNTIME_TEXT(06)
        CONS_FAST qcons, 0
        GC_RUNTIME_TEXT(07)
        CONS_FAST tcons, 1
        GC_RUNTIME_TEXT(08)
        CONS_FAST mcons, 1

        GC_RUNTIME_TEXT(14)
FUNC end_of_gc_runtime
        ret
ENDFUNC end_of_gc_runtime

        RUNTIME_TEXT

FUNC new_other
        cmp rcx, 64
        ja 9f
        NEW_OTHER_SMALL 9f
        clc
        ret
9:      mov eax, FIX(1)
        jmp new_other_slow_l
ENDFUNC new_other

        RUNTIME_ENTRY lisp_cons, lisp_cons_body
        RUNTIME_ENTRY new_other_slow, new_other_body
        RUNTIME_ENTRY set_annotating_consing, set_annotating_consing_body
        RUNTIME_ENTRY set_normal_consing, set_normal_consing_body

        .section .note.GNU-stack,"",@progbits
