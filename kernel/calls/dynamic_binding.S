/* Dynamic binding: bind_one_spec, the unbinds, qsymloc, qsymeval and
   symeval, frameless; heap_bind_spec and the growth of a symbol's value
   vector or the binding stack finish in C++ (dynamic_binding.cpp).

   Invariants kept here:
   - A thread's value cell of a symbol is found from element binding_index
     of the symbol's value vector, following older vectors (low bit 0) to the
     first word with low bit 1; an index at or beyond a vector's length, or
     a symbol without a vector, means the symbol itself.
   - A binding-stack entry is written whole before bindstack_top covers it;
     the collector scans entries up to bindstack_top.
   - Unbinding never pops below the first entry: trying ends the process
     with a message, as the stack below belongs to no binding.
   - Element binding_index of every vector is this thread's alone (growth
     only writes vector references into new vectors). When a store hides
     older vectors' elements behind the newest one (bind or unbind over a
     chain), those elements get fixnum 0, which the walk reads as the
     symbol: no vector keeps a locative of a binding no longer in force.
   - The element stores of qsetloc and qsetlocd are made inline here (a call
     per bind and unbind would cost more than the rest of the binding); the
     card mark stays the collector's: gc_setf_protect_1 when the test of the
     barrier says so. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/control_asm.inc"

        RUNTIME_TEXT

/* \out := the value cell of symbol \sym for this thread; \idx the binding
   index; clobbers r11 (so \out is never r11). */
        .macro VALUE_CELL sym, out, idx
        VALUE_CELL_OR \sym, \out, \idx, 7302f
        jmp 7303f
7302:   mov \out, \sym
7303:
        .endm

/* The walk of VALUE_CELL, falling through with the cell found; when the
   cell is the symbol itself it jumps to \miss instead (out of line, which
   sets \out to the symbol). */
        .macro VALUE_CELL_OR sym, out, idx, miss
        mov \idx, TB(BINDING_INDEX)
        mov \out, [\sym + SYM_SVV_DISP]
7304:   lea r11d, [\out - 2]
        test r11b, 0xf
        jnz \miss
        cmp \idx, [\out + LONGV_LENGTH_DISP]
        jae \miss
        mov \out, [\out + LONGV_DATA_DISP + \idx]
        test \out\()b, 1
        jz 7304b
        .endm

/* \c the old content of this thread's element of the newest vector,
   \idx the binding index: every older vector's element the chain from \c
   passes (now hidden by the newest element) gets fixnum 0, and \c ends as
   the first word that is no vector in range (the cell the chain reached).
   Clobbers \tmp. */
        .macro CLEAR_HIDDEN_CHAIN c, idx, tmp
7311:   test \c\()d, 1
        jnz 7312f
        mov \tmp\()d, \c\()d
        and \tmp\()d, 0xf
        cmp \tmp\()d, 2
        jne 7312f
        cmp \idx, [\c + LONGV_LENGTH_DISP]
        jae 7312f
        lea \tmp, [\c + LONGV_DATA_DISP + \idx]
        mov \c, [\tmp]
        mov qword ptr [\tmp], 0
        jmp 7311b
7312:
        .endm

/* qsymloc: rcx a symbol -> rcx its value cell (the symbol or a locative). */
FUNC qsymloc
        VALUE_CELL rcx, r10, rax
        mov rcx, r10
        clc
        ret
ENDFUNC qsymloc

/* qsymeval: rcx a symbol or nil -> its value for this thread. Any other
   object traps (byte 0x27). */
/* rcx := the value of symbol rcx for this thread; anything that is no
   symbol (nil or an object to trap on) goes to \other, out of line. The
   caller's word 3 gets fixnum -1. */
        .macro SYMBOL_VALUE other, global, back
        lea r11d, [rcx - 0xb]
        test r11b, 0xf
        jnz \other
        mov qword ptr [rsp + AT_ENTRY_CALLER_COUNT], FIX(-1)
        VALUE_CELL_OR rcx, r10, rax, \global
\back:  mov rcx, [r10 + SYM_VALUE_DISP]
        .endm

FUNC qsymeval, 6
        SYMBOL_VALUE 9f, 8f, 7
        ret                     /* every way here leaves the carry clear */
8:      mov r10, rcx
        jmp 7b
9:      cmp rcx, r15            /* nil is its own value */
        jne qsymeval_not_symbol_trap
        ret
        .globl qsymeval_not_symbol_trap
qsymeval_not_symbol_trap:
        .byte 0x27
        clc
        ret
ENDFUNC qsymeval

/* symeval: as qsymeval; the unbound marker traps (byte 0x16, continuable:
   the handler's value in rcx is returned). */
