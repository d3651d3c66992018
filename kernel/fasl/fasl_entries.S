/* The runtime entries of the fasl loader: each is the adapter of
   runtime_entry.inc in front of its C++ body (<name>_body). */
#include "kernel/calls/calls_asm.inc"
#include "kernel/calls/runtime_entry.inc"

        RUNTIME_TEXT

        .irp name, do_fasl_push, do_fasl_pop, load_fasl, fasl_strcvt_mode, fix_func_name, \
                   fix_fwrap_func, fixup_function_specs, fixup_function_specs_partial, scan_fasl, \
                   scan_fasl_name, load_fasl_name, load_fasl_for_build, bundle_find_fd, \
                   bundle_lookup, fasl_get_char, fasl_readbytes, fasl_flushbytes, fasl_tell, \
                   fasl_seek, fasl_symbol, fasl_string, fasl_gensym, fasl_vector, fasl_integer, \
                   fasl_bignum, fasl_function, fasl_postfunction, fasl_cversion, fasl_version, \
                   fasl_contents, cached_or_heap_codevec, cached_or_heap_gc_info, alloc_lsymtab, \
                   efun, lispeval, fasl_addob, fasl_ustr_to_str, stringsizeprt
        RUNTIME_ENTRY \name, \name\()_body
        .endr

        .section .note.GNU-stack,"",@progbits
