/* Throw: throw and closed_throw search the thread's catch chain, unwind the
   thread's dynamic state to the chosen catch frame and resume the code that
   made it. The throw resets rsp and clink past any native and C++ frames in
   between; no destructor runs there (C++ bodies are noexcept and hold no
   resource across a call into Lisp).

   The thrower's frame (marker 6, 0x78 bytes; every word up to word 13 is a
   Lisp word the stack scan visits):
     word 10  the tag
     word 11  the value, or the package of several values
     word 12  fixnum 1: one value; 0: a package
     word 13  the chosen catch frame while unwinding (a stack address)

   Order of the unwinding (every step on the current thread only):
     1. frame descriptors of frames below the target's stack pointer cleared
        and dropped;
     2. the interrupt word shifted right by 8 (compare-and-swap, only when
        the shift changes it: 0 and -1 stay);
     3. bindings undone down to the target's depth;
     4. catch_chain := the target, clink := its saved record;
     5. the target's words 6 and 7 := the tag and the value.
   A throw of one value to a cleanup frame carries it packed (count 1), so
   that the cleanup code's closed_throw of word 7 always gets a package.
   No catcher: internal error 15 before any unwinding. If the error returns,
   the first cleanup frame takes the throw; without one the error is raised
   again: no frame that is gone is ever resumed.

   A throw builds no frame unless a frame descriptor lies in the way or a
   package must be allocated (no values vector on the thread): steps 2 and
   3 run from the registers (the unbinding allocates nothing and cannot
   collect) and the chosen frame is resumed. Several values are packed into
   the thread's values vector first, as close_values does. Anything else
   takes the framed path, before any step has been taken, from the same
   registers (or from the package). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/control_asm.inc"

        RUNTIME_TEXT

#define TH_SIZE 0x78
#define TH_TAG 0x50
#define TH_VALUE 0x58
#define TH_ONE 0x60
#define TH_TARGET 0x68

/* Under AddressSanitizer: the frames a throw discards (C++ bodies, native
   code) leave their redzones poisoned; clear them as longjmp does before
   rsp moves. Clobbers the System V caller-saved registers. */
        .macro FORGET_DISCARDED_FRAMES
#if defined(__SANITIZE_ADDRESS__)
        call __asan_handle_no_return@PLT
#endif
        .endm

        .macro THROW_FRAME
        FIXED_FRAME TH_SIZE, FRAME_MARKER_RUNTIME
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        /* The home words too: the error a throw may raise can collect. */
        mov [rsp + FRAME_HOME_OFFSET], r15
        mov [rsp + FRAME_HOME_OFFSET + 8], r15
        mov [rsp + FRAME_HOME_OFFSET + 16], r15
        mov [rsp + FRAME_HOME_OFFSET + 24], r15
        mov [rsp + TH_TAG], rbp
        mov [rsp + TH_VALUE], r15
        mov qword ptr [rsp + TH_ONE], 0
        mov qword ptr [rsp + TH_TARGET], 0
        .endm

/* r10 := the frame a throw of tag rbp goes to: the first cleanup frame
   met before the catcher, else the catcher; jumps to \none when no frame
   has the tag. r13 := the unwind marker tag. Clobbers r11, r12. */
        .macro CHOOSE_FRAME none
        mov r10, TB(CATCH_CHAIN)
        mov r13, CELL(GC_UNWIND_MARKER_TAG)
        xor r12d, r12d
7401:   test r10, r10
        jz \none
        mov r11, [r10 + CATCH_TAG_OFFSET]
        cmp r11, rbp
        je 7403f
        cmp r11, r13
        jne 7402f
        test r12, r12
        cmovz r12, r10
7402:   mov r10, [r10 + CATCH_NEXT_OFFSET]
        jmp 7401b
7403:   test r12, r12
        cmovnz r10, r12
        .endm

/* Steps 1 to 3 for frame r10 (tag rbp, value or package rcx) with no
   frame of its own; jumps to \framed, with nothing done yet, when a frame
   descriptor is in the way. The common case (the interrupt word stays, the
   binding depth matches) falls through; the rest is UNDO_FRAMELESS_REST
   with the same \id, placed after a path's final jump where the unwind
   rule is the entry's. Keeps rbx, rcx, rbp, r10 and r14; clobbers rax, r8,
   r9, r11 to r13, rdi and rsi. */
        .macro UNDO_FRAMELESS framed, id
#if defined(__SANITIZE_ADDRESS__)
        jmp \framed
