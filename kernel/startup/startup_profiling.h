// Start-up profiling (option -P of a cold build): the call-counting table
// and the sampling profiler, started before the start-up fasl runs.
// Calling context: the first Lisp thread, in native code, before any other
// Lisp thread exists.
#pragma once
#include "lisp_object.h"

extern "C" {
// Makes the call-counting table when bit 2 of ucl_start_prof asks for it,
// and starts the profiler in the mode of its low two bits. Returns nil.
lisp_obj start_prof(void);
}
