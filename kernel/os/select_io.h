// Reads and writes that never block: the readiness test, then the transfer,
// under a per-descriptor spin lock.
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
// n > 0 the count; -1 nothing ready or end of file; -3 a count of 0 asked;
// other negatives -(error) - 10.
int64_t cl_select_read(int pseudofd, lisp_obj buffer, int64_t start, int64_t count);
int64_t cl_select_write(int pseudofd, lisp_obj buffer, int64_t start, int64_t count);
}
