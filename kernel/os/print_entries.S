/* zylprint0 .. zylprint3: runtime code prints a kernel message with a
   native format address and up to three raw word arguments
   (print_entries.cpp). The arguments are raw words, so they stay in the
   frame's value words (spill 0), never in the caller's scanned homes. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        RUNTIME_ENTRY zylprint0, zylprint0_body, 0
        RUNTIME_ENTRY zylprint1, zylprint1_body, 0
        RUNTIME_ENTRY zylprint2, zylprint2_body, 0
        RUNTIME_ENTRY zylprint3, zylprint3_body, 0

        .section .note.GNU-stack,"",@progbits
