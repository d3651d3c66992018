/* The runtime entries through which Lisp tunes and observes the collector:
   gsgc_control (slot 36), gsgc_build_map (37), panify (120), gsgc_totalloc
   (171), pointer_storage_type (178), gsgc_type_counts (190) and unpanify
   (214), each the runtime-entry adapter in front of its C++ body
   (gc_control_entries.cpp). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT
        RUNTIME_ENTRY gsgc_control, gsgc_control_body
        RUNTIME_ENTRY gsgc_build_map, gsgc_build_map_body
        RUNTIME_ENTRY panify, panify_body
        RUNTIME_ENTRY gsgc_totalloc, gsgc_totalloc_body
        RUNTIME_ENTRY pointer_storage_type, pointer_storage_type_body
        RUNTIME_ENTRY gsgc_type_counts, gsgc_type_counts_body
        RUNTIME_ENTRY unpanify, unpanify_body

        .section .note.GNU-stack,"",@progbits
