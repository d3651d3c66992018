/* The runtime entries of the thread machinery: each is the one adapter
   shape of runtime_entry.inc in front of its C++ body. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        /* interrupts.cpp */
        RUNTIME_ENTRY process_sig, process_sig_body
        RUNTIME_ENTRY post_sig, post_sig_body
        /* thread_operations.cpp */
        RUNTIME_ENTRY thread_operation, thread_operation_body
        RUNTIME_ENTRY atomic_thread_operation, atomic_thread_operation_body

        .section .note.GNU-stack,"",@progbits
