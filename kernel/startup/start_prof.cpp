// Start-up profiling of a cold build (-Ps, -Pt): the profile starts before
// the start-up fasl is loaded, and the exit path stops it and closes its
// file. Its results are ignored, as the start-up road does not depend on
// the profiler.
//
// The call-counting table of -Pc (bit 2 of ucl_start_prof) is not made
// here.
#include <cstdint>

#include "global_table.h"
#include "kernel/diagnostics/profiler.h"
#include "kernel/startup/cold_build.h"
#include "kernel/startup/start_prof.h"

extern "C" {
extern const char* ucl_sample_file;
extern const char* ucl_size_file;

__attribute__((visibility("default"), used, noinline)) lisp_obj start_prof(void) {
  uint64_t mode = ucl_start_prof & 3;
  if (mode != 0) {
    start_profiler(int32_t(mode), 100000, 1, 0, ucl_sample_file, ucl_size_file, 1);
    start_sampling();
  }
  return nilval;
}
}
