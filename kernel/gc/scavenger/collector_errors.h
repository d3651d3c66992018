// The collectors' fatal-error path and their debugger hooks.
//
// zylsyserror is the one way a collector stops the process: it blocks
// nothing and allocates nothing on the Lisp heap, formats into fixed buffers
// (caption 256 bytes, text 2048), shows the box (on this host: one line
// "caption: text" on the standard error stream) and, with a non-zero status,
// exits with it. Every format takes exactly one 64-bit argument.
// Calling context: any thread, world stopped or not; may not allocate.
#pragma once
#include <cstdint>

extern "C" {
// Formats `format` with `argument`; caption "Vantrel CL(pid %d): System Error
// (gsgc)" when `collector`, else without " (gsgc)". status != 0: exit(status).
int64_t zylsyserror(const char* format, uint64_t argument, int status, int collector);
int64_t gserror(const char* format, uint64_t argument, int status);
[[noreturn]] void gserror1(uint64_t object);
[[noreturn]] void gserror2(uint64_t object, int real);
[[noreturn]] void zylabort(void);

// Debugger hooks: places for breakpoints; none changes the collector.
void gsbpv(uint64_t* slot);
void gsbpe(void);
void gsbpweak(int kind, uint64_t prefix);
void retaddrfail(uint64_t* slot);

extern int gsbp_dummy;
extern int gsbpv_encountered;
extern uint64_t* failing_retaddr;
extern int64_t GsErrDump;
}
