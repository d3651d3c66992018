/* The collector's runtime entries reached from Lisp code: gc (slot 68),
   pack_heap (slot 188) and user_verify (slot 150), each the runtime-entry
   adapter in front of its C++ body (gc_entries.cpp). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT
        RUNTIME_ENTRY gc, gc_entry_body
        RUNTIME_ENTRY pack_heap, pack_heap_body
        RUNTIME_ENTRY user_verify, user_verify_body

        .section .note.GNU-stack,"",@progbits
