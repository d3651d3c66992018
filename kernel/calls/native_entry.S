/* The heap hand-over stubs of runtime code and the native-callable entry.

   zyl_heap_release_rt   lisping -> foreign (blocking_gc -> beside_gc with a
                         post to the waiting collector); keeps every argument
                         register (rdi, rsi, rdx, rcx, r8, r9, r10, xmm0-7).
   zyl_heap_take_rt      foreign -> lisping; lisping and blocking_gc go on at
                         once; beside_gc -> blocked_by_gc and a wait for the
                         release, then again. Keeps rax, rdx, xmm0, xmm1 and
                         everything else but r11.
   smp_release_blocked_gc, smp_await_gc_release: the runtime forms of the
                         C functions in kernel/threads/gc_state.h.

   zyl_call_lisp(function, nargs, args, result): the native-callable entry
   protocol, callable from C++ (System V). It stops the process with a
   message when the thread holds a kernel lock (lock_count.h). Saves r15, r14, r13, r12, rdi, rsi,
   rbp, rbx; builds a frame marked 0x806 whose link lies 0x98 below the native
   return address, with a copy of that return address just below the link,
   and whose words from 6 on (nil, then the stack arguments) lie below the
   marker's eight raw words, where the collector's stack scan reaches them;
   loads nil from globs and the thread block from the thread-local pointer
   (no thread block: returns 0 at once); takes the heap when the thread had
   released it; stores the link in the newest c_call_record's reentry word;
   calls the function (a symbol through its function, anything else through
   funcall_check) with the arguments; clears the reentry word, puts the
   record in call_scratch, gives the heap back if it took it, and returns the
   first value (rcx). When result is not null it receives the carry flag, rax
   and rcx, rdx, r8, r9 as the Lisp code left them.

   zyl_call_lisp_at(function, nargs, args, result, code): the same, but calls
   code directly with r14 = function (a foreign-callable function's code
   proper, 16 bytes after its entry).
   zyl_call_lisp_machine(function, nargs, args, result, code, xmm): as
   zyl_call_lisp_at, with xmm0-3 loaded from xmm[0..3] before the call and
   xmm0 stored to xmm[0] after it (code taking machine values). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/volatile_regs.inc"
#include "kernel/calls/race_annotations.inc"

        RUNTIME_TEXT

#define GS_LISPING 0
#define GS_FOREIGN 1
#define GS_BLOCKING_GC 2
#define GS_BLOCKED_BY_GC 3
#define GS_BESIDE_GC 4

FUNC zyl_heap_release_rt
        push rax
        .cfi_adjust_cfa_offset 8
        /* What this thread wrote is the collector's once the word reads
           foreign (or beside_gc). */
        RACE_RELEASE_GCSTATE
1:      xor eax, eax
        mov r11d, GS_FOREIGN
        lock cmpxchg TB(GCSTATE), r11
        je 9f
        mov eax, GS_BLOCKING_GC
        mov r11d, GS_BESIDE_GC
        lock cmpxchg TB(GCSTATE), r11
        jne 2f
        call smp_release_blocked_gc_l
        jmp 9f
2:      pause
        jmp 1b
9:      pop rax
        .cfi_adjust_cfa_offset -8
        ret
ENDFUNC zyl_heap_release_rt

FUNC zyl_heap_take_rt
        push rax
        .cfi_adjust_cfa_offset 8
1:      mov rax, TB(GCSTATE)
        cmp rax, GS_LISPING
        je 9f
        cmp rax, GS_BLOCKING_GC
        je 9f
        cmp rax, GS_FOREIGN
        jne 2f
        xor r11d, r11d
        lock cmpxchg TB(GCSTATE), r11
        je 8f
        jmp 1b
2:      cmp rax, GS_BESIDE_GC
        jne 3f
        mov r11d, GS_BLOCKED_BY_GC
        lock cmpxchg TB(GCSTATE), r11
        jne 1b
        call smp_await_gc_release_l
        jmp 1b
3:      cmp rax, GS_BLOCKED_BY_GC
        jne 4f
        mov r11, rax
        lock cmpxchg TB(GCSTATE), r11
        jne 1b
        call smp_await_gc_release_l
        jmp 1b
4:      pause
        jmp 1b
        /* Taken back from foreign: the collector's writes (it put foreign
           there) are this thread's. */
8:      RACE_ACQUIRE_GCSTATE
9:      pop rax
        .cfi_adjust_cfa_offset -8
        ret
ENDFUNC zyl_heap_take_rt

        GC_RUNTIME_TEXT(11)
FUNC smp_release_blocked_gc
        SAVE_VOLATILE
        call smp_release_blocked_gc_2@PLT
        RESTORE_VOLATILE
        ret
ENDFUNC smp_release_blocked_gc

        GC_RUNTIME_TEXT(12)
FUNC smp_await_gc_release
        SAVE_VOLATILE
        mov rdi, rbx
        call smp_await_gc_release_2@PLT
        RESTORE_VOLATILE
        ret
ENDFUNC smp_await_gc_release
        RUNTIME_TEXT

