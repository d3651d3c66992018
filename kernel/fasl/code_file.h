// The code file of jettisoned code vectors: its globals, kept with the
// image, and the state that decides whether it may be extended.
//
// Invariants: jc_state 1 only in the process that created the code file;
// a restarted world (jc_start) never extends a file an image refers to;
// no image is saved while a temporary code file is open.
#pragma once
#include <cstdint>

extern "C" {
extern char jc_swapfile[100];
extern uint64_t jc_tstamp;
extern int jc_state, jc_tempswap, jc_file;
void jc_start(void);
int jc_dumpcheck(void);
}