FUNC symeval, 6
        SYMBOL_VALUE 9f, 8f, 7
        cmp rcx, CELL(GC_UNBOUND_MARKER)
        je symeval_unbound_trap
        clc
        ret
8:      mov r10, rcx
        jmp 7b
9:      cmp rcx, r15
        jne symeval_not_symbol_trap
        ret
        .globl symeval_not_symbol_trap, symeval_unbound_trap
symeval_not_symbol_trap:
        .byte 0x27
        clc
        ret
symeval_unbound_trap:
        .byte 0x16
        clc
        ret
ENDFUNC symeval

/* bind_one_spec: rcx value, rdx symbol, rbp a tag-0xb reference to five
   words of the caller's frame. Builds the locative there, pushes the entry
   and installs the locative through qsetloc; returns it. The symbol's
   vector and the binding stack are grown first when needed (in C++, with
   the arguments rooted in this routine's frame), then the bind starts
   again. The common bind (a long enough vector whose element is the cell
   itself, room on the stack, a young vector) runs straight through and
   touches each word once. */
FUNC bind_one_spec, 6
        mov rax, TB(BINDING_INDEX)
        mov r12, [rdx + SYM_SVV_DISP]
        lea r11d, [r12 - 2]
        test r11b, 0xf
        jnz 8f
        cmp rax, [r12 + LONGV_LENGTH_DISP]
        jae 8f
        sub qword ptr TB(BINDSTACK_ROOM), 8
        jl 7f
        mov r11, [r12 + LONGV_DATA_DISP + rax]  /* this thread's element */
        mov qword ptr [rbp + LOCATIVE_HEADER_DISP], LOCATIVE_HEADER
        mov [rbp + LOCATIVE_VALUE_DISP], rcx
        mov [rbp + LOCATIVE_SYMBOL_DISP], rdx
        mov rcx, CELL(GC_UNDEFINED_FUNCTION_OBJECT)
        mov [rbp + LOCATIVE_UNDEF_DISP], rcx
        mov [rbp + LOCATIVE_WORD4_DISP], r15
        mov r10, TB(BINDSTACK)
        add r10, TB(BINDSTACK_TOP)              /* the entry, less its displacement */
        cmp r11, rdx
        jne 3f                                  /* a binding in force, or the chain */
        /* The entry (symbol, the cell in force: the symbol itself, stored
           from rdx so that the unbind's restore waits on no load of the
           element), then the top covers it. */
        mov [r10 + BINDSTACK_ENTRIES_DISP], rdx
        mov [r10 + BINDSTACK_ENTRIES_DISP + 8], rdx
2:      add qword ptr TB(BINDSTACK_TOP), 16
        /* The locative becomes this thread's element (qsetloc's store,
           inline); then the store barrier's test, on the vector (no object
           straddles the fence, and one that did would only be tested
           further). */
        mov [r12 + LONGV_DATA_DISP + rax], rbp
4:      mov rcx, rbp
        cmp r12, CELL(GC_NEW_SPACE_FENCE)
        jbe 6f
        ret                                     /* above: the carry is clear */
        /* Near the checks, so that their jumps are short. */
7:      add qword ptr TB(BINDSTACK_ROOM), 8
8:      jmp .Lbind_grow
6:      cmp rcx, CELL(GC_NEW_SPACE_FENCE)
        jbe 9f
        lea rdx, [r12 + LONGV_DATA_DISP + rax]
        jmp [rip + gc_setf_protect_1@GOTPCREL]
9:      clc
        ret
3:      test r11b, 1
        jz 5f                                   /* an older vector: the chain */
        mov [r10 + BINDSTACK_ENTRIES_DISP], rdx
        mov [r10 + BINDSTACK_ENTRIES_DISP + 8], r11
        jmp 2b
5:      /* Element r11 an older vector: the cell in force is found by the
           chain rule; older vectors' elements the locative hides are
           cleared once it is the element. */
        mov r13, r11
        VALUE_CELL rdx, r9, rax
        mov [r10 + BINDSTACK_ENTRIES_DISP], rdx
        mov [r10 + BINDSTACK_ENTRIES_DISP + 8], r9
        add qword ptr TB(BINDSTACK_TOP), 16
        mov [r12 + LONGV_DATA_DISP + rax], rbp
        CLEAR_HIDDEN_CHAIN r13, rax, r11
        jmp 4b
.Lbind_grow:
        /* Slow path: a frame (marker 6) whose home words root the value
           and the symbol across the growth; the area (16-byte aligned less
           its tag) rides in word 10. */
        FIXED_FRAME 0x68, FRAME_MARKER_RUNTIME
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        lea r11, [rbp - 0xb]
        mov [rsp + FRAME_STACK_ARGS_OFFSET], r11
        mov [rsp + FRAME_STACK_ARGS_OFFSET + 8], r15
        mov eax, FIX(2)
        call binding_grow_l
        mov rcx, [rsp + FRAME_HOME_OFFSET]
        mov rdx, [rsp + FRAME_HOME_OFFSET + 8]
        mov rbp, [rsp + FRAME_STACK_ARGS_OFFSET]
        add rbp, 0xb
        LEAVE_FIXED_FRAME 0x68
        jmp bind_one_spec_l
