// The fasl loader's core, shared by the load_fasl entry and the native
// loaders of the cold build (fasl_loader.cpp).
#pragma once
#include <cstdint>

#include "kernel/fasl/fasl_source.h"
#include "lisp_object.h"

// May allocate, may call Lisp. Reads every fasl of `in` into the heap on
// the current thread; roots: seven root words of a Lisp frame (nil again
// on return). case_mode: the world's case mode 0..3 that names are read
// under; section: -1, or the only section of each fasl to load (0 cross
// references, 1 source files, 2 source debug information); verbose traces
// each opcode and item on standard output. The load result;
// the thread's operand stack is as it was at entry.
int fasl_load_into_heap(lisp_obj* roots, uint64_t thread_block, lisp_obj nil, fasl_source& in,
                        int case_mode = 0, int section = -1, bool verbose = false);
