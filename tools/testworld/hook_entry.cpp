// The body behind tw_hook_entry (jettison_code.S): a Lisp-convention entry
// through which test code vectors reach a C++ hook in a runtime-entry frame.
#include "runtime_entry.h"

extern "C" {
lisp_obj (*tw_hook)(uint64_t thread_block, lisp_obj nil) = nullptr;
lisp_obj tw_hook_entry_body(entry_frame*, uint64_t tb, lisp_obj nil) { return tw_hook ? tw_hook(tb, nil) : nil; }
}
