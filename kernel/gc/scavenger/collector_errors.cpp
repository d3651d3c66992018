// The collectors' fatal-error path (collector_errors.h). Nothing here touches
// the Lisp heap: a message about a broken heap must not depend on it.
#include "kernel/gc/scavenger/collector_errors.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "kernel/startup/kernel_entry.h"

extern "C" {
extern uint64_t GsCtlFlags __attribute__((weak));

int gsbp_dummy = 0;
int gsbpv_encountered = 0;
uint64_t* failing_retaddr = nullptr;
int64_t GsErrDump = 0;

void gsbpv(uint64_t*) { gsbpv_encountered = 1; }
void gsbpweak(int, uint64_t) { gsbp_dummy = 1; }
void retaddrfail(uint64_t* slot) { failing_retaddr = slot; }

// Letter D of -fg (bit 0x800) or GsErrDump: end at once with status 10.
void gsbpe(void) {
  uint64_t flags = &GsCtlFlags ? GsCtlFlags : 0;
  if (GsErrDump != 0 || (flags & 0x800) != 0) zylabort();
}

void zylabort(void) { lisp_exit(10); }

int64_t zylsyserror(const char* format, uint64_t argument, int status, int collector) {
  char caption[256];
  char text[2048];
  std::snprintf(caption, sizeof caption,
                collector ? "Vantrel CL(pid %d): System Error (gsgc)"
                          : "Vantrel CL(pid %d): System Error",
                int(getpid()));
  gsbpe();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format, argument);
#pragma GCC diagnostic pop
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
  if (status != 0) std::exit(status);
  return 1;  // the box's OK
}

int64_t gserror(const char* format, uint64_t argument, int status) {
  return zylsyserror(format, argument, status, 1);
}

void gserror1(uint64_t object) {
  gserror("Unknown object type at (0x%llx)", object, 1);
  std::abort();
}

void gserror2(uint64_t object, int real) {
  gserror(real ? "Unrecognized type of real sysvector (0x%llx)"
               : "Unrecognized type of sysvector (0x%llx)",
          object, 1);
  std::abort();
}
}