#else
        cmp TB(FRAME_DESCRIPTOR_LIST), r15
        jne \framed
        /* The shift leaves only 0 and -1 as they are: (word + 1) >> 1 is 0
           for those alone. */
        mov rax, TB(INTERRUPT_WORD)
        lea r11, [rax + 1]
        shr r11, 1
        jnz .Lundo_shift_\id
.Lundo_shifted_\id:
        mov r11, [r10 + CATCH_DEPTH_OFFSET]
        cmp TB(BINDSTACK_TOP), r11
        jne .Lundo_unbind_\id
.Lundo_unbound_\id:
#endif
        .endm

        .macro UNDO_FRAMELESS_REST id
#if !defined(__SANITIZE_ADDRESS__)
.Lundo_shift_\id:
        mov r11, rax
        sar r11, 8
        cmp r11, rax
        je .Lundo_shifted_\id
        lock cmpxchg TB(INTERRUPT_WORD), r11
        jne .Lundo_shift_\id
        jmp .Lundo_shifted_\id
.Lundo_unbind_\id:
        mov r8, rbp
        mov r9, r10
        mov rbp, r11
        call unbind_to_l
        mov rbp, r8
        mov r10, r9
        jmp .Lundo_unbound_\id
#endif
        .endm

/* Steps 4 and 5 and the resumption of frame r10 (tag rbp, value or
   package rcx), from registers: rsp becomes the frame's, r11 := where it
   resumes. */
        .macro RESUME_FRAME
        mov TB(CATCH_CHAIN), r10
        mov r11, [r10 + CATCH_CLINK_OFFSET]
        mov TB(CLINK), r11
        mov [r10 + CATCH_TAG_OFFSET], rbp
        mov [r10 + CATCH_VALUE_OFFSET], rcx
        mov rbp, [r10 + CATCH_RBP_OFFSET]
        mov rsp, [r10 + CATCH_SP_OFFSET]
        .cfi_def_cfa rsp, 8
        mov r14, [rsp + FRAME_FUNCTION_OFFSET]
        mov r11, [r14 + 0xe]                    /* word 4: the code vector */
        mov r12, [r10 + CATCH_RESUME_OFFSET]
        sar r12, 3
        lea r11, [r11 + LONGV_DATA_DISP + r12]
        .endm

/* Delivers package rcx to the code at r11 resumed with frame r10: as one
   value unless the frame's word 8 is nil, else unpacked. */
        .macro DELIVER_PACKAGE
        cmp [r10 + CATCH_MODE_OFFSET], r15
        jne 7421f
        mov r13, r11
        mov r10, rcx
        UNPACK_PACKAGE r10
        cmp rax, FIX(1)
        jne 7422f
        clc
        jmp r13
7422:   stc
        jmp r13
7421:   mov eax, FIX(1)
        clc
        jmp r11
        .endm

/* The common throw, tested before anything is changed: the newest catch
   frame r10 has the tag (which is not the unwind marker's), no frame
   descriptor is listed, the interrupt word's shift would leave it as it is
   and the binding depth already matches. Then steps 1 to 3 have nothing to
   do and the frame is resumed at once, every test falling through (a taken
   branch costs more here than the tests). Else jumps to \other, having
   changed nothing; clobbers r10 to r12. */
        .macro NEWEST_CATCHER_READY other
#if defined(__SANITIZE_ADDRESS__)
        jmp \other
#else
        mov r10, TB(CATCH_CHAIN)
        test r10, r10
        jz \other
        cmp [r10 + CATCH_TAG_OFFSET], rbp
        jne \other
        cmp rbp, CELL(GC_UNWIND_MARKER_TAG)
        je \other
        cmp TB(FRAME_DESCRIPTOR_LIST), r15
        jne \other
        mov r11, TB(INTERRUPT_WORD)
        mov r12, r11
        sar r12, 8
        cmp r12, r11
        jne \other
        mov r11, [r10 + CATCH_DEPTH_OFFSET]
        cmp TB(BINDSTACK_TOP), r11
        jne \other
#endif
        .endm

/* throw: rbp the tag; the values (count in rax). */
        .p2align 6
FUNC throw
        cmp rax, FIX(1)
        jne 5f
        NEWEST_CATCHER_READY 1f
        .cfi_remember_state
        RESUME_FRAME
        mov eax, FIX(1)
        clc
        jmp r11
        .cfi_restore_state
