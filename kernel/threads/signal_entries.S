/* The signal runtime entries (signal_entries.cpp), each the one adapter
   shape of runtime_entry.inc in front of its C++ body. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        RUNTIME_ENTRY get_signal, get_signal_body
        RUNTIME_ENTRY mpsetupalarm, mpsetupalarm_body
        RUNTIME_ENTRY mpalarmon, mpalarmon_body
        RUNTIME_ENTRY mpwatchfor, mpwatchfor_body
        RUNTIME_ENTRY mpwaitsigio, mpwaitsigio_body

        .section .note.GNU-stack,"",@progbits
