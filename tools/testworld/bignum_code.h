// Code ranges of bignum_code.S, the integer entries' code vectors.
#pragma once
#include <cstdint>

#include "tools/testworld/testworld.h"

extern "C" {
extern const uint8_t tw_factorial[], tw_factorial_end[];
extern const uint8_t tw_unfactorial[], tw_unfactorial_end[];
extern const uint8_t tw_bench_entry[], tw_bench_entry_end[];
}
