// Weak stand-ins for entries whose subsystems come after the kernel's front
// door (see pending_entries.h). Each says that the facility is not available
// yet and returns a failure value; the exit lock, the page size and the
// session object are the real thing, kept weak so that their owners may
// replace them.
#include <atomic>
#include <cstdio>

#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/pending_entries.h"
#include "kernel/startup/startup_messages.h"
#include "platform/win32_memory.h"
#include "platform/win32_threads.h"

#define ZYL_PENDING extern "C" __attribute__((weak, visibility("default")))

namespace {
void not_yet(const char* what) {
  zylfprintf(stderr, "%s is not yet available in this kernel.\n", what);
  fflush(stderr);
}
}  // namespace

ZYL_PENDING void restore_image_file(const char*, int, char**, char*) {
  not_yet("Restoring a heap image");
}

ZYL_PENDING void lisp_main_build(int, char**, char*) {
  not_yet("Building a Lisp system from an empty heap (-build)");
  lisp_exit(1);
}

ZYL_PENDING int64_t GsWorstCasePagesize(void) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity < 8192 ? 8192 : info.dwAllocationGranularity;
}

// A breakpoint marker for a debugger: nothing to do.
ZYL_PENDING void gsbp(void) {}
ZYL_PENDING void marsh(void*, void*, uint64_t) { not_yet("The image data stream"); }
// A collection request served on the calling thread by the installed
// collector; without one the allocation cannot go on. The stop-the-world
// controller replaces it (kernel/threads/gc_request_service.cpp).
ZYL_PENDING void smp_request_gc_op(uint64_t thread_block) {
  gc_request_collector collect = current_gc_request_collector();
  if (collect == nullptr) {
    zylfprintf(stderr, "A collection was requested, but no collector is installed.\n");
    fflush(stderr);
    lisp_exit(1);
  }
  collect(thread_block);
}

ZYL_PENDING void initfunctable(void) {}
