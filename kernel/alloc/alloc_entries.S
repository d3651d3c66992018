/* The runtime entries of allocation and the constructors: each is the
   adapter of runtime_entry.inc in front of its C++ body (<name>_body).
   Entries whose arguments are raw words keep them out of the caller's
   frame (spill 0): box_to_new_bignum, unsigned_fixnum_or_bignum,
   calc_index. */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        .irp name, new_bignum, new_mv_vector, new_simple_vector, new_weak_vector, \
                   new_weak_key_vector, new_finalization, new_simple_string, new_struct, \
                   new_code_vector, make_svector, aref, _inv_s_aref, make_array_header, \
                   shrink_svector, new_symbol, new_locative, new_function, \
                   new_compiled_function, new_byte_compiled_function, \
                   make_interp_function_obj, new_closure, new_special_closure, \
                   make_spec_function_obj, make_macro_function_obj, new_closure_vector, \
                   set_fn_code, short_vector, vector, new_hash_table, make_readtable, \
                   new_ratio, make_complex, new_remote_object, new_standard_instance, \
                   cvt_vector_to_instance, new_gc_info, make_nodrix_triple, make_nodrix_upi, \
                   real_sysvector
        RUNTIME_ENTRY \name, \name\()_body
        .endr

        RUNTIME_ENTRY box_to_new_bignum, box_to_new_bignum_body, 0
        RUNTIME_ENTRY unsigned_fixnum_or_bignum, unsigned_fixnum_or_bignum_body, 0
        RUNTIME_ENTRY calc_index, calc_index_body, 0

        .section .note.GNU-stack,"",@progbits