/* Scratch words of zyl_call_lisp, at its link L (native side of the frame). */
#define NE_RESULT 0x00
#define NE_TOOK_HEAP 0x08
#define NE_CALLER_MXCSR 0x10     /* 4 bytes */
#define NE_CALLER_X87CW 0x14     /* 2 bytes */
#define NE_CODE 0x18             /* zyl_call_lisp_at: the code to call, else 0 */
#define NE_XMM 0x20              /* xmm0-3 in, xmm0 out: the caller's or NE_XMM_SPARE */
#define NE_XMM_SPARE 0x28        /* 32 bytes */
#define NE_MXCSR_NOW 0x48        /* 4 bytes: the control state on the way out */
#define NE_X87CW_NOW 0x4c        /* 2 bytes */
#define NE_PUSHED_FROM_LINK (NATIVE_ENTRY_LINK_BELOW_RA - 0x40)
/* The frame's scanned words end here below the link: 16 plus the raw words
   of the 0x806 marker. */
#define NE_LISP_WORDS_END_FROM_LINK (16 + 8 * ((FRAME_MARKER_NATIVE_ENTRY >> 8) & 0x7f))

FUNC zyl_call_lisp
        xor r8d, r8d
        xor r9d, r9d
        jmp zyl_call_lisp_machine_l
ENDFUNC zyl_call_lisp

FUNC zyl_call_lisp_at
        xor r9d, r9d
        jmp zyl_call_lisp_machine_l
ENDFUNC zyl_call_lisp_at

FUNC zyl_call_lisp_machine
        /* No kernel lock may be held across a call into Lisp. */
        mov rax, [rip + zyl_locks_held@GOTTPOFF]
        cmp qword ptr fs:[rax], 0
        jne zyl_call_lisp_locked
        PUSH_SAVED r15
        PUSH_SAVED r14
        PUSH_SAVED r13
        PUSH_SAVED r12
        push rdi
        .cfi_adjust_cfa_offset 8
        push rsi
        .cfi_adjust_cfa_offset 8
        PUSH_SAVED rbp
        PUSH_SAVED rbx
        lea r12, [rsp - NE_PUSHED_FROM_LINK]      /* the link L */
        /* CFA = L + 0xa0 from here until the link is stored in the frame:
           rsp moves below before that store. */
        .cfi_def_cfa r12, 0xa0
        /* Frame base low enough that words 6 on (the home words and the
           stack arguments) end below the marker's raw words, which the
           collector's scan skips at the frame top (the link less 16, less 8
           raw words); rsp moves there before anything is stored below the
           pushed registers. */
        mov rax, rsi
        sub rax, 4
        jae 1f
        xor eax, eax
1:      shl rax, 3
        lea r11, [r12 - NE_LISP_WORDS_END_FROM_LINK - FRAME_STACK_ARGS_OFFSET]
        sub r11, rax
        and r11, -16
        mov rsp, r11
        mov [rsp + FRAME_LINK_OFFSET], r12
        /* CFA = [rsp] + 0xa0: the link plus 0x98 up to the return address. */
        .cfi_escape 0x0f, 0x06, 0x77, 0x00, 0x06, 0x23, 0xa0, 0x01
        mov rax, [r12 + NATIVE_ENTRY_LINK_BELOW_RA]
        mov [r12 - 8], rax
        mov [r12 + NE_RESULT], rcx
        mov [r12 + NE_CODE], r8
        test r9, r9
        jnz 18f
        lea r9, [r12 + NE_XMM_SPARE]
18:     mov [r12 + NE_XMM], r9
        mov qword ptr [r12 + NE_TOOK_HEAP], 0
        /* The MXCSR control bits and the x87 control word are the native
           caller's (callee-saved): kept here, Lisp runs under saved_mxcsr. */
        stmxcsr [r12 + NE_CALLER_MXCSR]
        fnstcw [r12 + NE_CALLER_X87CW]
        mov r15, [rip + globs@GOTPCREL]
        mov r15, [r15 + GLOBS_NIL_OFFSET]
        mov rbx, CELL(GC_TLS_OFFSET)
        mov rbx, fs:[rbx]
        test rbx, rbx
        jz 8f
        /* Loading MXCSR stalls: only when it differs. */
        mov eax, [r12 + NE_CALLER_MXCSR]
        cmp eax, CELL(GC_SAVED_MXCSR)
        je 19f
        ldmxcsr CELL(GC_SAVED_MXCSR)
19:
        mov qword ptr [rsp + FRAME_FUNCTION_OFFSET], FRAME_MARKER_NATIVE_ENTRY
        mov qword ptr [rsp + FRAME_WORD2_OFFSET], 0
        mov [rsp + FRAME_COUNT_OFFSET], r15
        mov [rsp + FRAME_WORD4_OFFSET], r15
        mov [rsp + FRAME_CLOSURE_OFFSET], r15
        /* Every scanned word of the frame starts as nil. */
        lea r11, [rsp + FRAME_HOME_OFFSET]
        lea r10, [r12 - NE_LISP_WORDS_END_FROM_LINK]