1:      CHOOSE_FRAME throw_framed
        cmp [r10 + CATCH_TAG_OFFSET], r13
        je 2f
        UNDO_FRAMELESS throw_framed, throw_one
        .cfi_remember_state
        RESUME_FRAME
        mov eax, FIX(1)
        clc
        jmp r11
        .cfi_restore_state
2:      /* A cleanup frame gets the value packed, in the thread's values
           vector when it has one (else the framed path allocates). */
        mov r12, TB(MV_VECTOR)
        mov r11d, r12d
        and r11d, 0xf
        cmp r11d, 2
        jne throw_framed
        UNDO_FRAMELESS throw_framed, throw_cleanup
        mov r12, TB(MV_VECTOR)
        mov r11, [r12 + MV_SLOT_DISP(1)]
        mov TB(MV_VECTOR), r11
        mov qword ptr [r12 + MV_SLOT_DISP(0)], FIX(1)
        mov [r12 + MV_SLOT_DISP(1)], rcx
        mov rcx, r12
        .cfi_remember_state
        RESUME_FRAME
        DELIVER_PACKAGE
        .cfi_restore_state
5:      /* Several values (or none): the thread's values vector becomes
           their package, as in close_values; without one the framed path
           allocates it. */
        mov r10, TB(MV_VECTOR)
        mov r11d, r10d
        and r11d, 0xf
        cmp r11d, 2
        jne throw_framed
        mov r11, [r10 + MV_SLOT_DISP(1)]
        mov TB(MV_VECTOR), r11
        PACK_REGISTERS r10
        mov rcx, r10
        CHOOSE_FRAME throw_package_framed
        UNDO_FRAMELESS throw_package_framed, throw_package
        .cfi_remember_state
        RESUME_FRAME
        DELIVER_PACKAGE
        .cfi_restore_state
        UNDO_FRAMELESS_REST throw_one
        UNDO_FRAMELESS_REST throw_cleanup
        UNDO_FRAMELESS_REST throw_package
throw_framed:
        THROW_FRAME
        cmp rax, FIX(1)
        jne 1f
        mov [rsp + TH_VALUE], rcx
        mov qword ptr [rsp + TH_ONE], FIX(1)
        jmp throw_search
1:      call close_values_l
        mov [rsp + TH_VALUE], rcx
        jmp throw_search
        /* The package of several values already in rcx. */
throw_package_framed:
        .cfi_def_cfa rsp, 8
        THROW_FRAME
        mov [rsp + TH_VALUE], rcx
        jmp throw_search
ENDFUNC throw

/* closed_throw: rbp the tag, rcx a package; the frame-return tag takes
   the frame-return path. */
        .p2align 6
FUNC closed_throw
        cmp rbp, CELL(GC_FRAME_RETURN_TAG)
        je closed_throw_framed
        NEWEST_CATCHER_READY 1f
        .cfi_remember_state
        RESUME_FRAME
        DELIVER_PACKAGE
        .cfi_restore_state
1:      CHOOSE_FRAME closed_throw_framed
        UNDO_FRAMELESS closed_throw_framed, closed
        .cfi_remember_state
        RESUME_FRAME
        DELIVER_PACKAGE
        .cfi_restore_state
        UNDO_FRAMELESS_REST closed
closed_throw_framed:
        THROW_FRAME
        mov [rsp + TH_VALUE], rcx
        cmp rbp, CELL(GC_FRAME_RETURN_TAG)
        je frame_return_throw
        jmp throw_search
ENDFUNC closed_throw

/* The search, from a thrower's frame at rsp. */
FUNC throw_search
        .cfi_def_cfa rsp, TH_SIZE + 8
        mov rbp, [rsp + TH_TAG]
        mov r13, CELL(GC_UNWIND_MARKER_TAG)
        mov r10, TB(CATCH_CHAIN)
        xor r12d, r12d
1:      test r10, r10
        jz 5f
        mov r11, [r10 + CATCH_TAG_OFFSET]
        cmp r11, rbp
        je 3f
        test r12, r12
        jnz 2f
        cmp r11, r13
        jne 2f
        mov r12, r10
2:      mov r10, [r10 + CATCH_NEXT_OFFSET]
        jmp 1b
3:      test r12, r12
        jz throw_unwind
        mov r10, r12
        jmp throw_unwind
5:      /* No catcher. */
        mov rax, [rsp + TH_TAG]
        RAISE_ERROR_1 IE_THROW_NO_CATCH, rax
        mov r13, CELL(GC_UNWIND_MARKER_TAG)
        mov r10, TB(CATCH_CHAIN)
