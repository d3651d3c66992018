/* The runtime entries of the pure library and the string file: each is the
   adapter of runtime_entry.inc in front of its C++ body (<name>_body). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        .irp name, purep, get_pure_string, write_pure_string, set_boot_mode
        RUNTIME_ENTRY \name, \name\()_body
        .endr

        .section .note.GNU-stack,"",@progbits
