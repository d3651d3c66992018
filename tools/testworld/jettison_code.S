/* Code vectors of the jettison tests; each is position independent, so a
   test may copy it into a heap code vector.

   tw_jc_entries: two entry points; from the first it answers fixnum 100 plus
     the argument count, from the second (16 bytes in) 200 plus the count.
   tw_jc_call_entry2: calls constant 0 at its code entry + 16 with the
     incoming arguments and returns its values.
   tw_jc_self: calls dump_codevectors (jettison to a temporary file) while
     its own code vector runs, then answers fixnum 7.
   tw_pll_waiter: see below. */
#include "tools/testworld/tw_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        .text

TW_FUNC tw_jc_entries
        mov r11, FIX(100)
        jmp 1f
        .p2align 4
        mov r11, FIX(200)
1:      lea rcx, [r11 + rax]
        clc
        ret
TW_END tw_jc_entries

TW_FUNC tw_jc_call_entry2
        PROLOGUE 0x78
        COPY_STACK_ARGUMENTS 0x78
        mov r14, CONST(0)
        mov rbp, r15
        mov r11, [r14 + FUNCTION_ENTRY_DISP]
        add r11, 16
        call r11
        EPILOGUE 0x78
TW_END tw_jc_call_entry2

TW_FUNC tw_jc_self
        PROLOGUE 0x78
        mov rcx, r15
        lea rdx, [r15 - 0x7e]
        mov r8, r15
        mov eax, FIX(3)
        mov rbp, r15
        call SLOT(172)
        mov ecx, FIX(7)
        clc
        EPILOGUE 0x78
TW_END tw_jc_self

        .section .note.GNU-stack,"",@progbits

/* tw_pll_waiter: calls the Lisp-convention entry whose address constant 0
   holds as a fixnum, then answers fixnum 7 (its return address lies in its
   own code vector meanwhile). */
        .text
TW_FUNC tw_pll_waiter
        PROLOGUE 0x78
        mov r11, CONST(0)
        sar r11, 3
        mov rbp, r15
        xor eax, eax
        call r11
        mov ecx, FIX(7)
        clc
        EPILOGUE 0x78
TW_END tw_pll_waiter

/* tw_hook_entry: a runtime-entry adapter in front of tw_hook_entry_body,
   which calls the test's hook. */
        RUNTIME_TEXT
        RUNTIME_ENTRY tw_hook_entry, tw_hook_entry_body

        .section .note.GNU-stack,"",@progbits