6:      test r10, r10
        jz 5b
        cmp [r10 + CATCH_TAG_OFFSET], r13
        je throw_unwind
        mov r10, [r10 + CATCH_NEXT_OFFSET]
        jmp 6b
ENDFUNC throw_search

/* Unwind to catch frame r10 and resume it; from a thrower's frame at rsp. */
FUNC throw_unwind
        .cfi_def_cfa rsp, TH_SIZE + 8
        mov [rsp + TH_TARGET], r10
        /* A cleanup frame goes on with closed_throw from its word 7, which
           must then be a package: a single value is packed for it. */
        cmp qword ptr [rsp + TH_ONE], 0
        je 1f
        mov rax, [r10 + CATCH_TAG_OFFSET]
        cmp rax, CELL(GC_UNWIND_MARKER_TAG)
        jne 1f
        mov rcx, [rsp + TH_VALUE]
        mov eax, FIX(1)
        call close_values_l
        mov [rsp + TH_VALUE], rcx
        mov qword ptr [rsp + TH_ONE], 0
        mov r10, [rsp + TH_TARGET]
1:        /* 1. Frame descriptors. */
        cmp TB(FRAME_DESCRIPTOR_LIST), r15
        je 10f
        mov rdi, rbx
        mov rsi, [r10 + CATCH_SP_OFFSET]
        mov rdx, r15
        call throw_drop_frame_descriptors@PLT
        mov r10, [rsp + TH_TARGET]
10:     /* 2. The interrupt word. */
        mov rax, TB(INTERRUPT_WORD)
2:      mov r11, rax
        sar r11, 8
        cmp r11, rax
        je 3f
        lock cmpxchg TB(INTERRUPT_WORD), r11
        jne 2b
3:      /* 3. Bindings. */
        mov rbp, [r10 + CATCH_DEPTH_OFFSET]
        cmp TB(BINDSTACK_TOP), rbp
        je 4f
        call unbind_to_l
        mov r10, [rsp + TH_TARGET]
4:      /* 4, 5 and the resumption. */
        FORGET_DISCARDED_FRAMES
        mov r10, [rsp + TH_TARGET]
        mov r13, [rsp + TH_ONE]
        mov rbp, [rsp + TH_TAG]
        mov rcx, [rsp + TH_VALUE]
        RESUME_FRAME
        test r13, r13
        jnz 7f
        DELIVER_PACKAGE
7:      mov eax, FIX(1)
        clc
        jmp r11
ENDFUNC throw_unwind

/* throw_over_c_by_returning: rcx an integer for native code, rdx a
   package, r8 the tag. Lisp entered from native code cannot unwind the
   native frames above it: the newest call record R is marked to rethrow
   (continuation rethrow_after_cret, tag and package in its words 4 and 5)
   and the integer is returned from the oldest Lisp frame below R's reentry
   word, so that the native-callable entry hands it to its native caller.
   The throw completes when the native code returns into Lisp. */
#define TOC_SIZE 0x78
FUNC throw_over_c_by_returning
        FIXED_FRAME TOC_SIZE, FRAME_MARKER_RUNTIME
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        mov [rsp + 0x50], rcx
        mov [rsp + 0x58], rdx
        mov [rsp + 0x60], r8
        mov [rsp + 0x68], r15
        mov rdi, rbx
        mov rsi, rsp
        mov rdx, r15
        call throw_over_c_frame@PLT
        mov r12, rax
        mov r10, TB(CLINK)
        mov qword ptr [r10 + CCR_REENTRY_OFFSET], 0
        lea r11, [rip + rethrow_after_cret_l]
        mov [r10 + CCR_CONTINUATION_OFFSET], r11
        mov rax, [rsp + 0x60]
        mov [r10 + CCR_ENTRY_VEC_OFFSET], rax
        mov rax, [rsp + 0x58]
        mov [r10 + CCR_VALUES_OFFSET], rax
        /* The integer: a fixnum's value, or a bignum's first digits with
           its sign; anything else 0. */
        mov rcx, [rsp + 0x50]
        test ecx, 7
        jnz 1f
        sar rcx, 3
        jmp 3f
1:      mov r11d, ecx
        and r11d, 0xf
        cmp r11d, 2
        jne 2f
        movzx r11d, byte ptr [rcx + HEADER_DISP]
        cmp r11d, 0x12
        jne 2f
        movzx r11d, byte ptr [rcx + HEADER_DISP + 1]
        mov rcx, [rcx + HEADER_DISP + 8]
        test r11d, 0x80
        jz 3f
        neg rcx
        jmp 3f
