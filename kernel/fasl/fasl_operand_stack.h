// The fasl operand stack of a Lisp thread: a list in its thread object's
// `fasl_operand_stack` slot (top first), with popped conses kept on
// `fasl_free_conses` for the next pushes, so a load conses only as much as
// its deepest stack. Both slots lie in the thread record, which every
// collection scans; stores into the conses go through the store barrier.
// Owner thread only.
#pragma once
#include <cstdint>

#include "kernel/alloc/rooting.h"
#include "lisp_object.h"

// May allocate. Pushes the rooted item; answers the new top cons.
lisp_obj fasl_push(uint64_t thread_block, const rooted& item, lisp_obj nil);
// May not allocate. Pops the top item; nil when the stack is empty.
lisp_obj fasl_pop(uint64_t thread_block, lisp_obj nil);
