/* Code vectors of the test world for native calls, in the Lisp convention.

   tw_relay_slot_wide (arguments...)  constant 0: a runtime-entry slot offset
       (fixnum); calls that entry with up to 56 arguments (the slot relay of
       lisp_code.S has room for nine). */
#include "tools/testworld/tw_asm.inc"

#define WIDE_FRAME 0x1f8

TW_FUNC tw_relay_slot_wide
        PROLOGUE WIDE_FRAME
        lea r11, [rsp + 0x40]
        lea r10, [rsp + WIDE_FRAME]
1:      cmp r11, r10
        jae 2f
        mov [r11], r15
        add r11, 8
        jmp 1b
2:      COPY_STACK_ARGUMENTS WIDE_FRAME
        mov r11, CONST(0)
        sar r11, 3
        call [r15 + r11]
        EPILOGUE WIDE_FRAME
TW_END tw_relay_slot_wide

        .section .note.GNU-stack,"",@progbits
