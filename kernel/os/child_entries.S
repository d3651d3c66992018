/* rs_sy_wait: the Lisp-convention entry of system call 13, the adapter of
   runtime_entry.inc in front of rs_sy_wait_body (child_entries.cpp). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        RUNTIME_ENTRY rs_sy_wait, rs_sy_wait_body

        .section .note.GNU-stack,"",@progbits
