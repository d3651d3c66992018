// Test-world code vectors run where the system's compiled code runs.
//
// Compiled code lies in the Lisp heap, which the system reserves at
// default_lisp_heap_start, a few GB above the kernel library; the test
// program's text, which holds the test world's code vectors, is loaded some
// 2^46 bytes away. Some processors predict a call or return across such a
// distance more slowly, so a benchmark that times calls between Lisp code
// and the kernel's entries copies its code vectors next to where compiled
// code would be.
//
// Invariants:
// - A placed copy is never freed, moved or written again: the area is
//   mapped once for the life of the process, outside every heap, so no
//   collection visits it; a return address into it is a raw word to the
//   stack scan, as one into the program's text is.
// - Code vectors are position independent (they reach the kernel, their
//   constants and data through nil, the thread block and the function
//   register, as heap code vectors must, since the collector moves those),
//   so the byte copy runs as the original does.
// - With ZYL_CODE_IN_PLACE in the environment, or when the area's address
//   is taken or the area is full, the code is returned unplaced.
#pragma once

#include "tools/testworld/testworld.h"

namespace tw {

// The code's copy in the placement area, or the code itself (see above).
code_range placed(code_range code);

// Where placed code goes, for a benchmark's report: "at 0x..." or
// "in place" (when nothing could be or was asked to be placed).
const char* code_placement();

}  // namespace tw
