/* The foreign-call runtime entries whose bodies are C++ (foreign_call.cpp):
   the one adapter shape of runtime_entry.inc in front of each. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        RUNTIME_ENTRY ff_funcall, ff_funcall_body
        RUNTIME_ENTRY ff_apply, ff_apply_body
        RUNTIME_ENTRY foreign_address_to_mi, foreign_address_to_mi_body
        RUNTIME_ENTRY do_quicksym, do_quicksym_body

/* immed_arg_hook: the entry of a function whose code takes machine values
   (r14 = the function), which reaches the body in the adapter's rbp word. */
FUNC immed_arg_hook
        mov rbp, r14
        jmp immed_arg_hook_adapter_l
ENDFUNC immed_arg_hook
        RUNTIME_ENTRY immed_arg_hook_adapter, immed_arg_hook_body

        .section .note.GNU-stack,"",@progbits
