/* Direct native calls from compiled code, their return stubs, lazy binding
   and the method trampolines. An entry_vec (rbp where named) holds the name
   in word 1, the address called in word 2, the module handle in word 3, the
   flags (a fixnum) in word 4 and, for methods, the byte offset into the
   object's function table in word 5.

   call_direct: called by compiled code that has pushed a c_call_record in
     its frame F (the record's lisp_sp) and loaded the machine arguments;
     rbp = the entry_vec. Keeps every argument register, al and the stack
     words. The return address into F's code goes to F's word 4, the return
     address becomes direct_tail (direct_tail_gc_disallowed with flag 0x2,
     the heap then kept), the heap is released unless flag 0x2, and the call
     goes on at word 2.
   direct_tail, direct_tail_gc_disallowed: entered by the native function's
     ret. Take the heap back (the second only when the gc-state is not
     lisping), reload r14 from F's word 1 and go on at F's word 4, with rax,
     rdx, xmm0 and xmm1 as the native function left them. The compiled code
     pops the record.
   semidirect_tail_lasterr, semidirect_tail_lasterr_nr: planted by compiled
     code as the return address of a native call whose own return address it
     put in F's word 4. Keep rax, rdx, xmm0, xmm1; store the last error in
     lisp_errno (the first also calls the empty zyl_wrap_reacquire_heap);
     clear the carry flag; go on as direct_tail does.
   bind_and_call: word 2 of an entry_vec not yet bound. Entered by the
     native call itself (rbp = the entry_vec, its record newest, the heap
     usually released). Keeps rdi..r9, rax (al), xmm0-7, errno and the last
     error across the lookup (bind_and_call_lookup), which takes the heap
     for its length and leaves the caller's gc-state as it found it; then
     goes on at the address found, which returns straight to the caller.
   lisp_missing_stub: word 2 of an entry_vec whose name no module supplies:
     lisp_missing_stub_x, whose value the caller receives as the raw result.
   method_tramp1..4: the method's entry at [object's first word + word 5],
     the object in rdi; every argument reaches the method unchanged. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/volatile_regs.inc"

#define EV_ADDRESS_DISP (-0x02) /* word 2 of a tag 2 reference */
#define EV_FLAGS_DISP 0x0e     /* word 4 */
#define EV_METHOD_DISP 0x16    /* word 5 */
#define FLAG_KEEP_HEAP FIX(0x2)

        GC_RUNTIME_TEXT(01)
FUNC bind_and_call
        SAVE_VOLATILE
        call bind_and_call_lookup@PLT
        mov [rsp + VOLATILE_SAVED_R11], rax
        RESTORE_VOLATILE
        jmp r11
ENDFUNC bind_and_call

        GC_RUNTIME_TEXT(02)
FUNC call_direct
        mov r11, TB(CLINK)
        mov r11, [r11 + CCR_LISP_SP_OFFSET]
        mov r10, [rsp]
        mov [r11 + FRAME_WORD4_OFFSET], r10
        test qword ptr [rbp + EV_FLAGS_DISP], FLAG_KEEP_HEAP
        jnz 1f
        lea r10, [rip + direct_tail_l]
        mov [rsp], r10
        call KSYM(zyl_heap_release_rt)
        jmp [rbp + EV_ADDRESS_DISP]
1:      lea r10, [rip + direct_tail_gc_disallowed_l]
        mov [rsp], r10
        jmp [rbp + EV_ADDRESS_DISP]
ENDFUNC call_direct

/* Back into the calling frame F (the newest record's lisp_sp): r14 from
   its word 1, on at its word 4. Clobbers r11. */
        .macro RESUME_CALLER
        mov r11, TB(CLINK)
        mov r11, [r11 + CCR_LISP_SP_OFFSET]
        mov r14, [r11 + FRAME_FUNCTION_OFFSET]
        jmp [r11 + FRAME_WORD4_OFFSET]
        .endm

        GC_RUNTIME_TEXT(03)
FUNC direct_tail
        call KSYM(zyl_heap_take_rt)
        RESUME_CALLER
ENDFUNC direct_tail

        GC_RUNTIME_TEXT(04)
FUNC direct_tail_gc_disallowed
        cmp byte ptr TB(GCSTATE), 0
        je 1f
        call KSYM(zyl_heap_take_rt)
1:      RESUME_CALLER
ENDFUNC direct_tail_gc_disallowed

        .macro SEMIDIRECT_TAIL hook
        PUSH_SAVED rbp
        mov rbp, rsp
        .cfi_def_cfa_register rbp
        and rsp, -16
        sub rsp, 0x40
        mov [rsp + 0x00], rax
        mov [rsp + 0x08], rdx
        movdqa [rsp + 0x10], xmm0
        movdqa [rsp + 0x20], xmm1
        call GetLastError@PLT
        mov eax, eax
        mov [rsp + 0x30], rax
        .if \hook
        call zyl_wrap_reacquire_heap@PLT
        .endif
        mov rax, [rsp + 0x30]
        mov r11, [rip + lisp_errno@GOTPCREL]
        mov [r11], rax
        mov rax, [rsp + 0x00]
        mov rdx, [rsp + 0x08]
        movdqa xmm0, [rsp + 0x10]
        movdqa xmm1, [rsp + 0x20]
        mov rsp, rbp
        .cfi_def_cfa_register rsp
        pop rbp
        .cfi_adjust_cfa_offset -8
        .cfi_restore rbp
        clc
        RESUME_CALLER
        .endm

        RUNTIME_TEXT
FUNC semidirect_tail_lasterr
        SEMIDIRECT_TAIL 1
ENDFUNC semidirect_tail_lasterr

FUNC semidirect_tail_lasterr_nr
        SEMIDIRECT_TAIL 0
ENDFUNC semidirect_tail_lasterr_nr

        GC_RUNTIME_TEXT(10)
FUNC lisp_missing_stub
        jmp lisp_missing_stub_x@PLT
ENDFUNC lisp_missing_stub

        RUNTIME_TEXT
        .irp n, 1, 2, 3, 4
FUNC method_tramp\n
        mov r11, [rdi]
        add r11, [rbp + EV_METHOD_DISP]
        jmp [r11]
ENDFUNC method_tramp\n
        .endr

        .section .note.GNU-stack,"",@progbits
