// One input through the image checks, as the libFuzzer target and its
// CTest replay run it: the bytes become a file (a memfd), check_image reads
// it. Returns check_image's answer.
#pragma once
#include <cstddef>
#include <cstdint>

int image_check_fuzz_one(const uint8_t* data, size_t size);