ENDFUNC bind_one_spec

/* The barrier of an unbind's store (rsi into slot r13), keeping the
   values being returned. */
FUNC unbind_barrier
        push rcx
        .cfi_adjust_cfa_offset 8
        push rdx
        .cfi_adjust_cfa_offset 8
        push rax
        .cfi_adjust_cfa_offset 8
        mov rcx, rsi
        mov rdx, r13
        call [rip + gc_setf_protect_1@GOTPCREL]
        pop rax
        .cfi_adjust_cfa_offset -8
        pop rdx
        .cfi_adjust_cfa_offset -8
        pop rcx
        .cfi_adjust_cfa_offset -8
        ret
ENDFUNC unbind_barrier

/* Pop the newest entry: the top goes down and the cell it saved becomes
   the thread's element of the newest vector again; the older vectors'
   elements that element hid are cleared, and the popped locative gets nil
   in its value word (qsetlocd's stores, inline). A chain that reaches no
   locative leaves the symbol's own value alone. Keeps rax, rcx, rdx, r8,
   r9 and rbp; clobbers r10 to r13, rdi, rsi. */
        .macro POP_BINDING sfx
        mov r10, TB(BINDSTACK_TOP)
        mov r11, TB(BINDSTACK)
        sub r10, 16
        jb bindstack_underflow
        mov TB(BINDSTACK_TOP), r10
        add qword ptr TB(BINDSTACK_ROOM), 8
        mov rdi, [r11 + r10 + BINDSTACK_ENTRIES_DISP]
        mov rsi, [r11 + r10 + BINDSTACK_ENTRIES_DISP + 8]
        mov r12, TB(BINDING_INDEX)
        mov r13, [rdi + SYM_SVV_DISP]
        mov r11, [r13 + LONGV_DATA_DISP + r12]
        mov [r13 + LONGV_DATA_DISP + r12], rsi
        test r11b, 1
        jz .Lpop_chain_\sfx
.Lpop_cell_\sfx:
        cmp r11, rdi
        je .Lpop_stored_\sfx
        mov [r11 + SYM_VALUE_DISP], r15
.Lpop_stored_\sfx:
        cmp r13, CELL(GC_NEW_SPACE_FENCE)      /* the vector, as in the bind */
        jbe .Lpop_old_\sfx
.Lpop_done_\sfx:
        .endm

/* The out-of-line parts of POP_BINDING \sfx (placed after a return). */
        .macro POP_BINDING_COLD sfx
.Lpop_chain_\sfx:
        /* The element was an older vector: clear the chain it hid. */
        CLEAR_HIDDEN_CHAIN r11, r12, r10
        test r11d, 1
        jnz .Lpop_cell_\sfx
        jmp .Lpop_stored_\sfx
.Lpop_old_\sfx:
        cmp rsi, CELL(GC_NEW_SPACE_FENCE)
        jbe .Lpop_done_\sfx
        lea r13, [r13 + LONGV_DATA_DISP + r12]
        call unbind_barrier
        jmp .Lpop_done_\sfx
        .endm

/* unbind_one_spec: the values being returned pass through. */
FUNC unbind_one_spec, 6
        POP_BINDING one
        RETURN_BY_COUNT
        POP_BINDING_COLD one
ENDFUNC unbind_one_spec

/* unbind_count: rbp n (a fixnum). */
FUNC unbind_count
1:      test rbp, rbp
        jle 2f
        POP_BINDING count
        sub rbp, 8
        jmp 1b
2:      RETURN_BY_COUNT
        POP_BINDING_COLD count
ENDFUNC unbind_count

/* unbind_to: rbp a saved bindstack_top; pops while the top lies above it. */
FUNC unbind_to
1:      cmp TB(BINDSTACK_TOP), rbp
        jle 2f
        POP_BINDING to
        jmp 1b
2:      RETURN_BY_COUNT
        POP_BINDING_COLD to
ENDFUNC unbind_to

FUNC bindstack_underflow
        and rsp, -16
        call bindstack_underflow_fatal@PLT
        ud2
ENDFUNC bindstack_underflow

#include "kernel/calls/runtime_entry.inc"
        RUNTIME_ENTRY binding_grow, binding_grow_body
        RUNTIME_ENTRY heap_bind_spec, heap_bind_spec_body


        .section .note.GNU-stack,"",@progbits