14:     cmp r11, r10
        jae 15f
        mov [r11], r15
        add r11, 8
        jmp 14b
15:     /* Stack arguments 5 and up. */
        mov r10, rdx
        mov r13, rdi
        mov r11, 4
2:      cmp r11, rsi
        jae 3f
        mov rax, [r10 + 8 * r11]
        mov [rsp + FRAME_STACK_ARGS_OFFSET - 32 + 8 * r11], rax
        inc r11
        jmp 2b
3:      /* Take the heap when the thread had released it. */
        mov rax, TB(GCSTATE)
        cmp rax, GS_LISPING
        je 4f
        cmp rax, GS_BLOCKING_GC
        je 4f
        call zyl_heap_take_rt_l
        mov qword ptr [r12 + NE_TOOK_HEAP], 1
4:      mov rax, TB(CLINK)
        lea r11, [rax + 1]
        cmp r11, 1
        jbe 5f
        mov [rax + CCR_REENTRY_OFFSET], r12
5:      /* Register arguments, nil where there are fewer. */
        mov rcx, r15
        mov rdx, r15
        mov r8, r15
        mov r9, r15
        cmp rsi, 1
        jb 6f
        mov rcx, [r10]
        cmp rsi, 2
        jb 6f
        mov rdx, [r10 + 8]
        cmp rsi, 3
        jb 6f
        mov r8, [r10 + 16]
        cmp rsi, 4
        jb 6f
        mov r9, [r10 + 24]
6:      mov rax, rsi
        shl rax, 3
        mov r11, [r12 + NE_CODE]
        test r11, r11
        jz 16f
        mov r14, r13
        mov rbp, r15
        mov r10, [r12 + NE_XMM]
        movq xmm0, [r10]
        movq xmm1, [r10 + 8]
        movq xmm2, [r10 + 16]
        movq xmm3, [r10 + 24]
        call r11
        /* No flag may change here: the carry says how many values. */
        mov r12, [rsp + FRAME_LINK_OFFSET]
        mov r10, [r12 + NE_XMM]
        movq [r10], xmm0
        jmp 10f
16:     mov r11, r13
        and r11d, 0xf
        cmp r11d, 0xb
        jne 7f
        mov rbp, r13
        call [rbx + THREAD_BLOCK_ENTRY_SYMBOL_OFFSET]
        jmp 10f
7:      mov r14, r13
        mov rbp, r15
        call funcall_check_l
10:     /* Back from Lisp: rsp is the frame base again. */
        mov r10d, 0
        adc r10, 0
        mov r12, [rsp + FRAME_LINK_OFFSET]
        mov r11, [r12 + NE_RESULT]
        test r11, r11
        jz 11f
        mov [r11], r10
        mov [r11 + 8], rax
        mov [r11 + 16], rcx
        mov [r11 + 24], rdx
        mov [r11 + 32], r8
        mov [r11 + 40], r9
11:     mov rax, TB(CLINK)
        lea r11, [rax + 1]
        cmp r11, 1
        jbe 12f
        mov qword ptr [rax + CCR_REENTRY_OFFSET], 0
        mov TB(CALL_SCRATCH), rax
12:     cmp qword ptr [r12 + NE_TOOK_HEAP], 0
        je 13f
        ldmxcsr CELL(GC_SAVED_MXCSR)
        call zyl_heap_release_rt_l
13:     mov rax, rcx
        jmp 9f
8:      xor eax, eax
9:      stmxcsr [r12 + NE_MXCSR_NOW]
        mov r11d, [r12 + NE_MXCSR_NOW]
        cmp r11d, [r12 + NE_CALLER_MXCSR]
        je 20f
        ldmxcsr [r12 + NE_CALLER_MXCSR]
20:     fnstcw [r12 + NE_X87CW_NOW]
        mov r11w, [r12 + NE_X87CW_NOW]
        cmp r11w, [r12 + NE_CALLER_X87CW]
        je 21f
        fldcw [r12 + NE_CALLER_X87CW]
21:
        lea rsp, [r12 + NE_PUSHED_FROM_LINK]
        .cfi_def_cfa rsp, 0x48
        pop rbx
        .cfi_adjust_cfa_offset -8
        .cfi_restore rbx
        pop rbp
        .cfi_adjust_cfa_offset -8
        .cfi_restore rbp
        pop rsi
        .cfi_adjust_cfa_offset -8
        pop rdi
        .cfi_adjust_cfa_offset -8
        pop r12
        .cfi_adjust_cfa_offset -8
        .cfi_restore r12
        pop r13
        .cfi_adjust_cfa_offset -8
        .cfi_restore r13
        pop r14
        .cfi_adjust_cfa_offset -8
        .cfi_restore r14
        pop r15
        .cfi_adjust_cfa_offset -8
        .cfi_restore r15
        clc
        ret
ENDFUNC zyl_call_lisp_machine

FUNC zyl_call_lisp_locked
        and rsp, -16
        call zyl_call_lisp_holding_locks@PLT
        ud2
ENDFUNC zyl_call_lisp_locked

        .section .note.GNU-stack,"",@progbits