2:      xor ecx, ecx
3:      lea rsp, [r12 - 8]
        .cfi_def_cfa rsp, 8
        clc
        ret
ENDFUNC throw_over_c_by_returning

/* rethrow_after_cret: reached as the continuation of call record r11 (the
   newest on clink) with rsp the base of the Lisp frame that made the
   native call: pops the record and throws its tag and package. */
FUNC rethrow_after_cret
        mov r10, TB(CLINK)
        mov rbp, [r10 + CCR_ENTRY_VEC_OFFSET]
        mov rcx, [r10 + CCR_VALUES_OFFSET]
        mov rax, [r10 + CCR_PREVIOUS_OFFSET]
        mov TB(CLINK), rax
        mov rax, -1
        call closed_throw_l
        ud2
ENDFUNC rethrow_after_cret

/* special_throw: rbp the tag for cleanup frames; the values, value 1 the
   frame-return descriptor L. Packs them and takes the frame-return path. */
FUNC special_throw
        THROW_FRAME
        call close_values_l
        mov [rsp + TH_VALUE], rcx
        jmp frame_return_throw
ENDFUNC special_throw

/* The frame-return path, from a thrower's frame at rsp: package P in
   TH_VALUE, its value 1 the descriptor L = (F depth - mode fn/count ...).
   frame_return_plan (throw_support.cpp) finds F's caller C and the newest
   cleanup frame at or below C: that frame takes the throw like any other;
   without one it has set the catch chain and clink for C, and the exit
   goes on here: bindings to L[1], then the return from F to C. */
FUNC frame_return_throw
        .cfi_def_cfa rsp, TH_SIZE + 8
        mov rdi, rbx
        mov rsi, [rsp + TH_VALUE]
        mov rdx, r15
        lea rcx, [rsp + TH_TARGET]
        call frame_return_plan@PLT
        test rax, rax
        jz 1f
        mov r10, rax
        jmp throw_unwind
1:      /* C in TH_TARGET. The package unpacked. */
        mov r10, [rsp + TH_VALUE]
        mov r12, [r10 + MV_SLOT_DISP(1)]                /* L */
        mov rbp, [r12 - 0x9]                            /* L[1] */
        mov rbp, [rbp - 0x11]
        cmp rbp, r15
        je 2f
        call unbind_to_l
2:      FORGET_DISCARDED_FRAMES
        mov r10, [rsp + TH_VALUE]
        mov r12, [r10 + MV_SLOT_DISP(1)]
        mov r13, [rsp + TH_TARGET]                      /* C */
        /* L[3] and the list from L[4]. */
        mov rax, [r12 - 0x9]
        mov rax, [rax - 0x9]
        mov rax, [rax - 0x9]                            /* (L[3] L[4] ...) */
        mov r11, [rax - 0x11]                           /* L[3] */
        mov rax, [rax - 0x9]                            /* (L[4] ...) */
        test r11, r11
        jz 5f
        /* Tail call of lisp_apply (L[4], the rest of L) from F's caller. */
        mov rcx, [rax - 0x11]
        mov rdx, [rax - 0x9]
        lea rsp, [r13 - 8]
        .cfi_def_cfa rsp, 8
        mov r14, [r13 + FRAME_FUNCTION_OFFSET]
        mov rbp, r15
        mov eax, FIX(2)
        jmp lisp_apply_l
5:      .cfi_def_cfa rsp, TH_SIZE + 8
        mov r11, [rax - 0x11]                           /* L[4] */
        mov rax, [rax - 0x9]
        mov rcx, [rax - 0x11]                           /* L[5] */
        mov rdx, [r10 + MV_SLOT_DISP(2)]
        mov r8, [r10 + MV_SLOT_DISP(3)]
        mov r9, [r10 + MV_SLOT_DISP(4)]
        mov rax, TB(MV_VECTOR)
        mov [r10 + MV_SLOT_DISP(1)], rax
        mov TB(MV_VECTOR), r10
        mov rax, r11
        neg rax
        lea rsp, [r13 - 8]
        .cfi_def_cfa rsp, 8
        mov r14, [r13 + FRAME_FUNCTION_OFFSET]
        stc
        ret
ENDFUNC frame_return_throw

        .section .note.GNU-stack,"",@progbits
