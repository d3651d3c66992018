// The fuzz entry of the fasl reader: any bytes, read in normal and boot
// mode with every symchk section dropped and kept; never crashes, never
// reads out of bounds, always answers a load result.
#pragma once
#include <cstddef>
#include <cstdint>

int fasl_fuzz_one(const uint8_t* data, size_t size);
