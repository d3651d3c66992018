// One input of the splash fuzz target: a whole image file.
#pragma once
#include <cstddef>
#include <cstdint>

void splash_fuzz_one(const uint8_t* data, size_t size);
