// The kernel's own fix-ups of function groups and names, which the fasl
// loader runs while the Lisp world's fix-up functions are not defined, and
// the runtime entries fix_func_name, fix_fwrap_func, fixup_function_specs
// and fixup_function_specs_partial in front of them.
//
// Each may call Lisp (the hooks in their cells): the arguments and every
// object they walk live in rooted words and are re-read after each call.
#pragma once
#include <cstdint>

#include "kernel/alloc/rooting.h"
#include "lisp_object.h"

// The function's name passed through the name fixer (cell nil - 0x179),
// stored back into its name word. Returns the new name.
lisp_obj fix_func_name(uint64_t thread_block, lisp_obj nil, const rooted& function);
// For each element e of the cdr of group: the fwrap fix-up function (cell
// nil - 0x8c1), when defined, with (cdr of e, function of the car of e).
lisp_obj fix_fwrap_func(uint64_t thread_block, lisp_obj nil, const rooted& group);
// Each (function name . new name) of the list: constants that are
// (marker . symbol) become the symbol's function, then the function is
// renamed (Part of the start-up of a world: see the cells it reads).
lisp_obj fixup_function_specs(uint64_t thread_block, lisp_obj nil, const rooted& list);
// The partial fix-up function (cell nil - 0x519) called with the function
// when one of its constants is a cons whose car is one of the two markers.
lisp_obj fixup_function_specs_partial(uint64_t thread_block, lisp_obj nil, const rooted& function);
