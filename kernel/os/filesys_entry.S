/* The file layer's runtime entry: the adapter of runtime_entry.inc in front
   of its C++ body, filesys_body (kernel/os/filesys.cpp). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        RUNTIME_ENTRY filesys, filesys_body

        .section .note.GNU-stack,"",@progbits
