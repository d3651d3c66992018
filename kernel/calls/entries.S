/* The runtime entries whose bodies are C++: each is the one adapter shape
   of runtime_entry.inc in front of its body. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        /* arguments.cpp */
        RUNTIME_ENTRY lisp_list, lisp_list_body
        RUNTIME_ENTRY restify2, restify2_body, 0
        RUNTIME_ENTRY st_restify, st_restify_body
        RUNTIME_ENTRY kwdscan, kwdscan_body
        RUNTIME_ENTRY kwdscanb, kwdscanb_body
        RUNTIME_ENTRY function_constant, function_constant_body
        RUNTIME_ENTRY set_function_constant, set_function_constant_body
        RUNTIME_ENTRY undefined_function_frame_object, undefined_function_frame_object_body

        /* frame_entries.cpp */
        RUNTIME_ENTRY newest_frame_fp, newest_frame_fp_body
        RUNTIME_ENTRY next_frame_fp, next_frame_fp_body
        RUNTIME_ENTRY fp_arg_count, fp_arg_count_body
        RUNTIME_ENTRY fp_stack_access, fp_stack_access_body
        RUNTIME_ENTRY fp_stack_set, fp_stack_set_body
        RUNTIME_ENTRY fp_stack_real, fp_stack_real_body
        RUNTIME_ENTRY link_frame, link_frame_body
        RUNTIME_ENTRY fd_clear_arg_count, fd_clear_arg_count_body
        RUNTIME_ENTRY function_subsumes_pc, function_subsumes_pc_body
        RUNTIME_ENTRY break_on_exit_control, break_on_exit_control_body

        .section .note.GNU-stack,"",@progbits
