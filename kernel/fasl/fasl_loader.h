// The fasl loader's core, shared by the load_fasl entry and the native
// loaders of the cold build (fasl_loader.cpp).
#pragma once
#include <cstdint>

#include "kernel/alloc/rooting.h"
#include "kernel/fasl/fasl_scan.h"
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
// May allocate, may call Lisp. The isolated mode's trace after its carving
// pass: a parent code vector still in the carving state (not cut up
// entirely) is reported through the format function of the global cells,
// or, while that is undefined, the state is handed to the debugger hook.
void report_uncut_parents(uint64_t thread_block, lisp_obj nil, const rooted& carving);

// May allocate, may call Lisp. One item read and built as the loader does
// (the reader entries): roots as for fasl_load_into_heap, with word 3 the
// package table and word 7 the carving state; names are converted by
// conversion_mode (0 none, 1 lower, 2 upper case). The load result.
int fasl_build_item(lisp_obj* roots, uint64_t thread_block, lisp_obj nil, fasl_source& in,
                    fasl_item_context& cx, int conversion_mode, bool verbose);
// The same for an item whose operands the caller has read already.
int fasl_build_read_item(lisp_obj* roots, uint64_t thread_block, lisp_obj nil, const fasl_item& it);
// Root words of fasl_build_item the caller fills.
inline constexpr size_t kFaslRootBuilt = 1, kFaslRootPackages = 3, kFaslRootCarving = 7, kFaslRootCount = 8;
