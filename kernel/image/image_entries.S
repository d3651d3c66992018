/* dumplisp: the Lisp world saves itself (image_entries.cpp). The adapter of
   runtime_entry.inc in front of its C++ body; the body waits while the gc
   controller collects and writes the image. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        RUNTIME_ENTRY dumplisp, dumplisp_body

        .section .note.GNU-stack,"",@progbits
