// Directory scans of the file layer, named to Lisp by tokens.
#pragma once
#include <cstdint>

extern "C" {
// The scan's token, or -1 with the error word set.
int64_t cl_opendir(const char* path);
// The next name: its address stays readable until the next cl_readdir or the
// cl_closedir of this scan. Null at the end, or (error word 1) for an unknown
// token.
const char* cl_readdir(int64_t token);
void cl_closedir(int64_t token);
}
