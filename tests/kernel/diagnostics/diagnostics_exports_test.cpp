// Every global and command of the event log, the object printer, the stack
// browser, the heap queries and the heap-owner operations that a debugger or
// the Lisp world names is in the kernel library's dynamic symbol table, the
// one table a stripped library keeps.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

constexpr const char* kNames[] = {
    // Event log.
    "zyl_mplog", "mplog_size", "mplog_sequence", "zyl_mplog_last_entry", "zyl_mplog_shared",
    "thread_log_address", "mp_logging", "mplog_event_select", "mp_log_alarm_code", "mp_log_event",
    "mp_log_from_array", "mp_log_alarm", "mp_log_map", "mp_log_init", "mp_log_scavenge", "lisp_mplog",
    "lisp_mplog_items", "mplog_format_line", "mplog_format_threadname_id",
    // Object printer.
    "lisp_print_level", "lisp_print_length", "dbg_filename", "dbg_print_thread", "lisp_output_object_int",
    "lisp_output_object_aux", "lisp_output_object", "loo", "lisp_output_list", "lisp_output_string",
    "lisp_output_unicode_string", "lisp_output_symbol", "lisp_output_functon", "lisp_output_standard_instance",
    "lisp_output_struct", "lisp_output_cstruct", "dbg_print",
    // Stack browser.
    "lisp_current_thread", "lisp_frame_cache", "lisp_retaddr_cache", "lisp_frame_current_index",
    "lisp_frame_highest_index", "lisp_stack_offset", "lisp_focus_aux", "lisp_zo_aux", "lisp_cur_aux",
    "lisp_up_aux", "lisp_dn_aux", "lisp_focus", "lisp_zo", "lisp_cur", "lisp_up", "lisp_dn", "lfoc", "lzo",
    "lcur", "lup", "ldn",
    // Heap queries.
    "whocalls_targets", "function_hashcodes", "selected_functions", "f_f_hashcode", "f_f_function",
    "ref_value_to_find", "last_found_ref", "fra_saw_ref", "b_search", "find_ref_after", "find_first_ref",
    "find_next_ref", "getobjects", "getreferences", "getstackonly", "whocalls", "collect_selected_functions",
    "find_function", "gcs_type_counts",
    // The dormant heap-owner operations.
    "thread_to_profile", "finish_thread_to_profile", "freeze_zyl_heap", "thaw_zyl_heap", "heap_owner_handle",
    "zyl_heap_grabbed", "set_thread_int_register", "symerror", "perror1",
};

TEST(DiagnosticsExports, EveryNamedGlobalAndCommandIsInTheDynamicTable) {
  for (const char* name : kNames) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

}  // namespace
