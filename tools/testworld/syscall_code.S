/* Code vectors that call the system-call switch.

   tw_syscall     calls lisp_syscall (slot 84) with its own arguments and
                  count (the code, then a1 to a8; a4 to a8 copied into its
                  words 10 to 14) and returns what came back: values, count
                  and carry as they are.
   tw_syscall_a1  the same call, then returns its own word 7, where
                  lisp_syscall spilled a1 and a collection during the call
                  updated it; one value.
   tw_syscall_loop (code, n) calls lisp_syscall with the code alone n times
                  and returns the last value.
   tw_funcall0    calls do_c_funcall0 with constant 0 (the address of a
                  native function, shifted left 3 as a fixnum) and returns
                  its raw result shifted left 3 as a fixnum. */
#include "tools/testworld/tw_asm.inc"

TW_FUNC tw_syscall
        PROLOGUE 0x78
        COPY_STACK_ARGUMENTS 0x78
        call SLOT(84)
        EPILOGUE 0x78
TW_END tw_syscall

TW_FUNC tw_syscall_a1
        PROLOGUE 0x78
        COPY_STACK_ARGUMENTS 0x78
        call SLOT(84)
        mov rcx, [rsp + FRAME_HOME_OFFSET + 8]
        mov r14, [rsp + 0x78 + 8 + 8]
        lea rsp, [rsp + 0x78]
        clc
        ret
TW_END tw_syscall_a1

TW_FUNC tw_syscall_loop
        PROLOGUE 0x88
        mov [rsp + 0x80], rdx       /* past the words the callee spills into */
        mov [rsp + 0x78], rcx
1:      mov rcx, [rsp + 0x78]
        mov eax, FIX(1)
        call SLOT(84)
        sub qword ptr [rsp + 0x80], FIX(1)
        jg 1b
        EPILOGUE 0x88
TW_END tw_syscall_loop

TW_FUNC tw_funcall0
        PROLOGUE 0x58
        mov rcx, CONST(0)
        sar rcx, 3
        call KSYM(do_c_funcall0)
        shl rcx, 3
        EPILOGUE 0x58
TW_END tw_funcall0

        .section .note.GNU-stack,"",@progbits
