// Reads of memory for debugger commands that must never fault: a word is
// read only from a page the kernel has just found readable.
#pragma once
#include <cstdint>

bool debug_range_readable(uint64_t start, uint64_t bytes);
// One aligned word, or false when it cannot be read.
bool debug_peek(uint64_t address, uint64_t* out);
