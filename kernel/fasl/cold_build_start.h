// The cold build's way into the fasl loader: rs_load_fasl_name loads a
// file by path, load_fasl_for_build_native (the native form of the
// load_fasl_for_build entry) finds directory/name.fasl as a newest
// numbered copy, a bundle entry at least as new as the loose file, or the
// loose file, and start_fasl loads sys/startup.fasl or ends the process.
//
// Invariants: paths are built in 1024-byte buffers and a path that does
// not fit is "not found" (result 1), never written past; `ucl_fasl` is 1
// only while start_fasl runs. Called on a Lisp thread, with the heap.
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
extern uint64_t ucl_fasl, ucl_fasl_noisy;  // cold-build message style
extern int64_t auto_gc_count;              // collections still requested by builds
extern uint64_t init_case_mode;            // the world's initial case mode (build options)

// May allocate, may call Lisp. The load result; 1 when the file cannot be
// opened.
int64_t rs_load_fasl_name(const char* path, lisp_obj selector, int64_t case_mode, int64_t verbose);
int64_t load_fasl_for_build_native(const char* directory, const char* name, int64_t case_mode,
                            int64_t quiet, int64_t newest);
// 0, or the process ends with status 1 after "Could not start lisp build!"
// (a load that fails, or one that leaves no symbol in the thread start cell).
int64_t start_fasl(void);
}
