// The code file's globals and its life across image saves (code_file.h).
//
// Invariants: a world whose image names a code file starts in state 2, so
// the records the image's functions address are never rewritten.
#include "kernel/fasl/code_file.h"

extern "C" {
char jc_swapfile[100] = {};
uint64_t jc_tstamp = 0;
int jc_state = 0, jc_tempswap = 0, jc_file = -1;

void jc_start(void) {
  jc_file = -1;
  if (jc_state == 1 || jc_swapfile[0] != 0) jc_state = 2;
}

int jc_dumpcheck(void) { return jc_state == 1 && jc_tempswap ? 0 : 1; }
}
